/*
 * Finds a voltage range for the selected channels, and optionally the frequency of one of them, by
 * a series of trial captures. AutoScaleRunner applies a trial configuration, gathers a waveform
 * for each channel enabled in it and passes the set to its kernel, which answers with another
 * trial or with done. VerticalScaleKernel narrows the voltage ranges; FullScaleKernel runs it
 * first and then lengthens the time scale on the primary channel until enough zero crossings fit.
 * Run has to come before OnWaveform, because the kernel's first state supplies the configuration
 * whose id the waveforms are matched against.
 */
#include "mso_device/instruments/autoscale/auto_scale.h"

#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "mso_device/instruments/oscilloscope_fpga_settings.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace Varnel {

namespace {

constexpr double kVerticalDurationSeconds = 0.1;
constexpr double kHorizontalDurationSeconds = 1.0;
constexpr int32_t kMaxVerticalIterations = 5;
// Each trial records this many samples after downsampling; the downsample ratio alone sets how
// much time they span.
constexpr int64_t kTrialSamples = 6400;
constexpr int64_t kTriggerTimeoutSamples = 1300000;
// Six crossings enclose five half periods, the shortest stretch a frequency is estimated from.
constexpr int64_t kMinCrossings = 6;
constexpr int64_t kMaxCrossings = 2599;
// Each ratio is 24 times the one before, so each time-scale step looks at a window 24 times as
// long.
constexpr std::array<uint32_t, 5> kHorizontalRatios = {1, 24, 576, 13824, 331776};

// The waveform's ADC codes. Samples outside its buffers, or an odd byte
// count, throw std::runtime_error.
std::vector<int16_t> ReadCodes(const Graph::RawWaveformData& waveform)
{
    // Two bytes per sample, multiplied in 64 bits so that a large sample count cannot wrap the
    // bounds check below.
    const uint64_t bytes = uint64_t{2} * waveform.GetSampleCount();
    if (waveform.mSampleBuffers.Size() < waveform.mSamplesOffset + bytes) {
        throw std::runtime_error(fmt::format("Waveform samples lie outside its buffers: {} bytes at {} of {}", bytes,
                                             waveform.mSamplesOffset, waveform.mSampleBuffers.Size()));
    }
    const SharedSpanList samples = waveform.GetSamples();
    if (samples.Size() % sizeof(int16_t) != 0) {
        throw std::runtime_error(
            fmt::format("Type to convert to must divide evenly into the target span, sizeof(T)={}, span size={}",
                        sizeof(int16_t), samples.Size()));
    }
    std::vector<int16_t> codes(samples.Size() / sizeof(int16_t));
    samples.Copy(codes.data(), 0, samples.Size());
    return codes;
}

// The reference points into the caller's state, so it must not outlive that state.
const OscilloscopeConfiguration& RunningConfiguration(const AutoScaleState& state)
{
    const auto* running = std::get_if<AutoScaleState_Running>(&state);
    VARNEL_ASSERT(running != nullptr, "an auto-scale trial is measured under a running state");
    return running->mConfiguration;
}

} // namespace

// Starts from a default configuration and takes from the user's only the coupling, the probe
// attenuation and the downsample mode used for rounding the ratio. A channel is enabled exactly
// when it has an entry in ranges, which is how the kernels drop channels between trials. The
// trigger mode is Auto, so a signal without edges can still produce a waveform.
OscilloscopeConfiguration MakeAutoScaleConfiguration(const MsoDeviceConstants& constants,
                                                     const OscilloscopeConfiguration& user,
                                                     const AutoScaleRanges& ranges, double durationSeconds)
{
    OscilloscopeConfiguration configuration;
    for (std::size_t ch = 0; ch < MsoConstants::MaxScopeChannels; ++ch) {
        AnalogChannelConfiguration& analog = configuration.mChannelConfigurations[ch].mAnalogSettings;
        const AnalogChannelConfiguration& userAnalog = user.mChannelConfigurations[ch].mAnalogSettings;
        analog.mEnabled = ranges[ch].has_value();
        analog.mCoupling = userAnalog.mCoupling;
        analog.mProbeAttenuation = userAnalog.mProbeAttenuation;
        // A channel without a range is off, but still gets a well-formed scale with its minimum
        // below its maximum.
        analog.mAfeConfig = ranges[ch] ? AfeConfig_VoltageScale{ranges[ch]->first, ranges[ch]->second}
                                       : AfeConfig_VoltageScale{-30.0, 30.0};
    }
    AnalogSamplingConfiguration& sampling = configuration.mAnalogSamplingConfiguration;
    sampling.mDownsampleMode = DownsampleMode::Drop;
    const auto samples = static_cast<int64_t>(constants.mAnalogSampleRate * durationSeconds);
    // Rounds up to the ratio that fits the duration into kTrialSamples: 6400 device samples give
    // 12799 / 6400, cut to 1, and 6401 give 12800 / 6400 = 2.
    const auto ratio =
        static_cast<uint32_t>((static_cast<double>(samples) + (kTrialSamples - 1)) / static_cast<double>(kTrialSamples));
    sampling.mDownsampleRatio = DownsampleRatioFloor(user.mAnalogSamplingConfiguration.mDownsampleMode, ratio);
    // The window begins at the trigger and holds kTrialSamples samples, with nothing recorded
    // before it.
    sampling.mPreTriggerIndex = 0;
    sampling.mPostTriggerIndex = kTrialSamples;
    sampling.mMinimumAnalogChunksPerSecond.reset();
    sampling.mOverrideDdrOverflowBehavior.reset();
    TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    trigger.mEnabled = true;
    trigger.mChannelSource = 0;
    TriggerType_Edge edge;
    edge.mEdgeType = ScopeEdgeType::Either;
    trigger.mType = edge;
    trigger.mThreshold = 0.0;
    trigger.mHysteresis = 0.1;
    trigger.mMode = TriggerConfiguration::TriggerMode::Auto;
    trigger.mRealTriggerTimeoutSamples = kTriggerTimeoutSamples;
    trigger.mAutoTriggerTimeoutSamples = kTriggerTimeoutSamples;
    trigger.mTriggerHoldoffSamples = kTriggerTimeoutSamples;
    return configuration;
}

// Returns the signal's voltages and a range with a margin on both sides, or only mClipped when an
// extreme sits on the end of the ADC scale, since the true peak is then unknown. The transform
// needs a positive scale, so that the lowest code is also the lowest voltage.
VerticalMeasurement MeasureVertical(int16_t minCode, int16_t maxCode, const LinearTransform& transform,
                                    const MsoDeviceConstants& constants)
{
    VerticalMeasurement measurement;
    if (minCode == constants.mMinAdcCode || maxCode == constants.mMaxAdcCode) {
        measurement.mClipped = true;
        return measurement;
    }
    measurement.mMinVoltage = transform.Apply(minCode);
    measurement.mMaxVoltage = transform.Apply(maxCode);
    const double full = transform.Apply(constants.mMaxAdcCode) - transform.Apply(constants.mMinAdcCode);
    // The margin is 20 % of the signal's span, but at least 1/128 of full scale so that a flat
    // signal still gets a range of some width. With a full scale of 10 V, a signal from -1 to 1 V
    // gets 0.4 V and the range -1.4 to 1.4; a constant 0 V gets 0.078125 V on each side.
    const double margin = std::max(full * 0.0078125, (measurement.mMaxVoltage - measurement.mMinVoltage) * 0.2);
    measurement.mRange = std::pair{measurement.mMinVoltage - margin, measurement.mMaxVoltage + margin};
    return measurement;
}

// Counts sign changes with hysteresis: a code must reach the threshold on one side before a return
// to zero counts, so noise around zero adds nothing. With threshold 10, the codes 12, 3, -1, -4,
// -11, 2 arm high at index 0, cross at 2, ignore -4, arm low at 4 and cross at 5, giving a count
// of 2 with mFirst 2 and mLast 5.
void ZeroCrossingCounter::Add(int16_t code)
{
    bool crossing = false;
    switch (mArmed) {
    case Armed::None:
        if (code <= -mThreshold) {
            mArmed = Armed::Low;
        } else if (code >= mThreshold) {
            mArmed = Armed::High;
        }
        break;
    case Armed::Low:
        crossing = code >= 0;
        break;
    case Armed::High:
        crossing = code <= 0;
        break;
    }
    if (crossing) {
        if (mResult.mCount == 0) {
            mResult.mFirst = mIndex;
        }
        ++mResult.mCount;
        mResult.mLast = mIndex;
        // The crossing sample does not arm the counter itself; a later sample has to reach the
        // threshold again.
        mArmed = Armed::None;
    }
    // Advances for samples that do not cross too, so mFirst and mLast are sample positions whose
    // difference is a time.
    ++mIndex;
}

// Five percent of the number of ADC codes, rounded down: codes from -2048 to 2047 would be 4096
// and give 204. The number of codes has to fit int16_t.
int32_t CrossingThreshold(const MsoDeviceConstants& constants)
{
    const auto codes = static_cast<int16_t>(constants.mMaxAdcCode - constants.mMinAdcCode + 1);
    return static_cast<int32_t>(std::trunc(codes * 0.05));
}

// Crossings lie half a period apart, so n of them span (n - 1) / 2 periods. Eleven crossings from
// sample 100 to 5100 at 1 MHz and ratio 1 are 5 periods in 5 ms, or 1000 Hz. Too few or too many
// crossings both give nullopt.
std::optional<double> FrequencyOfCrossings(const ZeroCrossings& crossings, double sampleRate, uint32_t downsampleRatio)
{
    if (crossings.mCount < kMinCrossings || crossings.mCount > kMaxCrossings) {
        return std::nullopt;
    }
    // At least kMinCrossings crossings at distinct indices mean mLast is above mFirst, so the
    // division below is never by zero.
    const double seconds = static_cast<double>(crossings.mLast - crossings.mFirst) / (sampleRate / downsampleRatio);
    return (static_cast<double>(crossings.mCount - 1) * 0.5) / seconds;
}

// ---- VerticalScaleKernel -----------------------------------------------------

VerticalScaleKernel::VerticalScaleKernel(const MsoDeviceConstants& constants, OscilloscopeConfiguration configuration,
                                         std::array<bool, MsoConstants::MaxScopeChannels> channels)
    : mConstants(constants), mConfiguration(std::move(configuration))
{
    // mError doubles as the list of channels still in play: NoError takes part in the next trial,
    // anything else is skipped.
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
        mResult.mChannels[ch].mError = channels[ch] ? AutoScaleChannelError::NoError : AutoScaleChannelError::Disabled;
    }
}

// The first trial opens the whole input range, scaled to the probe tip: an input of -5 to 5 V
// behind an attenuation of 10 becomes -50 to 50 V.
AutoScaleState VerticalScaleKernel::GetInitialState()
{
    AutoScaleRanges ranges{};
    for (std::size_t ch = 0; ch < ranges.size(); ++ch) {
        if (mResult.mChannels[ch].mError == AutoScaleChannelError::NoError) {
            const double probe = mConfiguration.mChannelConfigurations[ch].mAnalogSettings.mProbeAttenuation;
            ranges[ch] = std::pair{mConstants.mMinInputVoltage * probe, mConstants.mMaxInputVoltage * probe};
        }
    }
    return AutoScaleState_Running{
        MakeAutoScaleConfiguration(mConstants, mConfiguration, ranges, kVerticalDurationSeconds)};
}

// Measures each channel still in play and narrows its range for the next trial. A channel that
// measures well stays in play, so trials stop after kMaxVerticalIterations waveform sets, or
// sooner once clipping has removed the last channel. The result keeps the voltages of each
// channel's latest good measurement.
AutoScaleState VerticalScaleKernel::HandleWaveform(AutoScaleState /*state*/, AutoScaleWaveforms waveforms)
{
    ++mIteration;
    AutoScaleRanges ranges{};
    bool finished = true;
    for (std::size_t ch = 0; ch < ranges.size(); ++ch) {
        VerticalScaleChannelResult& channel = mResult.mChannels[ch];
        if (channel.mError != AutoScaleChannelError::NoError) {
            continue;
        }
        // The runner waits for the enabled channels, and those are the ones with NoError here.
        VARNEL_ASSERT(waveforms.at(ch).has_value(), "waveforms.at( ch ).has_value()");
        const std::vector<int16_t> codes = ReadCodes(*waveforms[ch]);
        int16_t lo = std::numeric_limits<int16_t>::max();
        int16_t hi = std::numeric_limits<int16_t>::min();
        for (const int16_t code : codes) {
            lo = std::min(lo, code);
            hi = std::max(hi, code);
        }
        const VerticalMeasurement measurement = MeasureVertical(lo, hi, waveforms[ch]->mTransform, mConstants);
        if (measurement.mClipped) {
            // Its range stays empty, which switches the channel off in the following trials; the
            // others carry on.
            channel.mError = AutoScaleChannelError::SignalOutsideRange;
            continue;
        }
        channel.mMinVoltage = measurement.mMinVoltage;
        channel.mMaxVoltage = measurement.mMaxVoltage;
        VARNEL_LOG_INFO(Loggers::main, "Found: ch={}, {} to {}", ch, channel.mMinVoltage, channel.mMaxVoltage);
        ranges[ch] = measurement.mRange;
        VARNEL_LOG_INFO(Loggers::main, "Channel range: ch-{}, range={}, {:4f} to {:4f}", ch,
                        measurement.mRange->second - channel.mMaxVoltage, measurement.mRange->first,
                        measurement.mRange->second);
        finished = false;
    }
    if (!finished && mIteration < kMaxVerticalIterations) {
        return AutoScaleState_Running{
            MakeAutoScaleConfiguration(mConstants, mConfiguration, ranges, kVerticalDurationSeconds)};
    }
    return AutoScaleState_Done{};
}

// ---- FullScaleKernel ---------------------------------------------------------

FullScaleKernel::FullScaleKernel(const MsoDeviceConstants& constants, OscilloscopeConfiguration configuration,
                                 std::array<bool, MsoConstants::MaxScopeChannels> channels, int primaryChannel)
    : mVerticalKernel(constants, configuration, channels)
    , mPrimaryChannel(primaryChannel)
    , mConstants(constants)
    , mConfiguration(std::move(configuration))
{
    // The range is asserted first because the next assertion uses the number as an index.
    VARNEL_ASSERT(primaryChannel >= 0 && primaryChannel < static_cast<int>(MsoConstants::MaxScopeChannels),
                  "primary channel outside 0 to 3");
    VARNEL_ASSERT(channels[static_cast<std::size_t>(primaryChannel)], "primary channel not selected");
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
        mResult.mChannels[ch].mError = channels[ch] ? AutoScaleChannelError::NoError : AutoScaleChannelError::Disabled;
    }
}

AutoScaleState FullScaleKernel::GetInitialState()
{
    return mVerticalKernel.GetInitialState();
}

// Works in two phases. The vertical kernel handles the waveforms until it is done, and its
// voltages are copied into this result; after that each waveform of the primary channel is one
// time-scale step. The search ends with a frequency, with too many crossings, or when the ratios
// run out, and mFrequency is set only in the first case.
AutoScaleState FullScaleKernel::HandleWaveform(AutoScaleState state, AutoScaleWaveforms waveforms)
{
    if (!mHorizontalPhase) {
        AutoScaleState next = mVerticalKernel.HandleWaveform(state, std::move(waveforms));
        if (std::holds_alternative<AutoScaleState_Running>(next)) {
            return next;
        }
        mHorizontalPhase = true;
        const VerticalScaleResult vertical = mVerticalKernel.GetResult();
        for (std::size_t ch = 0; ch < vertical.mChannels.size(); ++ch) {
            mResult.mChannels[ch] = {vertical.mChannels[ch].mError, vertical.mChannels[ch].mMinVoltage,
                                     vertical.mChannels[ch].mMaxVoltage};
        }
        // The time-scale steps need the primary channel's voltages. Errors on other channels are
        // reported in the result but do not stop the search.
        if (mResult.mChannels[static_cast<std::size_t>(mPrimaryChannel)].mError != AutoScaleChannelError::NoError) {
            return AutoScaleState_Done{};
        }
        return NextTimeScaleStep();
    }

    const auto primary = static_cast<std::size_t>(mPrimaryChannel);
    VARNEL_ASSERT(waveforms.at(primary).has_value(), "waveforms.at( mPrimaryChannel ).has_value()");
    ZeroCrossingCounter counter(CrossingThreshold(mConstants));
    for (const int16_t code : ReadCodes(*waveforms[primary])) {
        counter.Add(code);
    }
    const ZeroCrossings& crossings = counter.Result();
    VARNEL_LOG_INFO(Loggers::main, "Crossings found: {}", crossings.mCount);
    // Later steps use longer windows, which would hold still more crossings, so the search gives
    // up here.
    if (crossings.mCount > kMaxCrossings) {
        return AutoScaleState_Done{};
    }
    // Taken from the state that produced this waveform; mHorizontalStep already points at the next
    // ratio.
    const uint32_t ratio = RunningConfiguration(state).mAnalogSamplingConfiguration.mDownsampleRatio;
    if (const std::optional<double> frequency = FrequencyOfCrossings(crossings, mConstants.mAnalogSampleRate, ratio)) {
        mResult.mFrequency = frequency;
        VARNEL_LOG_INFO(Loggers::main, "Estimated frequency: {}", *frequency);
        return AutoScaleState_Done{};
    }
    // With fewer than kMinCrossings crossings a longer window may help, as long as a ratio is
    // left.
    if (mHorizontalStep >= static_cast<int32_t>(kHorizontalRatios.size())) {
        return AutoScaleState_Done{};
    }
    return NextTimeScaleStep();
}

// Expects mHorizontalStep to be a valid index: the first call comes at step 0, and later ones
// follow the check in HandleWaveform.
AutoScaleState FullScaleKernel::NextTimeScaleStep()
{
    const auto primary = static_cast<std::size_t>(mPrimaryChannel);
    const FullScaleChannelResult& channel = mResult.mChannels[primary];
    const double probe = mConfiguration.mChannelConfigurations[primary].mAnalogSettings.mProbeAttenuation;
    // The margin is 0.2 V per unit of probe attenuation, or 4 % of the span once that is larger.
    // At attenuation 1, a 2 V span gets 0.2 V and a 10 V span 0.4 V.
    const double margin = 0.2 * std::max(probe, 0.2 * (channel.mMaxVoltage - channel.mMinVoltage));
    AutoScaleRanges ranges{};
    // Equal margins centre the range on the signal's midpoint. Being the only entry, it also
    // leaves the primary as the only enabled channel, so the runner waits for no other.
    ranges[primary] = std::pair{channel.mMinVoltage - margin, channel.mMaxVoltage + margin};
    OscilloscopeConfiguration configuration =
        MakeAutoScaleConfiguration(mConstants, mConfiguration, ranges, kHorizontalDurationSeconds);
    // Replaces the ratio derived from the duration; at ratio 24 the 6400 samples span 153600
    // device samples.
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio =
        kHorizontalRatios[static_cast<std::size_t>(mHorizontalStep)];
    ++mHorizontalStep;
    return AutoScaleState_Running{std::move(configuration)};
}

// ---- AutoScaleRunner ---------------------------------------------------------

AutoScaleRunner::AutoScaleRunner(std::shared_ptr<AutoScaleKernel> kernel) : mKernel(std::move(kernel)) {}

// Wraps the instrument in a callable; the overload below does the work and needs no instrument.
void AutoScaleRunner::Run(MsoOscilloscopeInstrument& instrument)
{
    Run([&instrument](OscilloscopeConfiguration configuration, uint64_t callId) {
        return instrument.SetConfiguration(std::move(configuration), callId);
    });
}

void AutoScaleRunner::Run(const ApplyConfiguration& apply)
{
    VARNEL_LOG_INFO(Loggers::main, "Autoscale started");
    HandleState(apply, mKernel->GetInitialState());
}

bool AutoScaleRunner::OnWaveform(MsoOscilloscopeInstrument& instrument, const Graph::RawWaveformData& data)
{
    return OnWaveform(
        [&instrument](OscilloscopeConfiguration configuration, uint64_t callId) {
            return instrument.SetConfiguration(std::move(configuration), callId);
        },
        data);
}

// Returns true once auto-scaling is done, and false while it still waits for channels or has just
// begun another trial. Waveforms that arrive after the end change nothing.
bool AutoScaleRunner::OnWaveform(const ApplyConfiguration& apply, const Graph::RawWaveformData& data)
{
    if (IsDone()) {
        return true;
    }
    // Chunks of an earlier trial, or of a configuration someone else applied.
    if (data.mProducerTag != mConfigurationId || data.mConfigurationCallId != MsoConstants::AutoScaleCallId) {
        return false;
    }
    // A newer waveform of the same channel replaces the one held; at() throws for an index outside
    // the array.
    mWaveforms.at(data.mChannelIndex) = data;
    const OscilloscopeConfiguration& running = RunningConfiguration(mState);
    for (std::size_t ch = 0; ch < MsoConstants::MaxScopeChannels; ++ch) {
        if (running.mChannelConfigurations[ch].mAnalogSettings.mEnabled && !mWaveforms[ch]) {
            return false;
        }
    }
    AutoScaleState next = mKernel->HandleWaveform(mState, mWaveforms);
    // Emptied before the next trial is applied, so that trial has to collect its waveforms from
    // scratch.
    mWaveforms = {};
    HandleState(apply, std::move(next));
    return IsDone();
}

// Applies what the kernel decided. On a running state the configuration is applied before the
// state is moved into mState, because running points into the local state; on done, a default
// configuration replaces the last trial's.
void AutoScaleRunner::HandleState(const ApplyConfiguration& apply, AutoScaleState state)
{
    if (auto* running = std::get_if<AutoScaleState_Running>(&state)) {
        // The id the instrument gave this trial: a configuration applied by
        // anyone after it cannot take its place.
        mConfigurationId = apply(running->mConfiguration, MsoConstants::AutoScaleCallId);
        mState = std::move(state);
        return;
    }
    mState = AutoScaleState_Done{};
    VARNEL_LOG_INFO(Loggers::main, "Autoscale complete");
    (void)apply(OscilloscopeConfiguration{}, MsoConstants::AutoScaleCallId);  // the id of the reset is not awaited
}

} // namespace Varnel
