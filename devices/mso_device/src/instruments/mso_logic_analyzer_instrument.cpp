/*
 * Runs the logic analyzer cable on one port, real or simulated, from configuration to delivered
 * samples. Configure queues a setting and enables a repeating task that applies queued entries to
 * the hardware or the simulation. Packets enter through HandleData, gather in the decoder and
 * reach the callbacks with FlushPendingData, while the simulated steps generate batches and
 * deliver them directly. In both paths the applied configuration decides which channels count. One
 * mutex guards the simulation with its pause flag, lag flag and clock, and while HasError holds,
 * queued configurations and incoming packets are ignored.
 */
#include "mso_device/instruments/mso_logic_analyzer_instrument.h"

#include "base_device/device_error.h"
#include "mso_device/board/mso_device_interface.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

namespace Varnel {

namespace {

// The alternative chosen must match the cable type, because Configure asserts exactly that.
ProbeConfiguration DefaultConfiguration(SmartCableType type)
{
    if (type == SmartCableType::DiffDigitalProbe) {
        return DiffDigitalProbeConfiguration{};
    }
    return DigitalProbeConfiguration{};
}

} // namespace

// A failing hardware step reports an error and ends construction early, so the object exists but
// is not configured: without a configuration task if the cable was not identified, without a
// queued default if the LED could not be set. The device constants must be available before this
// runs.
MsoLogicAnalyzerInstrument::MsoLogicAnalyzerInstrument(DependencyInjector injector, MsoInstrumentDevice* device,
                                                       SmartCableMetadata metadata)
    : mDataCallbacks(std::make_shared<DataCallbacks>())
    , mDevice(device)
    , mDeviceConstants(device->GetDeviceConstants().value())
    , mMetadata(metadata)
    , mQueue(DigitalProbeConfiguration{})
    , mSteadyClock([] { return std::chrono::steady_clock::now(); })
{
    VARNEL_ASSERT(mMetadata.mType == SmartCableType::DigitalProbe ||
                  mMetadata.mType == SmartCableType::DiffDigitalProbe);
    VARNEL_ASSERT(mMetadata.mPortNumber < MsoConstants::MaxSmartCablePortCount, "Invalid port number");

    const std::string prefix = fmt::format("{}p{}", mDevice->GetDeviceId().mDeviceId, mMetadata.mPortNumber);
    for (uint8_t i = 0; i < kSmartCableChannelCount; ++i) {
        // With a device id of X1, port 1 and channel 3 the name is X1p1/digital/3.
        mDataSources.digitalDataSources.push_back(fmt::format("{}/digital/{}", prefix, i));
    }

    if (!mDevice->IsSimulation() && !IdentifyCable()) {
        return;
    }

    // The task has to exist before ResetToDefault at the end, since that queues a configuration
    // and enables the task. Its function captures this.
    const auto executor = injector.Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor();
    mConfigurationTask = executor->CreateRepeatingTask(
        [this](Tasks::TaskHandle& handle) { ProcessPendingConfiguration(handle); }, "Task (ScopeProcessPending)", 0,
        0);

    if (!mDevice->IsSimulation() && !SetLedColor()) {
        return;
    }
    ResetToDefault();
}

MsoLogicAnalyzerInstrument::~MsoLogicAnalyzerInstrument()
{
    // The task's function holds a bare pointer to this object, so it must not be left scheduled
    // once the object goes away.
    mConfigurationTask.CancelTask();
}

void MsoLogicAnalyzerInstrument::EndBackgroundWork()
{
    mConfigurationTask.CancelTask();
}

// Decides whether the cable can be used and loads its metadata. The version is judged before any
// access to the cable, so an unsupported one is not read. Each refusal is reported as an
// instrument error and gives false.
bool MsoLogicAnalyzerInstrument::IdentifyCable()
{
    // Only the presence of the variable counts, not its value, and only the cable on port 2 is
    // affected.
    if (mMetadata.mPortNumber == 2 && Utilities::GetEnvironmentVariable(kForceUnsupportedOnPort2).has_value()) {
        const std::string text = "Forced unsupported smart cable via envvar (port 2)";
        VARNEL_LOG_ERROR(Loggers::device, "{}", text);
        ReportError({MsoInstrumentErrorType::UnsupportedSmartCableVersion, text});
        return false;
    }
    if (const auto refusal = SmartCableVersionError(mMetadata.mVersion)) {
        VARNEL_LOG_ERROR(Loggers::device, "{}", *refusal);
        ReportError({MsoInstrumentErrorType::UnsupportedSmartCableVersion, *refusal});
        return false;
    }
    try {
        mDevice->WithInterfaceUnguarded([this](MsoDeviceInterface& device) {
            MsoLogicAnalyzerDeviceInterface cable(&device, mMetadata.mPortNumber);
            // Assigned only when the read succeeds, so the log line below may dereference it.
            // HardwareTarget later takes the board revision from it.
            mCableMetadata = cable.ReadMetadata();
        });
    } catch (const DeviceError& error) {
        VARNEL_LOG_ERROR(Loggers::device, "Error while reading metadata: {}", error.message());
        ReportError({MsoInstrumentErrorType::Unknown, "Unable to identify device"});
        return false;
    }
    VARNEL_LOG_INFO(Loggers::device, "Logic Analyzer Smart Cable, Port {}, Orientation: {}, Metadata: {}",
                    mMetadata.mPortNumber, mMetadata.mOrientation, *mCableMetadata);
    return true;
}

bool MsoLogicAnalyzerInstrument::SetLedColor()
{
    try {
        mDevice->WithInterfaceUnguarded([this](MsoDeviceInterface& device) {
            MsoLogicAnalyzerDeviceInterface cable(&device, mMetadata.mPortNumber);
            cable.SetLedColor(SmartCablePortLedColor(mMetadata.mPortNumber));
        });
    } catch (const DeviceError& error) {
        VARNEL_LOG_ERROR(Loggers::device, "Error while setting LED color: {}", error.message());
        ReportError({MsoInstrumentErrorType::Unknown, "Unable to set LED"});
        return false;
    }
    return true;
}

// Returns before the setting is in effect. The id can be compared with GetAppliedConfigurationId
// to see when it has been applied.
uint64_t MsoLogicAnalyzerInstrument::Configure(ProbeConfiguration configuration)
{
    if (mMetadata.mType == SmartCableType::DigitalProbe) {
        VARNEL_ASSERT(std::holds_alternative<DigitalProbeConfiguration>(configuration));
    } else {
        VARNEL_ASSERT(std::holds_alternative<DiffDigitalProbeConfiguration>(configuration));
    }
    // The entry is queued before the task is enabled. The other way round, the task could run,
    // find nothing to do and be disabled before the entry arrived.
    const uint64_t id = mQueue.Push(std::move(configuration));
    mConfigurationTask.EnableTask();
    return id;
}

// Gives the latest requested configuration, which may not have reached the hardware yet;
// GetAppliedConfiguration tells what is in effect.
ProbeConfiguration MsoLogicAnalyzerInstrument::GetConfiguration() const
{
    return mQueue.GetPending();
}

std::optional<ProbeConfigurationQueue::Entry> MsoLogicAnalyzerInstrument::GetAppliedConfiguration() const
{
    return mQueue.GetApplied();
}

uint64_t MsoLogicAnalyzerInstrument::GetAppliedConfigurationId() const
{
    return mQueue.GetAppliedId();
}

Graph::RegistrationHandle MsoLogicAnalyzerInstrument::RegisterDataCallback(DataCallback callback)
{
    return mDataCallbacks->RegisterCallback(std::move(callback));
}

// The cable object exists only during the call, so the function must not keep a reference to it. A
// DeviceError ends here: its message goes to the log, the reported error carries a fixed text, and
// the caller sees no exception. Other exception types pass through.
void MsoLogicAnalyzerInstrument::WithHardwareInterface(
    const std::function<void(MsoLogicAnalyzerDeviceInterface&)>& function)
{
    try {
        mDevice->WithInterfaceUnguarded([&](MsoDeviceInterface& device) {
            MsoLogicAnalyzerDeviceInterface cable(&device, mMetadata.mPortNumber);
            function(cable);
        });
    } catch (const DeviceError& error) {
        VARNEL_LOG_ERROR(Loggers::mso, "Instrument error: {}", error.message());
        ReportError({MsoInstrumentErrorType::Unknown, "unknown"});
    }
}

MsoInstrumentType MsoLogicAnalyzerInstrument::GetType() const
{
    switch (mMetadata.mType) {
    case SmartCableType::DigitalProbe:
        return MsoInstrumentType::DigitalProbe;
    case SmartCableType::DiffDigitalProbe:
        return MsoInstrumentType::DiffDigitalProbe;
    }
    // Not reached for an instrument that was constructed normally, because the constructor asserts
    // one of the two types above.
    VARNEL_FAIL();
}

void MsoLogicAnalyzerInstrument::ResetToDefault()
{
    VARNEL_LOG_INFO(Loggers::device, "Resetting LogicAnalyzerInstrument to default configuration");
    (void)Configure(DefaultConfiguration(mMetadata.mType));
    const auto lock = mSimulationMutex.Lock();
    // Makes all simulated channels inactive; they produce samples again only after a configuration
    // has been applied to the simulation.
    mSimulation.Reset();
    mPaused = false;
}

void MsoLogicAnalyzerInstrument::HandleError()
{
    VARNEL_LOG_WARN(Loggers::device, "Error in MSO Logic Analyzer, stopping pending configuration task");
    // Disabled, not cancelled. As Configure can enable the task again, ProcessPendingConfiguration
    // checks for the error itself.
    mConfigurationTask.DisableTask();
}

SmartCableHardwareTarget MsoLogicAnalyzerInstrument::HardwareTarget() const
{
    SmartCableHardwareTarget target;
    target.mPort = mMetadata.mPortNumber;
    target.mOrientation = mMetadata.mOrientation;
    target.mSampleRate = mDeviceConstants.mLascSampleRateHz;
    target.mMinThresholdVoltage = mDeviceConstants.mLascMinAllowedDacVoltage;
    target.mMaxThresholdVoltage = mDeviceConstants.mLascMaxAllowedDacVoltage;
    // Zero stands in when no cable metadata was read, as in simulation.
    target.mCableVariant = mCableMetadata ? static_cast<uint32_t>(mCableMetadata->mBoardRevision) : 0;
    return target;
}

// Applies at most one queued entry per run and relies on the task repeating for the rest.
void MsoLogicAnalyzerInstrument::ProcessPendingConfiguration(Tasks::TaskHandle& handle)
{
    if (HasError()) {
        handle.DisableTask();
        return;
    }
    const auto next = mQueue.TakeNext([&handle] { handle.DisableTask(); });
    if (!next) {
        return;
    }
    if (mDevice->IsSimulation()) {
        // The simulation changes before the entry is published as applied. A step that falls
        // between the two still sees the old channel set, and as a channel must be both enabled
        // there and active, newly added and newly removed ones are both skipped.
        ApplyToSimulation(next->mConfiguration);
        mQueue.SetApplied(next->mId, next->mConfiguration);
        return;
    }

    // Kept outside the lambda so that the error is reported after WithInterface has returned, not
    // while the interface is in use.
    std::optional<MsoInstrumentError> error;
    try {
        mDevice->WithInterface([&](MsoDeviceInterface& device) {
            MsoLogicAnalyzerDeviceInterface cable(&device, mMetadata.mPortNumber);
            error = ApplyProbeConfigurationToHardware(device.GetFpga(), cable, HardwareTarget(), mQueue, next->mId,
                                                      next->mConfiguration);
        });
    } catch (const DeviceError& refusal) {
        // The device refused the interface (its error state).
        error = SmartCableConfigurationFailed(mQueue, refusal.message());
    }
    if (error) {
        ReportError(std::move(*error));
    }
}

void MsoLogicAnalyzerInstrument::ApplyToSimulation(const ProbeConfiguration& configuration)
{
    // Taken before the lock, so waiting for a running step does not shift the start time of newly
    // enabled channels.
    const Graph::GraphTime now = Graph::GraphTime::Now();
    const auto lock = mSimulationMutex.Lock();
    mSimulation.Apply(ChannelEnables(configuration), now, mDeviceConstants.mLascSampleRateHz);
    // A new configuration counts as a new capture: the lag warning may appear once more, and the
    // pause left by SimulateLastStep is lifted.
    mLagLogged = false;
    mPaused = false;
    // What a slice takes is measured anew in every capture.
    mSliceTook.reset();
}

void MsoLogicAnalyzerInstrument::Simulate()
{
    const auto lock = mSimulationMutex.LockForStep();
    // After a last step nothing more may be generated, or samples would follow the end that was
    // already returned to the caller.
    if (mPaused) {
        return;
    }
    const Graph::GraphTime now = Graph::GraphTime::Now();
    // The clock goes on while the step works: a step that hands out
    // everything due when it began still ends behind by what it took, and
    // one that takes seconds is behind before it ends. Looked at before
    // every slice and at the end.
    const auto began = mSteadyClock();
    const auto lookAtLag = [&](std::optional<Graph::GraphTime> reached) {
        if (mLagLogged || !reached) {
            return;
        }
        // Lag is the time now, moved on by what this step has used, minus the point reached. A
        // channel 0.2 s short when the step began, in a step that has run for 0.5 s, is 0.7 s
        // behind. The flag limits the warning to one until the next configuration is applied.
        const double behind = now + std::chrono::duration<double>(mSteadyClock() - began).count() - *reached;
        if (behind > MsoSimulation::kLagLogSeconds) {
            mLagLogged = true;
            VARNEL_LOG_WARN(Loggers::device,
                            "The simulated digital probe on port {} is behind the clock by {:.3f} s: this machine "
                            "does not produce its samples in real time, and a capture stopped now ends where the "
                            "simulation is",
                            static_cast<unsigned>(mMetadata.mPortNumber), behind);
        }
    };
    // Lag is checked before each slice through the callback and once more on the returned end.
    // Asking the mutex between slices lets a long catch-up make way for another user of the
    // simulation.
    lookAtLag(SimulateUpTo(now, MsoSimulation::kLongestCatchUpSeconds, [&](std::optional<Graph::GraphTime> reached) {
        lookAtLag(reached);
        return mSimulationMutex.ShouldYield();
    }));
}

// The returned lock is what SimulateLastStep expects as proof of ownership; steps cannot run while
// the caller keeps it.
std::unique_lock<std::mutex> MsoLogicAnalyzerInstrument::HoldSimulation()
{
    return mSimulationMutex.Lock();
}

// Brings the simulation as close to the given time as the budget allows, then pauses it. The
// caller must already hold the lock from HoldSimulation. Returns the time actually reached, or
// nothing when no configuration is applied or no channel is active.
std::optional<Graph::GraphTime> MsoLogicAnalyzerInstrument::SimulateLastStep(Graph::GraphTime until,
                                                                              MsoSimulation::SteadyDuration budget,
                                                                              const std::unique_lock<std::mutex>& held,
                                                                              std::optional<Graph::GraphTime> atLeast)
{
    VARNEL_ASSERT(mSimulationMutex.Owns(held));
    MsoSimulation::LastStepDeadline deadline(mSteadyClock, budget, mSliceTook);
    const std::optional<Graph::GraphTime> end =
        SimulateUpTo(until, MsoSimulation::kLongestLastStepSeconds, [&](std::optional<Graph::GraphTime> reached) {
            // Until the slowest channel has reached this minimum the deadline is not consulted, so
            // the budget may be exceeded. With a minimum of 10.0 s and 9.8 s reached the loop goes
            // on; it still ends at the longest step length or when no samples are due.
            if (atLeast && reached && *reached < *atLeast) {
                return false;
            }
            return deadline();
        });
    // Set while the lock is held, so a Simulate call waiting for it finds the pause and returns
    // without adding samples.
    mPaused = true;
    if (end && until - *end > MsoSimulation::kLastStepLagLogSeconds) {
        VARNEL_LOG_WARN(Loggers::device,
                        "The simulated digital probe on port {}'s last step before a stop ended behind the clock by "
                        "{:.3f} s: the capture ends there",
                        static_cast<unsigned>(mMetadata.mPortNumber), until - *end);
    }
    return end;
}

void MsoLogicAnalyzerInstrument::SetSteadyClock(MsoSimulation::SteadyClock clock)
{
    // Steps subtract two readings of this clock, so it must not be exchanged between them.
    const auto lock = mSimulationMutex.Lock();
    mSteadyClock = std::move(clock);
}

// Shared loop of the normal and the last step; it takes no lock, so the caller must hold the
// simulation mutex. Work is split into slices, and it stops when the time allowance is used, when
// the callback says so, or when no samples are due.
std::optional<Graph::GraphTime> MsoLogicAnalyzerInstrument::SimulateUpTo(
    Graph::GraphTime now, double mostSeconds, const std::function<bool(std::optional<Graph::GraphTime>)>& done)
{
    const auto applied = mQueue.GetApplied();
    if (!applied) {
        return std::nullopt;
    }
    const std::array<bool, kSmartCableChannelCount> enabled = ChannelEnables(applied->mConfiguration);
    // The callback is asked before the first slice too, so a step may hand out nothing. With
    // slices of 0.1 s and an allowance of 0.25 s the slices would be 0.1, 0.1 and about 0.05 s.
    for (double handedOut = 0.0; handedOut < mostSeconds && !done(mSimulation.End(enabled));) {
        const double slice = std::min(MsoSimulation::kSliceSeconds, mostSeconds - handedOut);
        const auto began = mSteadyClock();
        std::vector<MsoDigitalMessage> messages =
            mSimulation.Poll(enabled, applied->mId, now, mDevice->GetTimeOfTimestampZero(), slice);
        if (messages.empty()) {
            break;
        }
        // One batch: a capture that stops takes every channel's slice or none.
        auto batch = std::make_shared<Graph::VectorMsoDigitalMessage>();
        batch->mMessages = std::move(messages);
        mDataCallbacks->InvokeCallbacks(batch);
        // Counts the slice requested, not the samples delivered. If fewer were due, the next poll
        // usually comes back empty and ends the loop.
        handedOut += slice;
        // Only full slices are timed, as a shortened one would make the cost of a slice look too
        // small. The time includes the callbacks.
        if (slice == MsoSimulation::kSliceSeconds) {
            mSliceTook = mSteadyClock() - began;
        }
    }
    return mSimulation.End(enabled);
}

void MsoLogicAnalyzerInstrument::HandleData(MsoDataHeader header, SharedSpanList data)
{
    if (HasError()) {
        return;
    }
    MsoDigitalStreamDecoder::Context context;
    context.mOrientation = mMetadata.mOrientation;
    // Without an applied configuration the enabled flags stay empty, and the decoder then drops
    // the packet.
    if (const auto applied = mQueue.GetApplied()) {
        context.mEnabled = ChannelEnables(applied->mConfiguration);
    }
    context.mTimeOfTimestampZero = mDevice->GetTimeOfTimestampZero();
    context.mSignalOffsets = mDevice->GetSignalOffsets();
    context.mSampleRate = mDeviceConstants.mLascSampleRateHz;
    // A decoded message stays in the decoder until FlushPendingData is called; only a failure is
    // acted on here, and it becomes an instrument error.
    const auto result = mDecoder.HandlePacket(header, data, context);
    if (result.mOutcome == MsoDigitalStreamDecoder::Outcome::Failed) {
        ReportError({MsoInstrumentErrorType::Unknown, result.mError});
    }
}

MsoInstrumentDataSources MsoLogicAnalyzerInstrument::GetDataSources()
{
    return mDataSources;
}

void MsoLogicAnalyzerInstrument::FlushPendingData()
{
    // The batch is null when nothing was decoded since the last flush, so callbacks are not
    // invoked with empty data.
    if (auto batch = mDecoder.TakePendingBatch()) {
        mDataCallbacks->InvokeCallbacks(batch);
    }
}

} // namespace Varnel
