/*
 * Turns requested oscilloscope settings into hardware codes and trigger levels, and applies them
 * on a repeating background task to either the board or a simulator. A request goes through
 * SetConfigurationWithFuture into a single pending slot with a promise;
 * ProcessPendingConfiguration takes it from there, applies it and fulfils the promise. Initialize
 * has to come first, since it fetches the device constants, creates the task and queues a default
 * configuration. mPendingMutex guards the slot, mStateMutex the history, the simulator and the
 * waveform request, and mBatchMutex the data waiting for FlushPendingData. Where the first two are
 * needed together, one scoped_lock takes both.
 */
#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "base_device/device_error.h"
#include "board/timed_scope.h"
#include "mso_device/board/mso_device_interface.h"
#include "mso_device/simulation/oscilloscope_simulator.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <variant>

namespace Varnel {

namespace {

// The Continuous mode's window end: about 2^48 samples after the trigger, a
// window no capture reaches (the stats padding logs it as 281474976694015,
// rounded up to 281474976694016; no wrap-around).
constexpr int64_t kContinuousPostTriggerIndex = 0xffffffffbeffLL;

// Lies 5 codes inside the ADC range.
constexpr int kTriggerCodeMargin = 5;

// Both levels are in volts. With a hysteresis of zero or more, LevelsOf never puts mUpper below
// mLower.
struct TriggerLevels {
    double mUpper = 0.0;
    double mLower = 0.0;
};

// Puts the hysteresis on the side from which the signal has to come, so that the decisive crossing
// stays at the threshold. With threshold 1.0 V and hysteresis 0.1 V, Rising gives 1.0/0.9, Falling
// 1.1/1.0 and Either 1.1/0.9.
TriggerLevels LevelsOf(const TriggerType& type, double threshold, double hysteresis)
{
    return std::visit(
        [&](const auto& alternative) -> TriggerLevels {
            using T = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<T, TriggerType_Edge>) {
                switch (alternative.mEdgeType) {
                case ScopeEdgeType::Rising:
                    return {threshold, threshold - hysteresis};
                case ScopeEdgeType::Falling:
                    return {threshold + hysteresis, threshold};
                case ScopeEdgeType::Either:
                    return {threshold + hysteresis, threshold - hysteresis};
                }
            } else {
                // A positive pulse ends on a falling edge and gets the same pair as Falling; a
                // negative one ends on a rising edge and gets the pair of Rising.
                switch (alternative.mPulseType) {
                case ScopePulseType::PositivePulse:
                    return {threshold + hysteresis, threshold};
                case ScopePulseType::NegativePulse:
                    return {threshold, threshold - hysteresis};
                case ScopePulseType::EitherPulse:
                    return {threshold + hysteresis, threshold - hysteresis};
                }
            }
            // Reached when the enum holds a value outside the listed cases: both levels then sit
            // on the threshold, without hysteresis.
            return {threshold, threshold};
        },
        type);
}

// Works in volts first and converts to codes last, using the transform of the trigger's source
// channel. The transform must rise with the code, because vmin is taken from the lowest code and
// vmax from the highest.
TriggerParameters ComputeTriggerParameters(const MsoDeviceConstants& constants, const TriggerConfiguration& trigger,
                                           const LinearTransform& adcToVolts)
{
    const double vmin = adcToVolts.Apply(constants.mMinAdcCode + kTriggerCodeMargin);
    const double vmax = adcToVolts.Apply(constants.mMaxAdcCode - kTriggerCodeMargin);
    const auto clampLevel = [&](double volts) {
        if (volts < vmin) {
            return vmin;
        }
        if (volts > vmax) {
            return vmax;
        }
        return volts;
    };
    const LinearTransform voltsToAdc = adcToVolts.Inverse();
    // The range is tested on the double, before the cast, because converting a value that int16_t
    // cannot hold is undefined. The negated comparison also catches NaN, which ends up at the
    // lowest code.
    const auto toCode = [&](double volts) {
        const double code = std::round(voltsToAdc.Apply(volts));
        if (!(code >= constants.mMinAdcCode)) {
            return constants.mMinAdcCode;
        }
        if (code > constants.mMaxAdcCode) {
            return constants.mMaxAdcCode;
        }
        return static_cast<int16_t>(code);
    };

    // The threshold is clamped before the hysteresis is applied, so that a rising trigger far out
    // of range keeps its gap. With vmax 1.0 V, threshold 3.0 V and hysteresis 0.1 V, the levels
    // become 1.0 and 0.9; clamping only afterwards would turn 3.0 and 2.9 both into 1.0.
    const double threshold = clampLevel(trigger.mThreshold);
    const TriggerLevels levels = LevelsOf(trigger.mType, threshold, trigger.mHysteresis);
    const double upper = clampLevel(levels.mUpper);
    const double lower = clampLevel(levels.mLower);
    // The last member is the clamped threshold in volts, not rounded to a code.
    return TriggerParameters{toCode(threshold), toCode(upper), toCode(lower), threshold};
}

} // namespace

// The callback lists are shared pointers so that the simulator's lambdas can hold them
// independently of this object. No task is created here; that waits for Initialize.
MsoOscilloscopeInstrument::MsoOscilloscopeInstrument(DependencyInjector injector, MsoInstrumentDevice* device,
                                                     MsoCalibrationProfile calibration)
    : mWaveformCallbacks(std::make_shared<WaveformCallbacks>())
    , mDigitalCallbacks(std::make_shared<DigitalCallbacks>())
    , mRequestFailureCallbacks(std::make_shared<RequestFailureCallbacks>())
    , mDevice(device)
    , mInjector(std::move(injector))
    , mTestPatternForced(Utilities::GetEnvironmentVariable("VARNEL_ANALOG_TEST_PATTERN").has_value())
    , mCalibration(std::move(calibration))
{
    const uint64_t deviceId = mDevice->GetDeviceId().mDeviceId;
    const auto constants = mDevice->GetDeviceConstants();
    // The device may not have its constants yet. The names then cover the largest possible channel
    // count, and Initialize does not rebuild them.
    const int64_t channels =
        constants.has_value() ? constants->mAnalogChannelCount : static_cast<int64_t>(MsoConstants::MaxScopeChannels);
    // Device 7 with two channels yields 7/digital/0 and 7/digital/1, and the same pattern for
    // waveform. The position in each list is the channel number.
    for (int64_t i = 0; i < channels; ++i) {
        mDataSources.digitalDataSources.push_back(fmt::format("{}/digital/{}", deviceId, i));
        mDataSources.waveformDataSources.push_back(fmt::format("{}/waveform/{}", deviceId, i));
    }
}

// The task's lambda captures this, so it is cancelled before the members it works on are
// destroyed.
MsoOscilloscopeInstrument::~MsoOscilloscopeInstrument()
{
    mProcessingTask.CancelTask();
}

// Lets the owner stop the task ahead of destruction. The destructor cancels again, so a repeated
// cancel has to stay harmless.
void MsoOscilloscopeInstrument::EndBackgroundWork()
{
    mProcessingTask.CancelTask();
}

void MsoOscilloscopeInstrument::Initialize()
{
    // Unlike the constructor, this has no fallback: value() throws std::bad_optional_access if the
    // device has no constants yet.
    mDeviceConstants = mDevice->GetDeviceConstants().value();
    const auto executor = mInjector.Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor();
    // On a repeated Initialize the earlier task must go first, or two tasks would serve the same
    // pending slot.
    mProcessingTask.CancelTask();
    mProcessingTask = executor->CreateRepeatingTask(
        [this](Tasks::TaskHandle& handle) { ProcessPendingConfiguration(handle); }, "ScopeProcessPending", 0, 0);
    mTestPatternForced = Utilities::GetEnvironmentVariable("VARNEL_ANALOG_TEST_PATTERN").has_value();

    if (mDevice->IsSimulation()) {
        // The simulator delivers straight to the callback lists, bypassing the batches. Its
        // lambdas capture the shared lists rather than this, so a simulator still held elsewhere
        // keeps valid targets.
        auto simulator = std::make_shared<OscilloscopeSimulator>(
            mDeviceConstants, mDevice->GetTimeOfTimestampZero(),
            [callbacks = mWaveformCallbacks](std::shared_ptr<Graph::VectorRawWaveformData> data) {
                callbacks->InvokeCallbacks(data);
            },
            [callbacks = mDigitalCallbacks](std::shared_ptr<Graph::VectorMsoDigitalMessage> data) {
                callbacks->InvokeCallbacks(data);
            });
        // The simulator is built before the lock is taken; only the pointer is replaced under it.
        std::lock_guard lock(mStateMutex);
        mSimulator = std::move(simulator);
    }

    // Must come before ResetToDefault, which returns at once while the flag is false, so that no
    // default would be queued. The release store pairs with the acquire loads there and in
    // ProcessPendingConfiguration, making the constants and the task set above visible to them.
    mInitialized.store(true, std::memory_order_release);
    ResetToDefault();
    mProcessingTask.EnableTask();
}

// Validates and converts on the caller's thread, then leaves the application to the task. The
// future yields false if a later request replaces this one before the task takes it, and true once
// the task has finished with it, which includes a hardware failure reported separately.
std::tuple<std::future<bool>, uint32_t>
MsoOscilloscopeInstrument::SetConfigurationWithFuture(OscilloscopeConfiguration configuration, uint64_t callId)
{
    const TimedScope timed("SetConfiguration");
    // Channels the device lacks may be present in the array but must be disabled: on a two-channel
    // device, index 2 and above may have neither analog nor digital enabled.
    for (std::size_t i = 0; i < MsoConstants::MaxScopeChannels; ++i) {
        const auto& ch = configuration.mChannelConfigurations[i];
        VARNEL_ASSERT((!ch.mAnalogSettings.mEnabled && !ch.mDigitalSettings.mEnabled) ||
                      mDeviceConstants.mAnalogChannelCount > static_cast<int64_t>(i));
    }

    std::future<bool> future;
    uint32_t configurationId = 0;
    {
        // Both locks are held from reading the history to storing the result, so concurrent
        // callers get distinct ids and the slot always holds the highest one.
        std::scoped_lock lock(mPendingMutex, mStateMutex);
        std::optional<ConfigurationState> previous;
        if (!mHistory.Empty()) {
            previous = mHistory.Last();
        }
        auto [processed, hardware, trigger] =
            PreprocessConfiguration(mDeviceConstants, mCalibration, std::move(configuration), previous);
        // A promise still here means the task has not taken the earlier request. If id 5 is
        // waiting when id 6 arrives, 5 is answered with false and never applied.
        if (mPendingConfigurationPromise) {
            mPendingConfigurationPromise->set_value(false);
            mPendingConfigurationPromise.reset();
        }
        configurationId = mPendingConfiguration.mConfigurationId + 1;
        mPendingConfiguration =
            ConfigurationState{configurationId, callId, std::move(processed), hardware, trigger};
        // A promise in the slot is what tells the task that there is work; it goes in together
        // with the configuration it stands for.
        mPendingConfigurationPromise = std::make_unique<std::promise<bool>>();
        future = mPendingConfigurationPromise->get_future();
    }
    // Enabled only after the request is stored; the other way round, the task could find nothing
    // new and disable itself again.
    mProcessingTask.EnableTask();
    return {std::move(future), configurationId};
}

// Discarding the future is fine: one obtained from a promise does not block in its destructor.
uint32_t MsoOscilloscopeInstrument::SetConfiguration(OscilloscopeConfiguration configuration, uint64_t callId)
{
    return std::get<1>(SetConfigurationWithFuture(std::move(configuration), callId));
}

// Does nothing in simulation. The lock is released before the device is entered, because
// ProcessPendingConfiguration takes mStateMutex while inside WithInterface, and holding it here
// would reverse that order.
void MsoOscilloscopeInstrument::ForceTrigger()
{
    {
        std::lock_guard lock(mStateMutex);
        if (mSimulator) {
            return;
        }
    }
    mDevice->WithInterface([](MsoDeviceInterface& deviceInterface) { deviceInterface.GetFpga().ForceTrigger(); });
}

MsoDeviceConstants MsoOscilloscopeInstrument::GetDeviceConstants() const
{
    return mDeviceConstants;
}

// Returns the newest request as preprocessed, which may not have reached the hardware yet. The
// three values belong together because the slot is written as a whole under mPendingMutex.
std::tuple<uint32_t, OscilloscopeConfiguration, HardwareConfiguration>
MsoOscilloscopeInstrument::GetLatestConfiguration() const
{
    std::lock_guard lock(mPendingMutex);
    return {mPendingConfiguration.mConfigurationId, mPendingConfiguration.mConfiguration,
            mPendingConfiguration.mHardware};
}

// Has no effect on a real device. The pointer is copied so that the simulator stays alive after
// the lock is released.
void MsoOscilloscopeInstrument::SetChannelSimulatorConfiguration(int channel,
                                                                 OscilloscopeSimulatorChannelConfiguration settings)
{
    std::shared_ptr<OscilloscopeSimulator> simulator;
    {
        std::lock_guard lock(mStateMutex);
        simulator = mSimulator;
    }
    if (simulator) {
        // Reads the file before it takes its own lock; none of ours is held.
        simulator->SetChannelSimulatorConfiguration(channel, std::move(settings));
    }
}

Graph::RegistrationHandle MsoOscilloscopeInstrument::RegisterWaveformCallback(WaveformCallback callback)
{
    return mWaveformCallbacks->RegisterCallback(std::move(callback));
}

Graph::RegistrationHandle MsoOscilloscopeInstrument::RegisterDigitalCallback(DigitalCallback callback)
{
    return mDigitalCallbacks->RegisterCallback(std::move(callback));
}

Graph::RegistrationHandle MsoOscilloscopeInstrument::RegisterWaveformRequestFailureCallback(
    RequestFailureCallback callback)
{
    return mRequestFailureCallbacks->RegisterCallback(std::move(callback));
}

// Has three outcomes: a default lookup while the history is empty, Found with the matching state,
// or NotFound with the newest state. The state is copied, so it stays valid after the lock is
// gone.
MsoOscilloscopeInstrument::ConfigurationLookup MsoOscilloscopeInstrument::FindConfigurationState(
    uint32_t configurationId) const
{
    std::lock_guard lock(mStateMutex);
    if (mHistory.Empty()) {
        return {};
    }
    if (const ConfigurationState* found = FindInHistoryLocked(configurationId)) {
        return {ConfigurationLookup::Result::Found, *found};
    }
    return {ConfigurationLookup::Result::NotFound, mHistory.Last()};
}

// The caller must hold mStateMutex and keep holding it while using the result, which points into
// mHistory. The search runs from newest to oldest, so the latest entry wins if an id was recorded
// twice.
const MsoOscilloscopeInstrument::ConfigurationState* MsoOscilloscopeInstrument::FindInHistoryLocked(
    uint32_t configurationId) const
{
    for (auto it = mHistory.rbegin(); it != mHistory.rend(); ++it) {
        if (it->mConfigurationId == configurationId) {
            return &*it;
        }
    }
    return nullptr;
}

void MsoOscilloscopeInstrument::SetSteadyClock(SteadyClock clock)
{
    mSteadyClock = std::move(clock);
}

MsoInstrumentType MsoOscilloscopeInstrument::GetType() const
{
    return MsoInstrumentType::Oscilloscope;
}

// Null on a real device or before Initialize. Callers work on the returned pointer without
// mStateMutex, so a long simulation step does not block configuration or data handling.
std::shared_ptr<OscilloscopeSimulator> MsoOscilloscopeInstrument::CurrentSimulator()
{
    std::lock_guard lock(mStateMutex);
    return mSimulator;
}

void MsoOscilloscopeInstrument::Simulate()
{
    if (const auto simulator = CurrentSimulator()) {
        simulator->Simulate(Graph::GraphTime::Now());
    }
}

// Calls whileHeld once on either path, with two empty values if there is no simulator, so the
// caller can put work there that has to happen in both cases.
std::optional<Graph::GraphTime> MsoOscilloscopeInstrument::SimulateLastStep(
    Graph::GraphTime until, std::chrono::steady_clock::time_point stopBegan,
    const std::function<void(std::optional<Graph::GraphTime>, std::optional<Graph::GraphTime>)>& whileHeld)
{
    const auto simulator = CurrentSimulator();
    if (!simulator) {
        whileHeld(std::nullopt, std::nullopt);
        return std::nullopt;
    }
    // Lives until the function returns, so the last step, the query of the stream begins and
    // whileHeld all run under one uninterrupted hold.
    const auto held = simulator->Hold();
    // The budget is derived from the time already spent since the stop began: if 30 ms have
    // passed, LastStepBudget receives 30 ms.
    const std::optional<Graph::GraphTime> end = simulator->SimulateLastStep(
        until, MsoSimulation::LastStepBudget(std::chrono::steady_clock::now() - stopBegan), held);
    whileHeld(end, simulator->StreamsBegin(held));
    return end;
}

std::shared_ptr<void> MsoOscilloscopeInstrument::AnnounceSimulationHold()
{
    std::shared_ptr<OscilloscopeSimulator> simulator = CurrentSimulator();
    if (!simulator) {
        return nullptr;
    }
    // The notice keeps its simulator.
    SteppedSimulationMutex::Notice notice = simulator->AnnounceHold();
    // A pair destroys its second member first, so the notice ends while the simulator still
    // exists. Swapping the two would reverse that. Returning shared_ptr<void> hides both types
    // from the caller, who just keeps the result for as long as the announcement should last.
    return std::make_shared<std::pair<std::shared_ptr<OscilloscopeSimulator>, SteppedSimulationMutex::Notice>>(
        std::move(simulator), std::move(notice));
}

// Before Initialize there are no device constants to check a configuration against, so the call is
// ignored. The history is kept, which lets data from earlier configurations still be matched.
void MsoOscilloscopeInstrument::ResetToDefault()
{
    if (!mInitialized.load(std::memory_order_acquire)) {
        return;
    }
    VARNEL_LOG_INFO(Loggers::mso__scope, "Resetting OscilloscopeInstrument to default configuration");
    // Dropped before the default is queued, so that its application cannot
    // cancel the request through the callbacks first: a reset drops it
    // quietly.
    {
        std::lock_guard lock(mStateMutex);
        mPendingRequest.reset();
    }
    // The future is not needed: the reset configuration is applied in the
    // background like any other.
    (void)SetConfigurationWithFuture(OscilloscopeConfiguration{}, 0);
    // Declared outside the locked block so that the samples are freed after mBatchMutex is
    // released.
    std::shared_ptr<Graph::VectorRawWaveformData> dropped;
    {
        std::lock_guard lock(mBatchMutex);
        dropped = std::move(mPendingAnalogBatch);
    }
}

MsoInstrumentDataSources MsoOscilloscopeInstrument::GetDataSources()
{
    return mDataSources;
}

// Takes both batches out under the lock and calls back after releasing it, so slow receivers do
// not hold up incoming packets. The move leaves the members null, which makes the next packet
// start a new batch.
void MsoOscilloscopeInstrument::FlushPendingData()
{
    std::shared_ptr<Graph::VectorRawWaveformData> analog;
    std::shared_ptr<Graph::VectorMsoDigitalMessage> digital;
    {
        std::lock_guard lock(mBatchMutex);
        analog = std::move(mPendingAnalogBatch);
        digital = std::move(mPendingDigitalBatch);
    }
    if (analog) {
        mWaveformCallbacks->InvokeCallbacks(analog);
    }
    if (digital) {
        mDigitalCallbacks->InvokeCallbacks(digital);
    }
}

// The task is disabled rather than cancelled, so it can be enabled again. If a new request does
// that while the error persists, ProcessPendingConfiguration sees HasError and disables it once
// more.
void MsoOscilloscopeInstrument::HandleError()
{
    VARNEL_LOG_WARN(Loggers::mso__scope, "Error in MsoDevice, stopping pending configuration task");
    mProcessingTask.DisableTask();
}

// The order matters: the channel hardware comes before the trigger, whose codes need the source
// channel's transform, and the Continuous window is set before the padding so that it is padded
// too.
std::tuple<OscilloscopeConfiguration, HardwareConfiguration, TriggerParameters>
MsoOscilloscopeInstrument::PreprocessConfiguration(const MsoDeviceConstants& constants,
                                                   const MsoCalibrationProfile& calibration,
                                                   OscilloscopeConfiguration configuration,
                                                   const std::optional<ConfigurationState>& previous)
{
    auto& sampling = configuration.mAnalogSamplingConfiguration;
    // The ratio must already be one that the mode supports, meaning that flooring leaves it
    // unchanged. It is rejected rather than silently adjusted.
    VARNEL_ASSERT(sampling.mDownsampleRatio == DownsampleRatioFloor(sampling.mDownsampleMode, sampling.mDownsampleRatio),
                  "Invalid downsample ratio");

    const bool allDisabled =
        std::all_of(configuration.mChannelConfigurations.begin(), configuration.mChannelConfigurations.end(),
                    [](const OscilloscopeChannelConfiguration& ch) {
                        return !ch.mAnalogSettings.mEnabled && !ch.mDigitalSettings.mEnabled;
                    });

    HardwareConfiguration hardware;
    // Keeps the loop inside the fixed-size channel arrays whatever count the device reports; a
    // negative count becomes zero.
    const auto channelCount = static_cast<std::size_t>(
        std::clamp<int64_t>(constants.mAnalogChannelCount, 0, static_cast<int64_t>(MsoConstants::MaxScopeChannels)));
    for (std::size_t i = 0; i < channelCount; ++i) {
        auto& channel = configuration.mChannelConfigurations[i];
        // Turning everything off keeps the previous front-end settings, so no channel's hardware
        // changes. On the very first configuration there is nothing to keep, and the channels fall
        // through to maximum attenuation.
        if (allDisabled && previous.has_value()) {
            hardware.mChannels[i] = previous->mHardware.mChannels[i];
            continue;
        }
        // A channel switched off while others run goes to maximum attenuation. This is written
        // into the configuration itself, so it also shows in GetLatestConfiguration.
        if (!channel.mAnalogSettings.mEnabled && !channel.mDigitalSettings.mEnabled) {
            channel.mAnalogSettings.mAfeConfig = AfeConfig_RawHardware::GetMaxAttenuatedConfiguration();
        }
        // The probe factor is passed as a gain: a 10x probe gives 0.1. The attenuation must
        // therefore not be zero.
        hardware.mChannels[i] =
            AfeConfigToHardwareConfig(channel.mAnalogSettings.mAfeConfig, constants, calibration.mAfeChannels[i],
                                      1.0 / channel.mAnalogSettings.mProbeAttenuation);
    }

    // The caller's window is ignored in this mode.
    if (configuration.mTriggerConfiguration.mMode == TriggerConfiguration::TriggerMode::Continuous) {
        sampling.mPreTriggerIndex = 0;
        sampling.mPostTriggerIndex = kContinuousPostTriggerIndex;
    }
    if (IsAnalogStatsEnabled(sampling.mDownsampleRatio)) {
        constexpr int64_t multiple = MsoConstants::SampleCountMultipleForStats;
        const int64_t total = sampling.mPostTriggerIndex - sampling.mPreTriggerIndex;
        // Rounds up to the next multiple: with a multiple of 8, 20 samples become (20 + 7) / 8 * 8
        // = 24, and 24 stay 24. Only the end of the window moves, so the trigger keeps its place
        // relative to the start.
        const int64_t padded = (total + multiple - 1) / multiple * multiple;
        sampling.mPostTriggerIndex = sampling.mPreTriggerIndex + padded;
        VARNEL_LOG_INFO(Loggers::mso__scope, "Padding total samples from {} to {}", total, padded);
    }

    const auto& trigger = configuration.mTriggerConfiguration;
    // The source indexes hardware.mChannels just below, where only channels the device has were
    // filled in.
    VARNEL_ASSERT(trigger.mChannelSource < constants.mAnalogChannelCount);
    const TriggerParameters parameters = ComputeTriggerParameters(
        constants, trigger, hardware.mChannels[trigger.mChannelSource].mAdcToVoltageTransform);
    return {std::move(configuration), hardware, parameters};
}

// Handles at most one configuration per run. The next run finds it recorded or its promise gone,
// and disables the task until another request arrives.
void MsoOscilloscopeInstrument::ProcessPendingConfiguration(Tasks::TaskHandle& handle)
{
    if (HasError() || !mInitialized.load(std::memory_order_acquire)) {
        handle.DisableTask();
        return;
    }
    const TimedScope timed("ProcessPendingConfiguration");

    std::unique_ptr<std::promise<bool>> promise;
    ConfigurationState state;
    {
        std::scoped_lock lock(mPendingMutex, mStateMutex);
        // Nothing new: the pending configuration was recorded, or it was
        // taken without being recorded (the device refused its interface).
        // Under both locks: a configuration handed in after this check
        // enables the task again.
        const bool recorded =
            !mHistory.Empty() && mHistory.Last().mConfigurationId == mPendingConfiguration.mConfigurationId;
        if (recorded || mPendingConfigurationPromise == nullptr) {
            handle.DisableTask();
            return;
        }
        // Once the promise is taken, a newer request can no longer answer this one with false. The
        // state is copied under the same locks, so the promise and the configuration match even if
        // the slot is overwritten right after.
        promise = std::move(mPendingConfigurationPromise);
        state = mPendingConfiguration;
    }

    std::shared_ptr<OscilloscopeSimulator> simulator;
    std::optional<ConfigurationState> previous;
    {
        std::lock_guard lock(mStateMutex);
        simulator = mSimulator;
        // The state enters the history before the simulator learns its id, so the id can be looked
        // up as soon as data carries it.
        if (simulator) {
            mHistory.Push(state);
            simulator->UpdateConfiguration(state.mConfiguration, state.mHardware, state.mConfigurationId,
                                           state.mCallId);
        } else {
            if (!mHistory.Empty()) {
                previous = mHistory.Last();
            }
            mConfiguring = true;
        }
    }
    if (!simulator) {
        const ConfigurationChanges changes = CompareConfigurationStates(previous, state);
        try {
            LogConfigurationState(state, mDeviceConstants);
        } catch (const std::exception& error) {
            // Only the log line is lost; the configuration is applied.
            VARNEL_LOG_WARN(Loggers::mso__scope, "Unable to log the configuration state: {}", error.what());
        }
        // Carries the error out of the lambda so that ReportError runs after the device interface
        // has been given back.
        std::optional<MsoInstrumentError> failure;
        try {
            mDevice->WithInterface([&](MsoDeviceInterface& deviceInterface) {
                // Caught here so that the device does not take it as its own
                // failure: the instrument fails instead.
                try {
                    ApplyToHardware(deviceInterface, changes, state, previous);
                } catch (const DeviceError& error) {
                    const std::string text =
                        fmt::format("Error while updating oscilloscope configuration: {}", error.message());
                    failure = MsoInstrumentError{MsoInstrumentErrorType::CommunicationFailure, text};
                    VARNEL_LOG_CRITICAL(Loggers::mso__scope, "{}", text);
                    // Data the FPGA already tags with the new id can still be
                    // matched.
                    std::lock_guard lock(mStateMutex);
                    mHistory.Push(state);
                }
            });
        } catch (const DeviceError&) {
            // The device is in its error state; it reports that into every
            // instrument itself.
        }
        if (failure) {
            ReportError(*failure);
        }
    }
    // Comes last, so that whoever waits on the future finds the history updated and any failure
    // already reported.
    promise->set_value(true);
}

} // namespace Varnel
