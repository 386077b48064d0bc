/*
 * Turns decoded analyzer frames into trigger results with a chain of WorkRequests that the node
 * sends to itself. Initialize starts the chain; HandleWork tests the frames from mNextFrameId on
 * and queues its own successor. SetApi and HandleNewAnalyzerRunStarted replace the frame
 * collection and put the position back to 0, while HandleSettings changes what later passes look
 * for. The handlers share these members without a lock because they run on the mailbox.
 */
#include "analyzer_trigger_node/analyzer_trigger_node.h"

#include "analyzer_trigger_node/query_matches.h"
#include "varnel_base/type_name.h"

#include <chrono>
#include <stdexcept>

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(NewAnalyzerRunStarted, "Varnel::Graph::NewAnalyzerRunStarted")

NewAnalyzerRunStarted::NewAnalyzerRunStarted() : KernelRequest(TypeName()) {}
NewAnalyzerRunStarted::~NewAnalyzerRunStarted() = default;

VARNEL_DEFINE_TYPE_NAME(AnalyzerTriggerNodeState2, "Varnel::Graph::AnalyzerTriggerNodeState2")

AnalyzerTriggerNodeState2::AnalyzerTriggerNodeState2() : ConvertableObject(TypeName()) {}
AnalyzerTriggerNodeState2::~AnalyzerTriggerNodeState2() = default;

VARNEL_DEFINE_TYPE_NAME(AnalyzerTriggerNode, "Varnel::Graph::AnalyzerTriggerNode")

std::vector<std::unique_ptr<Converter>> AnalyzerTriggerNode::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerTriggerSettingsData>>());
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerTriggerResultData>>());
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerTriggerNodeState2>>());
    return converters;
}

AnalyzerTriggerNode::AnalyzerTriggerNode() : ConvenienceKernel(TypeName()) {}

AnalyzerTriggerNode::~AnalyzerTriggerNode()
{
    // The callback captures this, so it is unregistered before the members are destroyed.
    mNewRunRegistration.Reset();
}

KernelConfiguration AnalyzerTriggerNode::Initialize(DependencyInjector /*injector*/, Configuration /*configuration*/)
{
    // Called once: as a pass queues one successor, a second call would leave two chains running
    // side by side.
    ScheduleWork(false);
    RegisterPipeHandler<AnalyzerTriggerSettingsData>(this, &AnalyzerTriggerNode::HandleSettings);
    RegisterRequestHandler(this, &AnalyzerTriggerNode::HandleNewAnalyzerRunStarted);
    RegisterRequestHandler(this, &AnalyzerTriggerNode::HandleWork);
    KernelConfiguration configuration;
    configuration.inputs["settings"] = {1, {*AnalyzerTriggerSettingsData::TypeName()}};
    configuration.outputs["results"] = {0, {*AnalyzerTriggerResultData::TypeName()}};
    return configuration;
}

std::shared_ptr<const ConvertableObject> AnalyzerTriggerNode::GetState()
{
    auto state = std::make_shared<AnalyzerTriggerNodeState2>();
    state->mTriggerEnabled = mEnabled;
    state->mNextFrameId = static_cast<int64_t>(mNextFrameId);
    state->mTriggerCount = mTriggerCount;
    return state;
}

void AnalyzerTriggerNode::SetApi(std::shared_ptr<Api> api, uint64_t /*index*/)
{
    auto analyzerApi = std::dynamic_pointer_cast<AnalyzerApi>(api);
    if (!analyzerApi) {
        throw std::runtime_error("Received unexpected api type");
    }
    mAnalyzerApi = std::move(analyzerApi);
    NotifyStateChanged();
    mNewRunRegistration.Reset();
    FramesV2Snapshot snapshot = mAnalyzerApi->GetFramesV2Snapshot();
    mRunGeneration = snapshot.mGeneration;
    mFrames = std::move(snapshot.mFrames);
    mNextFrameId = 0;
    // Runs on an analyzer thread: only queue the request.
    mNewRunRegistration = mAnalyzerApi->RegisterResultsChangedCallback(
        [this] { SendRequestToSelf(std::make_unique<NewAnalyzerRunStarted>()); });
}

void AnalyzerTriggerNode::ClearApi(uint64_t /*index*/)
{
    mNewRunRegistration.Reset();
    mAnalyzerApi.reset();
    // Without frames HandleWork goes on polling at the 15 ms delay, so the chain is still there
    // for the next SetApi.
    mFrames.reset();
}

void AnalyzerTriggerNode::HandleSettings(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                         std::shared_ptr<const AnalyzerTriggerSettingsData> settings)
{
    mEnabled = settings->mEnabled;
    mFilters = settings->mQuery.mFilters;
    mHoldoffSeconds = settings->mHoldoffSeconds;
    // Ends a running holdoff, so it cannot delay the first match of the new query. The position
    // stays: frames already passed are not tested again.
    mHoldoffUntil = GraphTime();
    NotifyStateChanged();
}

void AnalyzerTriggerNode::HandleNewAnalyzerRunStarted(const NewAnalyzerRunStarted& /*request*/)
{
    // A request queued before ClearApi finds no analyzer.
    if (!mAnalyzerApi) {
        return;
    }
    FramesV2Snapshot snapshot = mAnalyzerApi->GetFramesV2Snapshot();
    // The run is already known, from SetApi or an earlier request. Going back to 0 here would send
    // its triggers a second time.
    if (snapshot.mGeneration == mRunGeneration) {
        return;
    }
    mRunGeneration = snapshot.mGeneration;
    mNextFrameId = 0;
    mFrames = std::move(snapshot.mFrames);
    NotifyStateChanged();
}

void AnalyzerTriggerNode::ScheduleWork(bool immediately)
{
    MessageParams params;
    if (!immediately) {
        params.mDelay = std::chrono::microseconds(15000);
    }
    SendRequestToSelf(std::make_unique<WorkRequest>(), params);
}

void AnalyzerTriggerNode::HandleWork(const WorkRequest& /*request*/)
{
    if (!mFrames) {
        ScheduleWork(false);
        return;
    }
    const uint64_t startValue = mNextFrameId;
    // PassEnd queues without delay, so a pass with nothing to read has to leave before it is
    // created, or the node would spin.
    if (mFrames->GetKeptRange().mEnd <= startValue) {
        ScheduleWork(false);
        return;
    }

    // Notifies and queues the next pass also when a frame test throws.
    struct PassEnd {
        AnalyzerTriggerNode& mNode;
        uint64_t mStartValue;
        ~PassEnd()
        {
            if (mNode.mNextFrameId != mStartValue) {
                mNode.NotifyStateChanged();
            }
            mNode.ScheduleWork(true);
        }
    } passEnd{*this, startValue};

    // Declared after passEnd and so destroyed before it: the state change and the next request go
    // out once the reader is gone.
    const AnalyzerDataCollection::Reader reader = mFrames->GetReader();
    const uint64_t begin = reader.GetFirstIndex();
    // Used as one past the last readable frame: with frames 5 to 8 readable, begin is 5 and end is
    // 9.
    const uint64_t end = reader.GetLastIndex();
    if (!mEnabled) {
        // Frames that become readable while disabled are skipped for good.
        mNextFrameId = std::max(mNextFrameId, end);
        return;
    }
    // Frames below begin can no longer be read. From position 10 with begin at 40, the pass goes
    // on at 40 and frames 10 to 39 stay untested.
    mNextFrameId = std::max(mNextFrameId, begin);
    for (uint64_t index = mNextFrameId; index < end; ++index) {
        const FrameV2Data& frame = reader[index];
        const GraphTime start = frame.mGraphInterval.mBegin;
        // A start exactly at the end of the holdoff counts. After a trigger at 2.0 s with a
        // holdoff of 0.5 s, a match at 2.4 s is passed over and one at 2.5 s triggers.
        if (!(start >= mHoldoffUntil) || !QueryMatches(frame, mFilters)) {
            continue;
        }
        auto result = std::make_shared<AnalyzerTriggerResultData>();
        result->mFrameId = static_cast<int64_t>(index);
        result->mTriggerTime = start;
        SendPipeData("results", std::move(result));
        ++mTriggerCount;
        // The holdoff counts from the start of the frame, not from its end. With zero or less,
        // consecutive matches each trigger.
        if (mHoldoffSeconds > 0.0) {
            mHoldoffUntil = start + mHoldoffSeconds;
        }
    }
    mNextFrameId = end;
}

} // namespace Varnel::Graph

namespace Varnel {

// A state member without a line here stays out of the conversion.
template <>
void Serialize<Graph::AnalyzerTriggerNodeState2>(Graph::AnalyzerTriggerNodeState2& target, SerializeData& data)
{
    SerializeField(target.mTriggerEnabled, "/triggerEnabled", data);
    SerializeField(target.mNextFrameId, "/nextFrameId", data);
    SerializeField(target.mTriggerCount, "/triggerCount", data);
}

} // namespace Varnel
