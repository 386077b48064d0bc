/*
 * Searches recorded channels step by step, driven by WorkRequests the node sends to itself. A new
 * configuration only stores its values and drops the runner; the next enabled step builds a runner
 * from them and picks the start time. Each step then looks up fresh readers, lets the runner
 * search for a limited time, pushes the triggers found to the TriggerApi under the current
 * generation and publishes the state. mLatestTimeProcessed outlives the runner, so a reconfigured
 * search does not go back over time already covered.
 */
#include "digital_trigger_node/digital_trigger2_node.h"

#include "session/data_collection_manager.h"

#include "varnel_base/assertions.h"
#include "varnel_base/type_name.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

namespace Varnel::Graph {

namespace {

constexpr std::chrono::microseconds kIdleDelay{100'000};
constexpr std::chrono::microseconds kCaughtUpDelay{1'000};
// Upper limit handed to the runner for one step, so that a long backlog is worked off in slices
// and other requests get their turn on the mailbox.
constexpr std::chrono::milliseconds kStepBudget{15};

// Used for the log only: a pulse width limit that is not set prints as NullOpt.
std::string WidthText(const std::optional<double>& seconds)
{
    return seconds ? fmt::format("{}", *seconds) : std::string("NullOpt");
}

} // namespace

namespace DigitalTrigger2NodeActions {

VARNEL_DEFINE_TYPE_NAME(SetConfiguration,
                        "Varnel::Graph::DigitalTrigger2NodeActions::SetConfiguration")

SetConfiguration::SetConfiguration() : KernelRequest(TypeName()) {}
SetConfiguration::~SetConfiguration() = default;

} // namespace DigitalTrigger2NodeActions

VARNEL_DEFINE_TYPE_NAME(DigitalTrigger2State, "Varnel::Graph::DigitalTrigger2State")

DigitalTrigger2State::DigitalTrigger2State() : ConvertableObject(TypeName()) {}
DigitalTrigger2State::~DigitalTrigger2State() = default;

VARNEL_DEFINE_TYPE_NAME(DigitalTrigger2Node, "Varnel::Graph::DigitalTrigger2Node")

std::vector<std::unique_ptr<Converter>> DigitalTrigger2Node::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<DigitalTrigger2State>>());
    converters.push_back(std::make_unique<SerializeConverter<DigitalTrigger2NodeActions::SetConfiguration>>());
    return converters;
}

DigitalTrigger2Node::DigitalTrigger2Node() : ConvenienceKernel(TypeName())
{
    if (const auto offset = Utilities::GetEnvironmentVariable("VARNEL_DIGITAL_TRIGGER_OFFSET")) {
        Utilities::ParseNumber(mTriggerOffsetSeconds, *offset);
    }
    // Only the presence of the variable counts; its value is not looked at.
    mSimulateProcessingDelay = Utilities::GetEnvironmentVariable("VARNEL_DIGITAL_TRIGGER_PROCESSING_DELAY").has_value();
}

DigitalTrigger2Node::~DigitalTrigger2Node() = default;

KernelConfiguration DigitalTrigger2Node::Initialize(DependencyInjector injector, Configuration /*configuration*/)
{
    RegisterRequestHandler(this, &DigitalTrigger2Node::HandleSetConfiguration);
    RegisterRequestHandler(this, &DigitalTrigger2Node::HandleWorkRequest);
    RegisterRequestHandler(this, &DigitalTrigger2Node::HandleStopExecution);
    mTriggerApi = injector.Get<TriggerApi>();
    mDataCollectionManager = injector.Get<DataCollectionManager>();
    // Comes last, after the handlers are registered and both interfaces are in place, since the
    // request sent here starts the work that uses them.
    ScheduleWork(kIdleDelay);
    return {};
}

std::shared_ptr<const ConvertableObject> DigitalTrigger2Node::GetState()
{
    auto state = std::make_shared<DigitalTrigger2State>();
    // Without a runner the default state goes out: no processed time, and caught up.
    if (!mRunner) {
        return state;
    }
    const GraphTime current = mRunner->GetCurrentTime();
    if (mSimulateProcessingDelay) {
        // The first state read after a configuration fixes the reference, so the simulated lag
        // starts at zero.
        if (!mProcessingDelayReference) {
            mProcessingDelayReference = current;
        }
        const double elapsed = current - *mProcessingDelayReference;
        // The reported time falls behind by a fifth of the time searched since the reference: 10 s
        // after it, the state shows 8 s.
        state->mLatestTimeProcessed = current - elapsed / 5.0;
        state->mLastWorkWasCaughtUp = false;
        return state;
    }
    state->mLatestTimeProcessed = current;
    state->mLastWorkWasCaughtUp = mLastWorkWasCaughtUp;
    return state;
}

void DigitalTrigger2Node::HandleSetConfiguration(const DigitalTrigger2NodeActions::SetConfiguration& request)
{
    const DigitalTriggerConfiguration& config = request.mConfiguration;
    VARNEL_LOG_INFO(Loggers::digital_trigger, "Setting digital config, enabled: {}, channel: DataId({}), holdoff: {}, timeout: {}",
                    config.mEnabled, config.mChannelSource, config.mHoldoffSeconds, config.mRealTimeoutSeconds);
    if (const auto* edge = std::get_if<DigitalTriggerType_Edge>(&config.mType)) {
        VARNEL_LOG_INFO(Loggers::digital_trigger, "Edge Trigger, type={}", edge->mEdgeType);
    } else if (const auto* pulse = std::get_if<DigitalTriggerType_Pulse>(&config.mType)) {
        VARNEL_LOG_INFO(Loggers::digital_trigger, "Pulse Trigger, type={}, min={}s, max={}s", pulse->mPulseType,
                        WidthText(pulse->mMinPulseWidthSeconds), WidthText(pulse->mMaxPulseWidthSeconds));
    }
    // The configuration comes from outside: refuse it before it can reach
    // the runner's preconditions.
    if (const auto check = CheckDigitalTriggerConfiguration(config); !check.HasValue()) {
        // Thrown before a member is changed, which is what keeps the previous configuration,
        // generation and runner in use.
        throw VarnelException(check.Error());
    }
    mConfig = config;
    mTriggerGeneration = request.mTriggerGeneration;
    // PushTrigger turns away a stale generation, so the registry has to learn the new one before
    // the next step pushes triggers with it.
    mTriggerApi->SetSourceGeneration(mTriggerGeneration);
    // The old runner was built from the old configuration. Without this reset ProcessTriggerWork
    // would go on using it, because it builds a runner only when there is none.
    mRunner.reset();
    mProcessingDelayReference.reset();
    NotifyStateChanged();
}

void DigitalTrigger2Node::HandleWorkRequest(const WorkRequest& /*request*/)
{
    if (mStopped || !mConfig.mEnabled) {
        // Keeps the chain of requests alive while there is nothing to do, so enabling the trigger
        // later needs no extra start.
        ScheduleWork(kIdleDelay);
        return;
    }
    const bool more = ProcessTriggerWork();
    // Even a delay of 0 goes through the mailbox instead of looping here, so a new configuration
    // or a stop can be handled between two steps.
    ScheduleWork(more ? std::chrono::microseconds(0) : kCaughtUpDelay);
}

void DigitalTrigger2Node::HandleStopExecution(const NodeActions::StopExecution& /*request*/)
{
    // The request already under way is not cancelled; it sees the flag, does no search and carries
    // on at the idle delay.
    mStopped = true;
}

void DigitalTrigger2Node::ScheduleWork(std::chrono::microseconds delay)
{
    MessageParams params;
    params.mDelay = delay;
    SendRequestToSelf(std::make_unique<WorkRequest>(), params);
}

bool DigitalTrigger2Node::ProcessTriggerWork()
{
    if (!mRunner) {
        if (!mConfig.mEnabled) {
            VARNEL_LOG_INFO(Loggers::main, "No runner, returning");
            return false;
        }
        VARNEL_ASSERT(mTriggerApi, "TriggerApi must be available before enabling trigger");
        DigitalTriggerReaders readers = CollectReaderMap();
        // Not an error: returning false makes the handler try again after the caught-up delay,
        // until the channels are there.
        if (readers.empty()) {
            VARNEL_LOG_WARN(Loggers::main, "Readers not yet available");
            return false;
        }
        // Start where the latest channel ends: only data recorded from now on.
        std::optional<GraphTime> start;
        // Takes the latest end of all channels: with ends at 5 s and 7 s the search starts at 7 s.
        for (const auto& [id, reader] : readers) {
            const GraphTime end = reader->GetGraphInterval().mEnd;
            if (!start || end > *start) {
                start = end;
            }
        }
        // Keeps the search from running backwards after a change of channels. With 10 s already
        // processed and channels that end at 9 s, it starts at 10 s, so no stretch is searched and
        // recorded twice.
        if (*start < mLatestTimeProcessed) {
            VARNEL_LOG_WARN(Loggers::main, "New trigger channel ends before latest time processed, time={}, latest={}",
                            *start, mLatestTimeProcessed);
            start = mLatestTimeProcessed;
        }
        mRunner = std::make_unique<DigitalTriggerRunner>(mConfig, *start);
    }

    // Looked up again at each step, because a channel can vanish from the manager between steps.
    // The runner is kept in that case and resumes once the channels are back.
    const DigitalTriggerReaders readers = CollectReaderMap();
    if (readers.empty()) {
        VARNEL_LOG_WARN(Loggers::main, "Readers not available");
        return false;
    }
    const DigitalTriggerRunner::DoWorkResult result = mRunner->DoWork(readers, kStepBudget);
    mLastWorkWasCaughtUp = !result.mMoreDataAvailable;
    // Copied out of the runner so that it survives the reset in HandleSetConfiguration and can
    // limit the next start.
    mLatestTimeProcessed = mRunner->GetCurrentTime();
    for (const DigitalTriggerEvent& trigger : result.mTriggers) {
        // The offset moves only the recorded time; the search position and the published time stay
        // as they are. The negated flag tells triggers found in the data from those raised by the
        // timeout.
        const auto id = mTriggerApi->PushTrigger(mTriggerGeneration, trigger.mTime + mTriggerOffsetSeconds,
                                                 TriggerSourceType::Digital, !trigger.mFromTimeout, std::nullopt);
        // A refused trigger is logged and dropped; it is not pushed again, and the rest of the
        // batch goes on.
        if (!id) {
            VARNEL_LOG_WARN(Loggers::node, "Digital trigger not recorded (stale generation or writes disabled)");
        }
    }
    NotifyStateChanged();
    return result.mMoreDataAvailable;
}

DigitalTriggerReaders DigitalTrigger2Node::CollectReaderMap()
{
    DigitalTriggerReaders readers;
    auto add = [&](const DataId& id) {
        const auto collection = mDataCollectionManager->Find_Digital(id);
        // A collection that is not ready has no sampling configuration yet, so it counts as
        // missing.
        if (!collection || !collection->IsReady()) {
            return false;
        }
        readers.emplace(id, std::make_shared<DigitalDataCollection2::Reader>(collection->GetReader()));
        return true;
    };
    if (!add(mConfig.mChannelSource)) {
        VARNEL_LOG_WARN(Loggers::main, "Primary trigger channel connection is missing or not available");
        // Returns an empty map rather than a partial one: the callers test only for empty, and
        // would take a map without one of the channels for a complete set.
        return {};
    }
    for (const DigitalTriggerChannelCondition& condition : mConfig.mChannelConditions) {
        if (!add(condition.mDataId)) {
            VARNEL_LOG_WARN(Loggers::main, "Conditional channel connection for channel DataId({}) is missing or not available",
                            condition.mDataId);
            return {};
        }
    }
    return readers;
}

} // namespace Varnel::Graph

namespace Varnel {

// Serves both directions, with data deciding whether the fields are read or written.
template <>
void Serialize<Graph::DigitalTrigger2NodeActions::SetConfiguration>(
    Graph::DigitalTrigger2NodeActions::SetConfiguration& target, SerializeData& data)
{
    SerializeField(target.mConfiguration, "/configuration", data);
    // Goes through a signed number so that a negative value in the JSON can be seen and refused.
    // Converted straight to unsigned, -1 would become 18446744073709551615.
    auto generation = static_cast<int64_t>(target.mTriggerGeneration.mValue);
    SerializeField(generation, "/triggerGeneration", data);
    // When writing, the target already holds the value, so only a read checks it and stores it
    // back.
    if (!data.IsWriting()) {
        if (generation < 0) {
            throw VarnelException("triggerGeneration must not be negative");
        }
        target.mTriggerGeneration.mValue = static_cast<uint64_t>(generation);
    }
}

// The JSON keys are spelled out here and do not follow the member names, so renaming a member
// leaves the published state unchanged.
template <>
void Serialize<Graph::DigitalTrigger2State>(Graph::DigitalTrigger2State& target, SerializeData& data)
{
    SerializeField(target.mLatestTimeProcessed, "/latestTimeProcessed", data);
    SerializeField(target.mLastWorkWasCaughtUp, "/lastWorkWasCaughtUp", data);
}

} // namespace Varnel
