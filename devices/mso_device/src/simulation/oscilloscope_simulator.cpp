#include "mso_device/simulation/oscilloscope_simulator.h"

#include "mso_device/simulation/sim_signal/simulator_signal_csv_repeating.h"
#include "mso_device/simulation/simulated_digital_data.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Varnel {

namespace {
using Graph::GraphTime;

constexpr double kLongestSpanSeconds = 0.2;
// The longest free-running waveform: one simulation period. A capture keeps
// the waveform that straddles its end whole, so this is the most analog a
// capture holds past its end.
constexpr double kLongestFreeRunningWaveformSeconds = 0.1;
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
}

OscilloscopeSimulator::~OscilloscopeSimulator() = default;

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
        std::lock_guard lock(mMutex);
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
    std::lock_guard lock(mMutex);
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
    std::lock_guard lock(mMutex);
    if (mLastSimulatedTime > now) {
        return;
    }
    GraphTime begin = mLastSimulatedTime;
    if (now - begin > kLongestSpanSeconds) {
        begin = now - kLongestSpanSeconds;
    }
    mLastSimulatedTime = now;

    SimulateDigital(now, mostSecondsPerStream);
    const TriggerConfiguration& settings = mConfiguration.mTriggerConfiguration;
    if (settings.mEnabled && settings.mMode == TriggerConfiguration::TriggerMode::Continuous) {
        SimulateFreeRunning(now, mostSecondsPerStream);
        return;
    }
    if (const auto trigger = FindTrigger(begin, now)) {
        mLastTrigger = trigger;
        if (mConfiguration.mTriggerConfiguration.mMode == TriggerConfiguration::TriggerMode::OneShot) {
            mOneShotFired = true;
        }
        ProduceWaveforms(*trigger);
    }
}

std::optional<GraphTime> OscilloscopeSimulator::FreeRunningEnd()
{
    std::lock_guard lock(mMutex);
    const TriggerConfiguration& settings = mConfiguration.mTriggerConfiguration;
    if (!settings.mEnabled || settings.mMode != TriggerConfiguration::TriggerMode::Continuous) {
        return std::nullopt;
    }
    for (std::size_t k = 0; k < MsoConstants::MaxScopeChannels; ++k) {
        if (mConfiguration.mChannelConfigurations[k].mAnalogSettings.mEnabled && mSignals[k]) {
            return mFreeRunningStart;
        }
    }
    return std::nullopt;
}

void OscilloscopeSimulator::SimulateDigital(GraphTime now, double mostSeconds)
{
    const double rate = mDeviceConstants.mScopeDigitalSampleRate;
    const auto mostPerCall = static_cast<int64_t>(mostSeconds * rate);
    for (auto& [channel, stream] : mDigitalChannels) {
        const Graph::SamplingConfiguration sampling{rate, stream.mSampleZeroTime};
        const int64_t due =
            Graph::GraphIntervalToSampleInterval({stream.mSampleZeroTime, now}, sampling).mEnd -
            stream.mSamplesProduced;
        const int64_t count = std::min(due, mostPerCall);
        if (count < 1) {
            continue;
        }
        MsoDigitalMessage message;
        message.mConfigurationId = mConfigurationId;
        message.mChannel = static_cast<uint64_t>(channel);
        message.mStreamStart = stream.mSamplesProduced == 0;
        message.mStartPacketFlag = false;
        message.mSampleRate = rate;
        message.mStreamStartTime = stream.mSampleZeroTime;
        message.mDigitalData = GenerateSimulatedDigitalData(mTimeOfTimestampZero, now, sampling, count);
        auto batch = std::make_shared<Graph::VectorMsoDigitalMessage>();
        batch->mMessages.push_back(std::move(message));
        mDigitalCallback(std::move(batch));
        stream.mSamplesProduced += count;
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

void OscilloscopeSimulator::SimulateFreeRunning(GraphTime now, double mostSeconds)
{
    const double rate = EffectiveRate();
    if (!std::isfinite(rate) || !(rate > 0.0) || now < mConfigurationTime) {
        return;
    }
    // Sample k lies at the configuration time + k / rate; a waveform ends
    // where its last sample's period does, never after `now` (but for a
    // millionth of a period lost to rounding).
    const double due = std::floor((now - mConfigurationTime) * rate + 1e-6);
    int64_t remaining =
        std::min(static_cast<int64_t>(due) - mFreeRunningSamples, static_cast<int64_t>(mostSeconds * rate));
    const int64_t longest = std::clamp<int64_t>(static_cast<int64_t>(kLongestFreeRunningWaveformSeconds * rate), 1,
                                                MsoConstants::MaxSimulatedWaveformSamples);
    while (remaining > 0) {
        const int64_t count = std::min(remaining, longest);
        const uint64_t waveformId = mWaveformCounter++;
        // Each waveform starts exactly where the one before ends, as a
        // waveform collection computes that end from the earlier one's start
        // and length: a start of its own from the sample index would round
        // apart from it.
        const GraphTime start = mFreeRunningStart;
        const WaveformPlacement placement{start, 0, count, rate, mConfigurationTime, mFreeRunningSamples};
        for (std::size_t k = 0; k < MsoConstants::MaxScopeChannels; ++k) {
            if (mConfiguration.mChannelConfigurations[k].mAnalogSettings.mEnabled && mSignals[k]) {
                DeliverWaveform(k, waveformId, false, placement);
            }
        }
        mFreeRunningStart = EndOf(placement);
        mFreeRunningSamples += count;
        remaining -= count;
    }
    mLastWaveformEnd = mFreeRunningStart;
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
    const int64_t count = std::clamp<int64_t>(post - pre, 0, MsoConstants::MaxSimulatedWaveformSamples);
    const GraphTime start = trigger.mTime + static_cast<double>(pre) / rate;
    const WaveformPlacement placement{start, pre, count, rate, start, 0};
    const GraphTime stop = EndOf(placement);
    const GraphTime earlierEnd = mLastWaveformEnd;
    bool delivered = false;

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
        DeliverWaveform(k, waveformId, trigger.mReal, placement);
        delivered = true;
    }
    if (delivered) {
        mLastWaveformEnd = stop;
    }
}

void OscilloscopeSimulator::DeliverWaveform(std::size_t channel, uint64_t waveformId, bool crossing,
                                            const WaveformPlacement& placement)
{
    Graph::RawWaveformData waveform;
    waveform.mChannelIndex = static_cast<uint8_t>(channel);
    waveform.mWaveformId = waveformId;
    waveform.mWaveformChunkIndex = 0;
    waveform.mTotalChunksInWaveform = 1;
    waveform.mSampleInterval = {0, placement.mCount};
    waveform.mProducerValue = {mDeviceConstants.mMinAdcCode, mDeviceConstants.mMaxAdcCode};
    waveform.mTransform = mAdcToVoltageTransforms[channel];
    waveform.mTriggerSample = -placement.mPre;
    waveform.mTriggerSampleFraction = 0.0F;
    waveform.mTriggerFlag = crossing;
    waveform.mSamplingConfiguration = {placement.mRate, placement.mStart};
    waveform.mSamplesOffset = 0;
    waveform.mProducerTag = mConfigurationId;
    waveform.mConfigurationCallId = mConfigurationCallId;
    if (placement.mCount > 0) {
        // The waveform's span owns the signal's code buffer instead of a
        // copy of it; nobody writes to the codes once they are made.
        const std::shared_ptr<const std::vector<int16_t>> codes =
            mSignals[channel]->GenerateGridCodes(mAdcToVoltageTransforms[channel], placement.mGridOrigin,
                                                 placement.mFirstGridSample, placement.mCount, placement.mRate);
        auto* bytes = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(codes->data()));
        waveform.mSampleBuffers.PushBack(
            SharedSpan{gsl::span<uint8_t>(bytes, codes->size() * sizeof(int16_t)), codes});
    }
    auto batch = std::make_shared<Graph::VectorRawWaveformData>();
    batch->mWaveforms.push_back(std::move(waveform));
    mWaveformCallback(std::move(batch));
}

} // namespace Varnel
