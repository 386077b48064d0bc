#include "range_measurer/range_measurer.h"

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/range_measurement_messages.h"
#include "measurements/range_measurement.h"
#include "session/data_collection_manager.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"
#include "varnel_python/manager.h"
#include "varnel_python/python_task_manager.h"

#include <exception>

namespace Varnel::Graph {
namespace {

std::shared_ptr<RangeMeasurementData> UnknownError(std::string message)
{
    auto answer = std::make_shared<RangeMeasurementData>();
    RangeMeasurementError error;
    error.mKind = RangeMeasurementErrorKind::Unknown;
    error.mMessage = std::move(message);
    answer->mError = std::move(error);
    return answer;
}

std::shared_ptr<RangeMeasurementData> Measure(const RangeMeasurementRequestData& request,
                                              DataCollectionManager& collections, Python::PythonManager& python)
{
    const DataId id = request.mDataSourceToMeasure;
    if (const auto analog = collections.Find_Analog(id)) {
        return MeasureRange(request, *analog, python);
    }
    if (const auto digital = collections.Find_Digital(id)) {
        return MeasureRange(request, *digital, python);
    }
    return UnknownError("Unsupported type or non-existent data source found while running measurements");
}

} // namespace

VARNEL_DEFINE_TYPE_NAME(RangeMeasurer, "Varnel::Graph::RangeMeasurer")

std::vector<std::unique_ptr<Converter>> RangeMeasurer::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<RangeMeasurementData>>());
    converters.push_back(std::make_unique<SerializeConverter<RangeMeasurementRequestData>>());
    return converters;
}

RangeMeasurer::RangeMeasurer() : ConvenienceKernel(TypeName()), mTaskManager(std::make_unique<PythonTaskManager>())
{
}

RangeMeasurer::~RangeMeasurer()
{
    // Cancels and waits for every running task: they hold this node.
    mTaskManager.reset();
    mInjector.reset();
}

KernelConfiguration RangeMeasurer::Initialize(DependencyInjector injector, Configuration /*configuration*/)
{
    mInjector = std::make_shared<DependencyInjector>(std::move(injector));
    RegisterPipeHandler<RangeMeasurementRequestData>(this, &RangeMeasurer::HandleMeasurementRequest);

    KernelConfiguration result;
    result.inputs["in"] = KernelPortSpec{1, {*RangeMeasurementRequestData::TypeName()}};
    result.outputs["out"] = KernelPortSpec{12, {*RangeMeasurementData::TypeName()}};
    return result;
}

void RangeMeasurer::HandleMeasurementRequest(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                             std::shared_ptr<const RangeMeasurementRequestData> request)
{
    auto python = mInjector->Get<Python::PythonManager>();
    auto collections = mInjector->Get<DataCollectionManager>();
    auto function = [this, collections = std::move(collections), request, python = std::move(python)](
                        Tasks::TaskHandle /*handle*/) {
        VARNEL_LOG_DEBUG(Loggers::main, "starting measurement");
        std::shared_ptr<RangeMeasurementData> answer;
        try {
            answer = Measure(*request, *collections, *python);
        } catch (const std::exception& exception) {
            VARNEL_LOG_ERROR(Loggers::main, "Range measurement failed: {}", exception.what());
            answer = UnknownError(exception.what());
        } catch (...) {
            VARNEL_LOG_ERROR(Loggers::main, "Range measurement failed with an unknown error");
            answer = UnknownError("Range measurement failed with an unknown error");
        }
        VARNEL_LOG_DEBUG(Loggers::main, "finished measurement");
        answer->mId = request->mId;
        SendFunctionToSelf([this, answer = std::move(answer)] { SendPipeData("out", answer); });
    };
    (void)mTaskManager->SpawnCancelablePythonTask(*GetTaskExecutor(*mInjector), std::move(function));
}

} // namespace Varnel::Graph
