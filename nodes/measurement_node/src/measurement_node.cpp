/*
 * Runs Python measurement extensions over stored waveform or analog data and sends the results
 * back on the pipe index of the request. A configuration request replaces the stored list of
 * measurers, which range-all requests then use, while a range request brings its own list. Both go
 * through MeasureRange, which looks up each entry's data source, limits the interval to the
 * samples held there and runs the extension. The problems it checks for itself become an error
 * result for that entry, so results stay aligned with entries and the rest still run. Initialize
 * has to come first, as it obtains the two managers used here.
 */
#include "measurement_node/measurement_node.h"

#include "analog_data/analog_data_collection.h"
#include "measurements/measurer.h"
#include "session/data_collection_manager.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"
#include "varnel_python/conversions.h"
#include "varnel_python/manager.h"
#include "waveform_data/waveform_data_collection.h"

#include <algorithm>
#include <utility>

namespace Varnel::Graph {

namespace {

// Carries the caller's id, so that a failed entry can still be matched to its configuration; the
// other fields keep their defaults.
MeasurementResult ErrorResult(int64_t id, MeasurementError error) {
    MeasurementResult result;
    result.mId = id;
    result.mError = std::move(error);
    return result;
}

// The samples of `interval` that `data` holds, or nothing when none.
std::optional<SampleInterval> Clip(GraphInterval interval, const SamplingConfiguration& sampling,
                                   SampleInterval data) {
    const SampleInterval requested = GraphIntervalToSampleInterval(interval, sampling);
    // Takes the later begin and the earlier end. A request for 100 to 500 on data from 200 to 900
    // gives 200 to 500; on data from 600 to 900 it gives 600 to 500, which the check below
    // rejects.
    const SampleInterval clipped{std::max(requested.mBegin, data.mBegin),
                                 std::min(requested.mEnd, data.mEnd)};
    // Equal ends count as empty too, so a returned interval has at least one sample.
    if (clipped.mEnd <= clipped.mBegin) {
        return std::nullopt;
    }
    return clipped;
}

} // namespace

MeasurementNodeApi::MeasurementNodeApi(std::shared_ptr<ConfigurationChangedCallbacks> callbacks)
    : mCallbacks(std::move(callbacks)) {}

MeasurementNodeApi::~MeasurementNodeApi() = default;

RegistrationHandle MeasurementNodeApi::RegisterConfigurationChangedCallback(
    std::function<void()> callback) {
    return mCallbacks->RegisterCallback(std::move(callback));
}

VARNEL_DEFINE_TYPE_NAME(MeasurementNode, "Varnel::Graph::MeasurementNode")

std::vector<std::unique_ptr<Converter>> MeasurementNode::GetConverters() {
    // Covers the five requests the node handles and its two kinds of answer.
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<SetMeasurementConfigurationRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<ScanMeasurersRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<ScanMeasurersResult>>());
    converters.push_back(std::make_unique<SerializeConverter<MeasureRangeAllRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<MeasureRangeRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<MeasureInstantenousRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<MeasurementsResultData>>());
    return converters;
}

// The callback provider is created here, so it already exists when Initialize shares it with the
// API.
MeasurementNode::MeasurementNode()
    : ConvenienceKernel(TypeName()),
      mConfigurationChangedCallbacks(std::make_shared<ConfigurationChangedCallbacks>()) {}

MeasurementNode::~MeasurementNode() = default;

KernelConfiguration MeasurementNode::Initialize(DependencyInjector injector,
                                                Configuration /*configuration*/) {
    // The handlers use both managers without a null check and rely on them having been obtained
    // here.
    mPythonManager = injector.Get<Python::PythonManager>();
    RegisterRequestHandler(this, &MeasurementNode::HandleSetMeasurementConfigurationRequest);
    RegisterRequestHandler(this, &MeasurementNode::HandleScanMeasurersRequest);
    RegisterPipeHandler<MeasureRangeAllRequest>(this, &MeasurementNode::HandleMeasureRangeAllRequest);
    RegisterPipeHandler<MeasureRangeRequest>(this, &MeasurementNode::HandleMeasureRangeRequest);
    RegisterPipeHandler<MeasureInstantenousRequest>(this,
                                                    &MeasurementNode::HandleMeasureInstantenousRequest);
    mDataCollectionManager = injector.Get<DataCollectionManager>();

    KernelConfiguration result;
    // The port names are a contract: "out" must match the name used in the SendPipeDataToIndex
    // calls below.
    result.inputs["in"] = KernelPortSpec{};
    result.outputs["out"] = KernelPortSpec{};
    // The API shares the very provider that the configuration handler invokes, so callbacks
    // registered there are the ones called.
    result.api = std::make_shared<MeasurementNodeApi>(mConfigurationChangedCallbacks);
    return result;
}

std::shared_ptr<const ScanMeasurersResult> MeasurementNode::HandleScanMeasurersRequest(
    const ScanMeasurersRequest& request) {
    auto result = std::make_shared<ScanMeasurersResult>();
    for (const MeasurerPath& path : request.mMeasurers) {
        // Nothing is caught in this loop: an exception from one extension ends the whole scan
        // without a partial result.
        const Measurer measurer(*mPythonManager, path);
        result->mMeasurers.push_back(measurer.GetInfo());
    }
    return result;
}

void MeasurementNode::HandleSetMeasurementConfigurationRequest(
    const SetMeasurementConfigurationRequest& request) {
    // Replaces the whole list without merging, so an empty configuration removes all measurers. It
    // is stored before the callbacks run, so they are called with the new one already in place.
    mConfiguration = request.mConfiguration;
    mConfigurationChangedCallbacks->InvokeCallbacks();
}

void MeasurementNode::HandleMeasureRangeAllRequest(
    const std::string& /*port*/, uint64_t pipeIndex,
    std::shared_ptr<const MeasureRangeAllRequest> request) {
    auto result = std::make_shared<MeasurementsResultData>();
    result->mId = request->mId;
    // Says that the request was processed, not that it succeeded; failures are found in the
    // individual results.
    result->mResult.mComplete = true;
    MeasureRange(mConfiguration, request->mInterval, request->mWaveformId, *result);
    // The result is moved away here, so it must be filled before this call.
    SendPipeDataToIndex("out", pipeIndex, std::move(result));
}

void MeasurementNode::HandleMeasureRangeRequest(const std::string& /*port*/, uint64_t pipeIndex,
                                                std::shared_ptr<const MeasureRangeRequest> request) {
    auto result = std::make_shared<MeasurementsResultData>();
    result->mId = request->mId;
    result->mResult.mComplete = true;
    // The node's own configuration is neither read nor changed. With no waveform id, the interval
    // alone has to pick out the waveform.
    MeasureRange(request->mConfiguration, request->mInterval, std::nullopt, *result);
    SendPipeDataToIndex("out", pipeIndex, std::move(result));
}

void MeasurementNode::HandleMeasureInstantenousRequest(
    const std::string& /*port*/, uint64_t pipeIndex,
    std::shared_ptr<const MeasureInstantenousRequest> request) {
    auto result = std::make_shared<MeasurementsResultData>();
    result->mId = request->mId;
    // Answers at once as complete with an empty result list; the time, voltage and interval of the
    // request are not read.
    result->mResult.mComplete = true;
    SendPipeDataToIndex("out", pipeIndex, std::move(result));
}

void MeasurementNode::MeasureRange(const MeasurementConfiguration& configuration,
                                   GraphInterval interval, std::optional<uint64_t> waveformId,
                                   MeasurementsResultData& result) {
    auto& results = result.mResult.mMeasurerResults;
    for (const MeasurerConfiguration& entry : configuration.mMeasurers) {
        // Waveform collections are tried first, and analog data only when none is found. The
        // waveform id is passed on only here; analog entries ignore it.
        if (const auto waveforms = mDataCollectionManager->Find_Waveform(entry.mDataId)) {
            results.push_back(MeasureWaveform(entry, *waveforms, interval, waveformId));
            continue;
        }
        const auto analog = mDataCollectionManager->Find_Analog(entry.mDataId);
        if (analog == nullptr) {
            results.push_back(ErrorResult(
                entry.mId,
                ProcessingError{
                    "Unsupported type or non-existent data source found while running measurements"}));
            continue;
        }
        auto reader = std::make_shared<AnalogDataCollection::Reader>(analog->GetReader());
        // The checks run in a fixed order and the first failure is reported: an entry lacking both
        // transform and acquisition info gets only MissingVoltageTransform.
        if (!entry.mVoltageTransform) {
            results.push_back(ErrorResult(entry.mId, MeasurementDataError::MissingVoltageTransform));
            continue;
        }
        if (!entry.mAcquisitionInfo) {
            results.push_back(ErrorResult(entry.mId, MeasurementDataError::MissingAcquisitionInfo));
            continue;
        }
        // Both must be set before the reader is handed to the measurer, since the pointer is moved
        // away there.
        reader->SetTransform(*entry.mVoltageTransform);
        reader->SetAcquisitionInfo(*entry.mAcquisitionInfo);
        const std::optional<SampleInterval> clipped = Clip(
            interval, reader->GetSamplingConfiguration(), reader->GetSampleInterval());
        if (!clipped) {
            results.push_back(ErrorResult(entry.mId, MeasurementDataError::NoDataInRange));
            continue;
        }
        // Created only once there are samples to measure, so an entry that fails an earlier check
        // does not load its extension.
        Measurer measurer(*mPythonManager, entry.mMeasurer);
        MeasurementResult measured =
            measurer.RunMeasurements(std::move(reader), *clipped, entry.mMeasureNames);
        // Sets the configured id on the result; the trigger time is cleared because analog data
        // has no waveform to take it from.
        measured.mId = entry.mId;
        measured.mWaveformTriggerTime.reset();
        results.push_back(std::move(measured));
    }
}

MeasurementResult MeasurementNode::MeasureWaveform(const MeasurerConfiguration& entry,
                                                   WaveformDataCollection& waveforms,
                                                   GraphInterval interval,
                                                   std::optional<uint64_t> waveformId) {
    using WaveformIterator = WaveformDataCollection::WaveformIterator;
    // Held by shared pointer because the wrapper passed to the extension keeps a share of it next
    // to the waveform iterator.
    const auto reader = std::make_shared<WaveformDataCollection::Reader>(waveforms.GetReader());
    WaveformIterator waveform;
    std::optional<GraphTime> triggerTime;
    // A given id selects the waveform directly; otherwise the interval must lead to exactly one.
    if (waveformId) {
        waveform = reader->FindWaveformById(*waveformId);
        if (waveform == reader->WaveformEnd()) {
            return ErrorResult(entry.mId, MeasurementDataError::WaveformNotFound);
        }
        // Has to come before the trigger time is read, which dereferences the first chunk.
        if (waveform.ChunksBegin() == waveform.ChunksEnd()) {
            return ErrorResult(entry.mId, MeasurementDataError::NoDataInRange);
        }
        // Set on this path only; a waveform found through the interval is returned without a
        // trigger time.
        triggerTime = waveform.ChunksBegin()->GetTimeOfFractionalSample();
    } else {
        auto [first, end] = reader->FindWaveform(interval);
        if (first == end) {
            return ErrorResult(entry.mId, MeasurementDataError::NoDataInRange);
        }
        // The end lies one past the last match, so one step back reaches it. This is valid only
        // because the empty range has already returned.
        WaveformIterator last = end;
        --last;
        // If the interval matches waveforms 7, 8 and 9, first is 7 and last is 9, and the entry is
        // refused. With 7 alone both are the same and it goes on.
        if (last.GetWaveformId() != first.GetWaveformId()) {
            VARNEL_LOG_WARN(Loggers::node,
                            "Running a RangeAllRequest against a range that includes multiple "
                            "waveforms: begin={}, end={}",
                            first.GetWaveformId(), last.GetWaveformId());
            return ErrorResult(entry.mId, MeasurementDataError::RangeContainsGaps);
        }
        waveform = first;
    }

    // The interval also applies to a waveform chosen by id: if the two do not overlap, the entry
    // gets NoDataInRange although the waveform exists.
    const std::optional<SampleInterval> clipped =
        Clip(interval, waveform.GetSamplingConfiguration(), waveform.GetSampleInterval());
    if (!clipped) {
        return ErrorResult(entry.mId, MeasurementDataError::NoDataInRange);
    }
    Measurer measurer(*mPythonManager, entry.mMeasurer);
    MeasurementResult measured = measurer.RunMeasurements(
        Python::WaveformWrapper{reader, std::make_shared<WaveformIterator>(waveform)}, *clipped,
        entry.mMeasureNames);
    measured.mId = entry.mId;
    // Overwrites whatever the measurer returned, so the field is empty unless the request named a
    // waveform.
    measured.mWaveformTriggerTime = triggerTime;
    return measured;
}

} // namespace Varnel::Graph
