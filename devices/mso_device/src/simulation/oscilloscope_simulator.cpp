#include "mso_device/simulation/oscilloscope_simulator.h"

#include "mso_device/simulation/sim_signal/simulator_signal_csv_repeating.h"
#include "mso_device/simulation/simulated_digital_data.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace Varnel {

namespace {
using Graph::GraphTime;

// The longest free-running waveform: one simulation period. A capture keeps
// the waveform that straddles its end whole, so this is the most analog a
// capture holds past its end.
constexpr double kLongestFreeRunningWaveformSeconds = 0.1;
// ... and at high rates at most this many samples a channel, so that a step
// gives way to a stop after a few milliseconds of work.
constexpr int64_t kLongestFreeRunningWaveformSamples = 500'000;
// A trigger window comes with the clock in chunks as long as free-running
// waveforms, each asked for like one: at most a simulation period and at
// most as many samples a channel.
constexpr int64_t kWindowChunkSamples = MsoConstants::SimulatedWindowChunkSamples;
static_assert(kWindowChunkSamples == kLongestFreeRunningWaveformSamples);
// The last step before a stop hands out its slices a tenth as long as a
// periodic step's (a free-running waveform, a window's chunk, a slice of the
// scope's digital streams), so that what it works on is cut close to where
// its time ends, and expects each to take a tenth of the periodic one.
constexpr int64_t kLastStepSliceDivisor = 10;
// The scope's digital streams beside a free-running waveform go out in
// pieces of at most this long, asked for between.
constexpr double kFreeRunningDigitalPieceSeconds = MsoSimulation::kSliceSeconds;
} // namespace

std::filesystem::path GetSimulatorSignalFolder()
{
    if (auto folder = Utilities::GetEnvironmentVariable("VARNEL_MSO_SIMULATOR_SIGNALS")) {
        return std::filesystem::path(*folder);
    }
    return std::filesystem::path(Utilities::GetRunningProcessPath()).parent_path() / "MsoSignals";
}

Result<std::filesystem::path, std::string> ResolveSimulatorSignalPath(const std::filesystem::path& folder,
                                                                      const std::filesystem::path& name)
{
    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(folder, error);
    if (error || !std::filesystem::is_directory(root, error)) {
        return fmt::format("the simulator signal folder {} does not exist", folder.string());
    }
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(root / name, error);
    if (error) {
        return fmt::format("the simulator signal {} cannot be resolved: {}", name.string(), error.message());
    }
    const std::filesystem::path relative = resolved.lexically_relative(root);
    if (name.empty() || relative.empty() || relative == "." || *relative.begin() == "..") {
        return fmt::format("the simulator signal {} lies outside the signal folder {}", name.string(),
                           root.string());
    }
    return resolved;
}

OscilloscopeSimulator::OscilloscopeSimulator(MsoDeviceConstants constants, GraphTime timeOfTimestampZero,
                                             WaveformCallback waveformCallback, DigitalCallback digitalCallback)
    : mWaveformCallback(std::move(waveformCallback))
    , mDigitalCallback(std::move(digitalCallback))
    , mDeviceConstants(std::move(constants))
    , mTimeOfTimestampZero(timeOfTimestampZero)
{
    mSteadyClock = [] { return std::chrono::steady_clock::now(); };
}

OscilloscopeSimulator::~OscilloscopeSimulator()
{
    // Waveforms handed out may outlive the simulator; their buffers are
    // freed when they go.
    mCodeBuffers->Close();
}

void OscilloscopeSimulator::CheckChannel(int channel)
{
    if (channel < 0 || channel >= static_cast<int>(MsoConstants::MaxScopeChannels)) {
        throw std::out_of_range(fmt::format("simulator channel {} is outside 0 to {}", channel,
                                            MsoConstants::MaxScopeChannels - 1));
    }
}

std::unique_ptr<SimulatorSignal> OscilloscopeSimulator::LoadSignal(
    const MsoDeviceConstants& constants, const OscilloscopeSimulatorChannelConfiguration& settings)
{
    if (!settings.mCsvPath.has_value()) {
        return nullptr;
    }
    auto path = ResolveSimulatorSignalPath(GetSimulatorSignalFolder(), *settings.mCsvPath);
    if (!path.HasValue()) {
        throw std::runtime_error(path.Error());
    }
    auto signal = std::make_unique<SimulatorSignalCsvRepeating>(constants);
    if (!signal->LoadFile(path.Value())) {
        throw std::runtime_error("failed to load init csv");
    }
    return signal;
}

void OscilloscopeSimulator::SetChannelSimulatorConfiguration(int channel,
                                                             OscilloscopeSimulatorChannelConfiguration settings)
{
    CheckChannel(channel);
    SetChannelSignal(channel, LoadSignal(mDeviceConstants, settings));
}

void OscilloscopeSimulator::SetChannelSignal(int channel, std::unique_ptr<SimulatorSignal> signal)
{
    CheckChannel(channel);
    {
        const auto lock = mMutex.Lock();
        std::swap(mSignals[static_cast<std::size_t>(channel)], signal);
    }
    // The old signal is released here, outside the lock.
}

void OscilloscopeSimulator::UpdateConfiguration(const OscilloscopeConfiguration& configuration,
                                                const HardwareConfiguration& hardware, uint32_t configurationId,
                                                uint64_t callId)
{
    UpdateConfiguration(configuration, hardware, configurationId, callId, GraphTime::Now());
}

void OscilloscopeSimulator::UpdateConfiguration(const OscilloscopeConfiguration& configuration,
                                                const HardwareConfiguration& hardware, uint32_t configurationId,
                                                uint64_t callId, GraphTime now)
{
    const auto lock = mMutex.Lock();
    if (mLastSimulatedTime == GraphTime{}) {
        mLastSimulatedTime = now;
    }
    const OscilloscopeConfiguration previous = std::exchange(mConfiguration, configuration);
    mConfigurationCallId = callId;
    mConfigurationTime = now;
    mConfigurationId = configurationId;
    // Every applied configuration re-arms its trigger, whether its settings
    // changed or not. Comparing them in Simulate would miss the reset to the
    // default configuration between two captures when the next capture's
    // configuration follows it before the next step: that capture, with the
    // same settings as the one before, would inherit a fired one-shot.
    mLastTrigger.reset();
    mOneShotFired = false;
    // A free-running acquisition starts at the configuration.
    mFreeRunningSamples = 0;
    mFreeRunningStart = now;
    mLagLogged = false;
    mPaused = false;
    // What a slice takes is measured anew in every capture.
    mSliceTook.reset();
    mPendingWindows.clear();
    // A configuration without analog channels (the default one between
    // captures) keeps no buffers.
    const bool analog = std::any_of(configuration.mChannelConfigurations.begin(),
                                    configuration.mChannelConfigurations.end(),
                                    [](const auto& channel) { return channel.mAnalogSettings.mEnabled; });
    if (analog) {
        mCodeBuffers->Open();
    } else {
        mCodeBuffers->Close();
    }

    for (std::size_t i = 0; i < MsoConstants::MaxScopeChannels; ++i) {
        const int channel = static_cast<int>(i);
        const auto& next = configuration.mChannelConfigurations[i];
        if (next.mDigitalSettings.mEnabled) {
            const auto& before = previous.mChannelConfigurations[i].mAnalogSettings;
            const bool running = mDigitalChannels.contains(channel);
            const bool frontEndChanged = before.mCoupling != next.mAnalogSettings.mCoupling ||
                                         !(before.mAfeConfig == next.mAnalogSettings.mAfeConfig);
            if (!running || frontEndChanged) {
                mDigitalChannels[channel] = SimulatedDigitalChannel{now, 0};
                VARNEL_LOG_INFO(LoggerHandle{}, "starting digital channel with sample zero time {}", now);
            }
        } else {
            mDigitalChannels.erase(channel);
        }
        mAdcToVoltageTransforms[i] = hardware.mChannels[i].mAdcToVoltageTransform;
    }
    // A new configuration starts a new acquisition: the overlap check keeps
    // apart the waveforms of one configuration only. Kept across
    // configurations, the end of a long waveform at a low rate (5,000,000
    // samples at 12.5 kHz end 400 s after its trigger) would drop every
    // waveform of the captures after it.
    mLastWaveformEnd = GraphTime{};
}

void OscilloscopeSimulator::Simulate()
{
    Simulate(GraphTime::Now());
}

void OscilloscopeSimulator::Simulate(GraphTime now)
{
    Simulate(now, MsoSimulation::kLongestCatchUpSeconds);
}

void OscilloscopeSimulator::Simulate(GraphTime now, double mostSecondsPerStream)
{
    const auto lock = mMutex.LockForStep();
    // The clock goes on while the step works: a step that hands out
    // everything due when it began still ends behind by what it took, and
    // one that takes seconds is behind before it ends. Looked at before
    // every slice and at the end.
    const auto began = mSteadyClock();
    const auto lookAtLag = [&] { LogLag(now + std::chrono::duration<double>(mSteadyClock() - began).count()); };
    Step(now, mostSecondsPerStream, [&] {
        lookAtLag();
        return mMutex.ShouldYield();
    });
    lookAtLag();
}

std::unique_lock<std::mutex> OscilloscopeSimulator::Hold()
{
    return mMutex.Lock();
}

std::optional<GraphTime> OscilloscopeSimulator::SimulateLastStep(GraphTime until, MsoSimulation::SteadyDuration budget,
                                                                 const std::unique_lock<std::mutex>& held)
{
    VARNEL_ASSERT(mMutex.Owns(held), "The last step runs under the simulator's hold");
    mStepIsLast = true;
    std::optional<MsoSimulation::SteadyDuration> expected;
    if (mSliceTook) {
        expected = *mSliceTook / kLastStepSliceDivisor;
    }
    Step(until, MsoSimulation::kLongestLastStepSeconds, MsoSimulation::LastStepDeadline(mSteadyClock, budget, expected));
    mStepIsLast = false;
    // What the simulation would make from now on reaches no capture; the
    // capture's waveforms free their buffers when they go.
    mPaused = true;
    mCodeBuffers->Close();
    const std::optional<GraphTime> end = StreamsEnd(false);
    if (end && until - *end > MsoSimulation::kLastStepLagLogSeconds) {
        VARNEL_LOG_WARN(Loggers::device,
                        "The simulated oscilloscope's last step before a stop ended behind the clock by {:.3f} s: "
                        "the capture ends there",
                        until - *end);
    }
    return end;
}

std::optional<GraphTime> OscilloscopeSimulator::StreamsBegin(const std::unique_lock<std::mutex>& held) const
{
    VARNEL_ASSERT(mMutex.Owns(held), "The streams' begin is read under the simulator's hold");
    std::optional<GraphTime> begin;
    if (FreeRunningEndLocked()) {
        begin = mConfigurationTime;
    }
    for (const auto& [channel, stream] : mDigitalChannels) {
        if (!begin || *begin < stream.mSampleZeroTime) {
            begin = stream.mSampleZeroTime;
        }
    }
    return begin;
}

void OscilloscopeSimulator::SetSteadyClock(MsoSimulation::SteadyClock clock)
{
    const auto lock = mMutex.Lock();
    mSteadyClock = std::move(clock);
}

void OscilloscopeSimulator::Step(GraphTime now, double mostSeconds, const std::function<bool()>& done)
{
    if (mPaused) {
        return;
    }
    // A window that lags catches up as much a step as every other stream.
    mWindowSamplesLeft = std::nullopt;
    mStepMostSeconds = mostSeconds;
    if (mLastSimulatedTime > now) {
        // Time went back: nothing new. Only the last step before a stop
        // hands out what an earlier step left behind up to `now` (a step
        // that gave way, or a backlog), each stream from its own count.
        if (mStepIsLast && CatchUpWindow(now, done) && SimulateStreams(now, mostSeconds, done) &&
            !IsFreeRunning()) {
            (void)ContinueWindow(now, done);  // the last step: nothing follows
        }
        return;
    }
    // The whole span since the step before is searched, however long it is
    // (a machine too slow for the simulation's period spaces its steps
    // seconds apart), so the trigger is the first that qualifies after the
    // scope was armed, whatever the steps' spacing.
    const GraphTime begin = mLastSimulatedTime;
    mLastSimulatedTime = now;

    // The span is searched for a trigger before anything is handed out, so
    // that a step that gives way still places the trigger of its span. A
    // window still coming with the clock does not hold the search up: a
    // trigger inside it is dropped as an overlap, a later one's window
    // follows it.
    if (!IsFreeRunning()) {
        if (const auto trigger = FindTrigger(begin, now)) {
            mLastTrigger = trigger;
            if (mConfiguration.mTriggerConfiguration.mMode == TriggerConfiguration::TriggerMode::OneShot) {
                mOneShotFired = true;
            }
            ProduceWaveforms(*trigger);
        }
    }
    if (mStepIsLast && !CatchUpWindow(now, done)) {
        return;
    }
    if (!SimulateStreams(now, mostSeconds, done) || IsFreeRunning()) {
        return;
    }
    (void)ContinueWindow(now, done);
}

bool OscilloscopeSimulator::CatchUpWindow(GraphTime until, const std::function<bool()>& done)
{
    if (mPendingWindows.empty() || IsFreeRunning()) {
        return true;
    }
    // The window first reaches as far as the digital streams have, so that
    // a stop whose time ends before every stream reached it ends them all as
    // far on as it can. It gets there in the slices of its whole way to
    // `until`, spending no more of its chunks than that part's share: the
    // rest of the way still has chunks left.
    std::optional<GraphTime> digital = DigitalStreamsEnd();
    if (!digital || until < *digital) {
        digital = until;
    }
    return ContinueWindow(*digital, done, until);
}

bool OscilloscopeSimulator::IsFreeRunning() const
{
    const TriggerConfiguration& settings = mConfiguration.mTriggerConfiguration;
    return settings.mEnabled && settings.mMode == TriggerConfiguration::TriggerMode::Continuous;
}

std::optional<GraphTime> OscilloscopeSimulator::FreeRunningEndLocked() const
{
    if (!IsFreeRunning()) {
        return std::nullopt;
    }
    for (std::size_t k = 0; k < MsoConstants::MaxScopeChannels; ++k) {
        if (mConfiguration.mChannelConfigurations[k].mAnalogSettings.mEnabled && mSignals[k]) {
            return mFreeRunningStart;
        }
    }
    return std::nullopt;
}

std::optional<GraphTime> OscilloscopeSimulator::DigitalStreamsEnd() const
{
    std::optional<GraphTime> end;
    const double rate = mDeviceConstants.mScopeDigitalSampleRate;
    for (const auto& [channel, stream] : mDigitalChannels) {
        const GraphTime reached = stream.mSampleZeroTime + static_cast<double>(stream.mSamplesProduced) / rate;
        if (!end || reached < *end) {
            end = reached;
        }
    }
    return end;
}

std::optional<GraphTime> OscilloscopeSimulator::StreamsEnd(bool fromTrigger) const
{
    std::optional<GraphTime> end = FreeRunningEndLocked();
    // A trigger window still being handed out is a stream too, as far as its
    // chunks have reached (with `fromTrigger` no earlier than its trigger).
    if (!mPendingWindows.empty() && !IsFreeRunning()) {
        const WaveformPlacement& placement = mPendingWindows.front().mPlacement;
        WaveformPlacement reached = placement;
        reached.mCount = mPendingWindows.front().mNextSample;
        end = EndOf(reached);
        if (fromTrigger && reached.mCount < -placement.mPre) {
            reached.mCount = -placement.mPre;
            end = EndOf(reached);
        }
    }
    const std::optional<GraphTime> digital = DigitalStreamsEnd();
    if (digital && (!end || *digital < *end)) {
        end = digital;
    }
    return end;
}

void OscilloscopeSimulator::LogLag(GraphTime clock)
{
    // After a stop's last step the streams stand still on purpose.
    if (mLagLogged || mPaused) {
        return;
    }
    // A window's pre-trigger samples were sampled before its trigger was
    // found: they are not behind the clock.
    const std::optional<GraphTime> end = StreamsEnd(true);
    if (!end || !(clock - *end > MsoSimulation::kLagLogSeconds)) {
        return;
    }
    mLagLogged = true;
    VARNEL_LOG_WARN(Loggers::device,
                    "The simulated oscilloscope is behind the clock by {:.3f} s: this machine does not produce its "
                    "samples in real time, and a capture stopped now ends where the simulation is",
                    clock - *end);
}

bool OscilloscopeSimulator::SimulateStreams(GraphTime now, double mostSeconds, const std::function<bool()>& done)
{
    const DigitalGoals goals = DigitalGoalsAt(now, mostSeconds);
    std::optional<GraphTime> upTo;
    if (IsFreeRunning()) {
        if (!SimulateFreeRunning(now, mostSeconds, goals, done)) {
            return false;
        }
        // Digital streams go with the waveforms, no further than they.
        upTo = FreeRunningEndLocked();
    }
    return SimulateDigitalSlices(goals, upTo, done);
}

OscilloscopeSimulator::DigitalGoals OscilloscopeSimulator::DigitalGoalsAt(GraphTime now, double mostSeconds) const
{
    const double rate = mDeviceConstants.mScopeDigitalSampleRate;
    const auto mostPerCall = static_cast<int64_t>(mostSeconds * rate);
    DigitalGoals goals;
    for (const auto& [channel, stream] : mDigitalChannels) {
        const int64_t due = DigitalSampleAt(stream, now) - stream.mSamplesProduced;
        goals.emplace_back(channel, stream.mSamplesProduced + std::clamp<int64_t>(due, 0, mostPerCall));
    }
    return goals;
}

int64_t OscilloscopeSimulator::DigitalSampleAt(const SimulatedDigitalChannel& stream, GraphTime time) const
{
    const Graph::SamplingConfiguration sampling{mDeviceConstants.mScopeDigitalSampleRate, stream.mSampleZeroTime};
    return Graph::GraphIntervalToSampleInterval({stream.mSampleZeroTime, time}, sampling).mEnd;
}

int64_t OscilloscopeSimulator::DigitalSliceCount(const SimulatedDigitalChannel& stream, int64_t goal,
                                                 std::optional<GraphTime> upTo, int64_t most) const
{
    const int64_t end = upTo ? std::min(goal, DigitalSampleAt(stream, *upTo)) : goal;
    return std::min(end - stream.mSamplesProduced, most);
}

int64_t OscilloscopeSimulator::DigitalSamplesLeft(const DigitalGoals& goals, std::optional<GraphTime> upTo,
                                                  int64_t most, bool& whole) const
{
    int64_t left = 0;
    whole = true;
    for (const auto& [channel, goal] : goals) {
        auto it = mDigitalChannels.find(channel);
        if (it == mDigitalChannels.end()) {
            continue;
        }
        const int64_t count = DigitalSliceCount(it->second, goal, upTo, most);
        if (count > 0) {
            left += count;
            whole = whole && count == most;
        }
    }
    return left;
}

bool OscilloscopeSimulator::SimulateDigitalSlices(const DigitalGoals& goals, std::optional<GraphTime> upTo,
                                                  const std::function<bool()>& done)
{
    const double rate = mDeviceConstants.mScopeDigitalSampleRate;
    const double seconds = MsoSimulation::kScopeDigitalSliceSeconds / (mStepIsLast ? kLastStepSliceDivisor : 1);
    const int64_t slice = std::max<int64_t>(1, std::llround(seconds * rate));
    bool whole = false;
    while (DigitalSamplesLeft(goals, upTo, slice, whole) > 0) {
        if (done()) {
            return false;
        }
        // A periodic step times its whole slices for the last step.
        const bool timed = !mStepIsLast && whole;
        const auto began = timed ? mSteadyClock() : std::chrono::steady_clock::time_point{};
        HandOutDigital(goals, upTo, slice);
        if (timed) {
            mSliceTook = mSteadyClock() - began;
        }
    }
    return true;
}

void OscilloscopeSimulator::HandOutDigital(const DigitalGoals& goals, std::optional<GraphTime> upTo, int64_t most)
{
    const double rate = mDeviceConstants.mScopeDigitalSampleRate;
    std::shared_ptr<Graph::VectorMsoDigitalMessage> batch;
    for (const auto& [channel, goal] : goals) {
        auto it = mDigitalChannels.find(channel);
        if (it == mDigitalChannels.end()) {
            continue;
        }
        SimulatedDigitalChannel& stream = it->second;
        const int64_t count = DigitalSliceCount(stream, goal, upTo, most);
        if (count < 1) {
            continue;
        }
        const Graph::SamplingConfiguration sampling{rate, stream.mSampleZeroTime};
        MsoDigitalMessage message;
        message.mConfigurationId = mConfigurationId;
        message.mChannel = static_cast<uint64_t>(channel);
        message.mStreamStart = stream.mSamplesProduced == 0;
        message.mStartPacketFlag = false;
        message.mSampleRate = rate;
        message.mStreamStartTime = stream.mSampleZeroTime;
        // The samples that follow the stream's last ones, phased from the
        // device's time of timestamp zero, also when the step hands out less
        // than is due.
        const GraphTime last = stream.mSampleZeroTime + static_cast<double>(stream.mSamplesProduced + count) / rate;
        message.mDigitalData = GenerateSimulatedDigitalData(mTimeOfTimestampZero, last, sampling, count);
        if (!batch) {
            batch = std::make_shared<Graph::VectorMsoDigitalMessage>();
        }
        batch->mMessages.push_back(std::move(message));
        stream.mSamplesProduced += count;
    }
    // One batch: a capture that stops takes every channel's samples or none.
    if (batch) {
        mDigitalCallback(std::move(batch));
    }
}

std::optional<OscilloscopeSimulator::PlacedTrigger> OscilloscopeSimulator::FindTrigger(GraphTime begin,
                                                                                       GraphTime end)
{
    const double rate = mDeviceConstants.mAnalogSampleRate;
    const TriggerConfiguration& trigger = mConfiguration.mTriggerConfiguration;
    for (std::size_t j = 0; j < MsoConstants::MaxScopeChannels; ++j) {
        const auto& analog = mConfiguration.mChannelConfigurations[j].mAnalogSettings;
        if (!analog.mEnabled || !mSignals[j]) {
            continue;
        }
        const bool oneShotDone =
            trigger.mMode == TriggerConfiguration::TriggerMode::OneShot && mOneShotFired;
        if (!trigger.mEnabled || j != trigger.mChannelSource || oneShotDone) {
            continue;
        }

        // The scope is armed when its configuration is applied, and a
        // trigger's window reaches back its pre-trigger samples: a trigger
        // comes no earlier than once those are sampled, so that no sample of
        // its window precedes the configuration.
        GraphTime armed = mConfigurationTime;
        const int64_t pre = mConfiguration.mAnalogSamplingConfiguration.mPreTriggerIndex;
        if (const double effective = EffectiveRate(); pre < 0 && std::isfinite(effective) && effective > 0.0) {
            armed += -static_cast<double>(pre) / effective;
        }
        GraphTime searchBegin = begin < armed ? armed : begin;
        if (searchBegin >= end) {
            return std::nullopt;
        }
        if (mLastTrigger) {
            const GraphTime holdoffEnd =
                mLastTrigger->mTime + static_cast<double>(trigger.mTriggerHoldoffSamples) / rate;
            if (holdoffEnd >= end) {
                return std::nullopt;
            }
            if (holdoffEnd > searchBegin) {
                searchBegin = holdoffEnd;
            }
        }

        std::optional<GraphTime> candidate;
        if (trigger.mMode == TriggerConfiguration::TriggerMode::Auto) {
            const GraphTime base = mLastTrigger ? mLastTrigger->mTime : mConfigurationTime;
            const int64_t timeout = (!mLastTrigger || mLastTrigger->mReal) ? trigger.mRealTriggerTimeoutSamples
                                                                            : trigger.mAutoTriggerTimeoutSamples;
            const GraphTime time = base + static_cast<double>(timeout) / rate;
            if (!(time > end)) {
                candidate = time < searchBegin ? searchBegin : time;
            }
        }

        const auto found = mSignals[j]->FindTrigger(trigger, analog, {searchBegin, end}, mTriggerState);
        if (found) {
            return PlacedTrigger{true, *found};
        }
        if (candidate) {
            return PlacedTrigger{false, *candidate};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

double OscilloscopeSimulator::EffectiveRate() const
{
    return mDeviceConstants.mAnalogSampleRate /
           static_cast<double>(mConfiguration.mAnalogSamplingConfiguration.mDownsampleRatio);
}

bool OscilloscopeSimulator::SimulateFreeRunning(GraphTime now, double mostSeconds, const DigitalGoals& digitalGoals,
                                                const std::function<bool()>& done)
{
    const double rate = EffectiveRate();
    if (!std::isfinite(rate) || !(rate > 0.0) || now < mConfigurationTime) {
        return true;
    }
    // Without an analog channel the acquisition runs on unseen.
    const bool analog = FreeRunningEndLocked().has_value();
    // Sample k lies at the configuration time + k / rate; a waveform ends
    // where its last sample's period does, never after `now` (but for a
    // millionth of a period lost to rounding).
    const double due = std::floor((now - mConfigurationTime) * rate + 1e-6);
    int64_t remaining =
        std::min(static_cast<int64_t>(due) - mFreeRunningSamples, static_cast<int64_t>(mostSeconds * rate));
    const int64_t divisor = mStepIsLast ? kLastStepSliceDivisor : 1;
    const int64_t longest =
        std::clamp<int64_t>(static_cast<int64_t>(kLongestFreeRunningWaveformSeconds * rate) / divisor, 1,
                            kLongestFreeRunningWaveformSamples / divisor);
    const int64_t digitalPiece = std::max<int64_t>(
        1, std::llround(kFreeRunningDigitalPieceSeconds * mDeviceConstants.mScopeDigitalSampleRate));
    while (remaining > 0) {
        if (analog && done()) {
            return false;
        }
        const int64_t count = std::min(remaining, longest);
        // A periodic step times its whole waveforms for the last step.
        const bool timed = analog && !mStepIsLast && count == longest;
        const auto began = timed ? mSteadyClock() : std::chrono::steady_clock::time_point{};
        const uint64_t waveformId = mWaveformCounter++;
        // Each waveform starts exactly where the one before ends, as a
        // waveform collection computes that end from the earlier one's start
        // and length: a start of its own from the sample index would round
        // apart from it.
        const GraphTime start = mFreeRunningStart;
        const WaveformPlacement placement{start, 0, count, rate, mConfigurationTime, mFreeRunningSamples};
        // The digital streams up to the waveform's end come with it, in the
        // same slice: a stop between two slices finds every stream at one
        // time. They go out in pieces, asked for between: a stop in the
        // middle ends every stream where the waveform before ended.
        if (analog) {
            bool whole = false;
            for (bool first = true; DigitalSamplesLeft(digitalGoals, EndOf(placement), digitalPiece, whole) > 0;
                 first = false) {
                if (!first && done()) {
                    return false;
                }
                HandOutDigital(digitalGoals, EndOf(placement), digitalPiece);
            }
        }
        auto batch = std::make_shared<Graph::VectorRawWaveformData>();
        for (std::size_t k = 0; k < MsoConstants::MaxScopeChannels; ++k) {
            if (mConfiguration.mChannelConfigurations[k].mAnalogSettings.mEnabled && mSignals[k]) {
                AddWaveformChunk(*batch, k, waveformId, false, placement, ChunkPlacement{0, 1, 0, count});
            }
        }
        if (!batch->mWaveforms.empty()) {
            mWaveformCallback(std::move(batch));
        }
        if (timed) {
            mSliceTook = mSteadyClock() - began;
        }
        mFreeRunningStart = EndOf(placement);
        mFreeRunningSamples += count;
        remaining -= count;
        mLastWaveformEnd = mFreeRunningStart;
    }
    return true;
}

GraphTime OscilloscopeSimulator::EndOf(const WaveformPlacement& placement)
{
    Graph::RawWaveformData waveform;
    waveform.mSampleInterval = {0, placement.mCount};
    waveform.mSamplingConfiguration = {placement.mRate, placement.mStart};
    return waveform.GetGraphInterval().mEnd;
}

void OscilloscopeSimulator::ProduceWaveforms(const PlacedTrigger& trigger)
{
    const uint64_t waveformId = mWaveformCounter++;
    const auto& sampling = mConfiguration.mAnalogSamplingConfiguration;
    const double rate = EffectiveRate();
    const int64_t pre = sampling.mPreTriggerIndex;
    const int64_t post = sampling.mPostTriggerIndex;
    // A window with post below pre has no samples.
    const int64_t count = std::max<int64_t>(post - pre, 0);
    const GraphTime start = trigger.mTime + static_cast<double>(pre) / rate;
    const WaveformPlacement placement{start, pre, count, rate, start, 0};
    const GraphTime stop = EndOf(placement);
    const GraphTime earlierEnd = mLastWaveformEnd;

    std::vector<std::size_t> channels;
    for (std::size_t k = 0; k < MsoConstants::MaxScopeChannels; ++k) {
        if (!mConfiguration.mChannelConfigurations[k].mAnalogSettings.mEnabled || !mSignals[k]) {
            continue;
        }
        if (start < earlierEnd) {
            VARNEL_LOG_DEBUG(Loggers::device,
                             "scope simulation for channel {} has produced a new simulation of range {} to {}, "
                             "which overlaps with previously simulated data ending at {}",
                             k, start, stop, earlierEnd);
            continue;
        }
        channels.push_back(k);
    }
    if (channels.empty()) {
        return;
    }
    // A window comes as chunks as long as free-running waveforms, so that no
    // buffer grows past their length, a step gives way between two, and the
    // window follows the clock as closely as they do.
    const double period = kLongestFreeRunningWaveformSeconds * rate;
    const int64_t most = std::isfinite(period) && period < static_cast<double>(kWindowChunkSamples)
                             ? std::max<int64_t>(static_cast<int64_t>(period), 1)
                             : kWindowChunkSamples;
    const auto chunks = static_cast<uint32_t>(std::max<int64_t>(1, (count + most - 1) / most));
    mPendingWindows.push_back(
        PendingWindow{placement, waveformId, trigger.mReal, std::move(channels), most, 0, chunks, 0});
    mLastWaveformEnd = stop;
}

bool OscilloscopeSimulator::ContinueWindow(GraphTime until, const std::function<bool()>& done,
                                           std::optional<GraphTime> stepEnd)
{
    // A last step that cut the window's last chunk short keeps the window,
    // as far as it reached, with no chunk left to come.
    while (!mPendingWindows.empty() && mPendingWindows.front().mNextChunk < mPendingWindows.front().mTotalChunks) {
        PendingWindow& window = mPendingWindows.front();
        // A step hands out at most its seconds of samples of a window that
        // lags, as of every other stream (counted at the rate of the first
        // window it works on).
        if (!mWindowSamplesLeft) {
            mWindowSamplesLeft =
                std::max<int64_t>(static_cast<int64_t>(mStepMostSeconds * window.mPlacement.mRate), 1);
        }
        if (*mWindowSamplesLeft <= 0) {
            return true;
        }
        const int64_t count = window.mPlacement.mCount;
        // Every chunk ends where a whole one would; one the last step cut
        // short is followed by none.
        int64_t end = std::min(count, int64_t{window.mNextChunk + 1} * window.mChunkSamples);
        if (mStepIsLast) {
            // The samples up to the one whose period holds `time`.
            const auto reachAt = [&](GraphTime time) {
                const double due = std::ceil((time - window.mPlacement.mStart) * window.mPlacement.mRate - 1e-6);
                return due < 0.0 ? int64_t{0} : static_cast<int64_t>(std::min(due, static_cast<double>(count)));
            };
            // On until the window reaches `until`; its slices are cut for
            // the way to the step's end and end there at the latest, so a
            // part of the way handed out first leaves chunks for the rest.
            if (reachAt(until) <= window.mNextSample) {
                return true;
            }
            const int64_t last = reachAt(stepEnd.value_or(until));
            // A tenth of a chunk, or more where the chunks left would not
            // reach the step's end so.
            const int64_t left = window.mTotalChunks - window.mNextChunk;
            const int64_t share = (last - window.mNextSample + left - 1) / left;
            end = std::min({end, last,
                            window.mNextSample +
                                std::max({window.mChunkSamples / kLastStepSliceDivisor, share, int64_t{1}})});
        } else {
            // A chunk comes once its last sample's period has ended at
            // `until` (but for a millionth of a period lost to rounding),
            // as a free-running waveform does: the window keeps the clock.
            const double due = std::floor((until - window.mPlacement.mStart) * window.mPlacement.mRate + 1e-6);
            if (due < static_cast<double>(end)) {
                return true;
            }
        }
        // A last step hands out the first chunk of a window that has none
        // out yet whatever its time, so that its analog channels hold data.
        if (!(mStepIsLast && window.mNextSample == 0) && done()) {
            return false;
        }
        const bool timed = !mStepIsLast && end - window.mNextSample == window.mChunkSamples;
        const auto began = timed ? mSteadyClock() : std::chrono::steady_clock::time_point{};
        const ChunkPlacement chunk{window.mNextChunk, window.mTotalChunks, window.mNextSample, end};
        // Each chunk reaches every channel at once.
        auto batch = std::make_shared<Graph::VectorRawWaveformData>();
        for (const std::size_t k : window.mChannels) {
            AddWaveformChunk(*batch, k, window.mWaveformId, window.mCrossing, window.mPlacement, chunk);
        }
        *mWindowSamplesLeft -= end - window.mNextSample;
        window.mNextSample = end;
        if (++window.mNextChunk == window.mTotalChunks && end == count) {
            mPendingWindows.pop_front();
        }
        mWaveformCallback(std::move(batch));
        if (timed) {
            mSliceTook = mSteadyClock() - began;
        }
    }
    return true;
}

void OscilloscopeSimulator::AddWaveformChunk(Graph::VectorRawWaveformData& batch, std::size_t channel,
                                             uint64_t waveformId, bool crossing, const WaveformPlacement& placement,
                                             const ChunkPlacement& chunk)
{
    Graph::RawWaveformData waveform;
    waveform.mChannelIndex = static_cast<uint8_t>(channel);
    waveform.mWaveformId = waveformId;
    waveform.mWaveformChunkIndex = chunk.mChunkIndex;
    waveform.mTotalChunksInWaveform = chunk.mTotalChunks;
    waveform.mSampleInterval = {chunk.mBegin, chunk.mEnd};
    waveform.mProducerValue = {mDeviceConstants.mMinAdcCode, mDeviceConstants.mMaxAdcCode};
    waveform.mTransform = mAdcToVoltageTransforms[channel];
    waveform.mTriggerSample = -placement.mPre;
    waveform.mTriggerSampleFraction = 0.0F;
    waveform.mTriggerFlag = crossing;
    waveform.mSamplingConfiguration = {placement.mRate, placement.mStart};
    waveform.mSamplesOffset = 0;
    waveform.mProducerTag = mConfigurationId;
    waveform.mConfigurationCallId = mConfigurationCallId;
    if (chunk.mEnd > chunk.mBegin) {
        // The waveform's span owns the signal's code buffer instead of a
        // copy of it; nobody writes to the codes once they are made.
        const std::shared_ptr<const std::vector<int16_t>> codes = mSignals[channel]->GenerateGridCodes(
            mAdcToVoltageTransforms[channel], placement.mGridOrigin, placement.mFirstGridSample + chunk.mBegin,
            chunk.mEnd - chunk.mBegin, placement.mRate, mCodeBuffers.get());
        auto* bytes = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(codes->data()));
        waveform.mSampleBuffers.PushBack(
            SharedSpan{gsl::span<uint8_t>(bytes, codes->size() * sizeof(int16_t)), codes});
    }
    batch.mWaveforms.push_back(std::move(waveform));
}

} // namespace Varnel
