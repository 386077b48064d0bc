/*
 * Answers point measurement requests on analog data. Initialize has to come first, since it
 * registers the handler and fetches the collection manager that the handler uses without a check.
 * The handler looks up the collection, leaves the calculation to MeasureAnalogAtCursor and sends
 * the answer.
 */
#include "point_measurers/analog_measurer.h"

#include "analog_data/analog_data_collection.h"
#include "graph_data/measurement_messages.h"
#include "measurements/analog_point_measurement.h"
#include "session/data_collection_manager.h"
#include "varnel_base/type_name.h"

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(AnalogMeasurer, "Varnel::Graph::AnalogMeasurer")

std::vector<std::unique_ptr<Converter>> AnalogMeasurer::GetConverters()
{
    return GetMeasurementConverters();
}

AnalogMeasurer::AnalogMeasurer() : ConvenienceKernel(TypeName()) {}

AnalogMeasurer::~AnalogMeasurer()
{
    mDataCollectionManager.reset();
}

KernelConfiguration AnalogMeasurer::Initialize(DependencyInjector injector, Configuration /*configuration*/)
{
    RegisterPipeHandler<MeasurementRequestData>(this, &AnalogMeasurer::HandleMeasurementRequest);
    mDataCollectionManager = injector.Get<DataCollectionManager>();

    KernelConfiguration result;
    result.inputs["in"] = KernelPortSpec{1, {*MeasurementRequestData::TypeName()}};
    result.outputs["out"] = KernelPortSpec{12, {*MeasurementData::TypeName()}};
    return result;
}

void AnalogMeasurer::HandleMeasurementRequest(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                              std::shared_ptr<const MeasurementRequestData> request)
{
    const DataId id = request->mDataId;
    const auto collection = mDataCollectionManager->Find_Analog(id);
    std::shared_ptr<MeasurementData> answer;
    // The order matters: IsReady() is called only once the pointer is known to be set.
    if (!collection || !collection->IsReady()) {
        answer = std::make_shared<MeasurementData>();
        answer->mCursorTime = request->mCursorTime;
    } else {
        auto reader = collection->GetReader();
        const SamplingConfiguration configuration = collection->GetSamplingConfiguration();
        // The reader is moved into the measurement and must not be used here afterwards.
        answer = MeasureAnalogAtCursor(*request, configuration, std::move(reader));
    }
    // Set after both branches, so that every answer can be matched to its request. It has to
    // happen before the send, which gives the pointer away.
    answer->mId = request->mId;
    SendPipeData("out", std::move(answer));
}

} // namespace Varnel::Graph
