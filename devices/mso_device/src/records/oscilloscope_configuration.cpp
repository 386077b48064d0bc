/*
 * Turns oscilloscope settings into readable trigger text and into serialized fields. The
 * TriggerText overloads each format one trigger or condition type, and the two that take a variant
 * dispatch to them. The Serialize specializations nest the same way the records do: the top-level
 * configuration serializes its channels, sampling, trigger and options, each through its own
 * specialization. Variant alternatives also carry an id, which tells them apart in the data.
 */
#include "mso_device/records/oscilloscope_configuration.h"

#include "board/json_fields.h"

namespace Varnel {

std::string TriggerText(const PulseTriggerCondition_Min& condition)
{
    return fmt::format("PulseTriggerCondition_Min(min_samples={})", condition.mMinPulseWidthSamples);
}

std::string TriggerText(const PulseTriggerCondition_Max& condition)
{
    return fmt::format("PulseTriggerCondition_Max(max_samples={})", condition.mMaxPulseWidthSamples);
}

std::string TriggerText(const PulseTriggerCondition_MinMax& condition)
{
    return fmt::format("PulseTriggerCondition_MinMax(min_samples={}, max_samples={})",
                       condition.mMinPulseWidthSamples, condition.mMaxPulseWidthSamples);
}

std::string TriggerText(const PulseTriggerCondition_MinHold& condition)
{
    // Prints the same min_samples label as PulseTriggerCondition_Min, so the type name in front is
    // what tells a hold from a pulse width.
    return fmt::format("PulseTriggerCondition_MinHold(min_samples={})", condition.mMinHoldSamples);
}

std::string TriggerText(const PulseTriggerCondition& condition)
{
    // The overload is chosen at compile time for each alternative. A new alternative needs its own
    // TriggerText: without one it could convert back to the variant and call this function again
    // without end.
    return std::visit([](const auto& alternative) { return TriggerText(alternative); }, condition);
}

std::string TriggerText(const TriggerType_Edge& type)
{
    return fmt::format("TriggerType_Edge(type={})", type.mEdgeType);
}

std::string TriggerText(const TriggerType_Pulse& type)
{
    // The condition's text is nested inside: a minimum of 5 samples ends in
    // "pulse=PulseTriggerCondition_Min(min_samples=5))".
    return fmt::format("TriggerType_Pulse(type={}, pulse={})", type.mPulseType, TriggerText(type.mCondition));
}

std::string TriggerText(const TriggerType& type)
{
    return std::visit([](const auto& alternative) { return TriggerText(alternative); }, type);
}

template <>
void Serialize<OscilloscopeOptions>(OscilloscopeOptions& target, SerializeData& data)
{
    SerializeField(target.mEnableFpgaTriangleTestPattern, "/enableFpgaTriangleTestPattern", data);
}

template <>
void Serialize<AnalogChannelConfiguration>(AnalogChannelConfiguration& target, SerializeData& data)
{
    SerializeField(target.mEnabled, "/enabled", data);
    SerializeField(target.mCoupling, "/coupling", data);
    SerializeField(target.mBandwidthLimit, "/bandwidthLimit", data);
    SerializeField(target.mAfeConfig, "/afeConfig", data);
    SerializeField(target.mProbeAttenuation, "/probeAttenuation", data);
}

template <>
void Serialize<DigitalDerivedChannelConfiguration>(DigitalDerivedChannelConfiguration& target, SerializeData& data)
{
    SerializeField(target.mEnabled, "/enabled", data);
    SerializeField(target.mVinHigh, "/vinHigh", data);
    SerializeField(target.mVinLow, "/vinLow", data);
    SerializeField(target.mInvert, "/invert", data);
    // This width is in seconds, unlike the pulse trigger conditions, which count samples.
    SerializeField(target.mMinimumPulseWidthSeconds, "/minimumPulseWidthSeconds", data);
}

template <>
void Serialize<OscilloscopeChannelConfiguration>(OscilloscopeChannelConfiguration& target, SerializeData& data)
{
    SerializeField(target.mAnalogSettings, "/analogSettings", data);
    SerializeField(target.mDigitalSettings, "/digitalSettings", data);
}

template <>
void Serialize<AnalogSamplingConfiguration>(AnalogSamplingConfiguration& target, SerializeData& data)
{
    SerializeField(target.mDownsampleMode, "/downsampleMode", data);
    // The simulator divides the analog sample rate by this ratio to get the rate of the waveforms
    // it hands out, so a ratio of 4 leaves a quarter of the samples.
    SerializeField(target.mDownsampleRatio, "/downsampleRatio", data);
    // Both indexes are relative to the trigger, and the window holds post minus pre samples. In
    // the simulator, pre -100 and post 400 give 500 samples with the trigger at sample 100; a post
    // below pre gives an empty window.
    SerializeField(target.mPreTriggerIndex, "/preTriggerIndex", data);
    SerializeField(target.mPostTriggerIndex, "/postTriggerIndex", data);
    SerializeField(target.mMinimumAnalogChunksPerSecond, "/minimumAnalogChunksPerSecond", data);
    SerializeField(target.mOverrideDdrOverflowBehavior, "/overrideDdrOverflowBehavior", data);
}

template <>
void Serialize<PulseTriggerCondition_Min>(PulseTriggerCondition_Min& target, SerializeData& data)
{
    SerializeVariantId(PulseTriggerCondition_Min::kVariantId, data);
    SerializeField(target.mMinPulseWidthSamples, "/minPulseWidthSamples", data);
}

template <>
void Serialize<PulseTriggerCondition_Max>(PulseTriggerCondition_Max& target, SerializeData& data)
{
    SerializeVariantId(PulseTriggerCondition_Max::kVariantId, data);
    SerializeField(target.mMaxPulseWidthSamples, "/maxPulseWidthSamples", data);
}

template <>
void Serialize<PulseTriggerCondition_MinMax>(PulseTriggerCondition_MinMax& target, SerializeData& data)
{
    // Min and Max use these same two paths for their single limits, so the id is what marks data
    // that holds both.
    SerializeVariantId(PulseTriggerCondition_MinMax::kVariantId, data);
    SerializeField(target.mMinPulseWidthSamples, "/minPulseWidthSamples", data);
    SerializeField(target.mMaxPulseWidthSamples, "/maxPulseWidthSamples", data);
}

template <>
void Serialize<PulseTriggerCondition_MinHold>(PulseTriggerCondition_MinHold& target, SerializeData& data)
{
    SerializeVariantId(PulseTriggerCondition_MinHold::kVariantId, data);
    SerializeField(target.mMinHoldSamples, "/minHoldSamples", data);
}

template <>
void Serialize<TriggerType_Edge>(TriggerType_Edge& target, SerializeData& data)
{
    SerializeVariantId(TriggerType_Edge::kVariantId, data);
    SerializeField(target.mEdgeType, "/edgeType", data);
}

template <>
void Serialize<TriggerType_Pulse>(TriggerType_Pulse& target, SerializeData& data)
{
    SerializeVariantId(TriggerType_Pulse::kVariantId, data);
    SerializeField(target.mPulseType, "/pulseType", data);
    // The condition is a variant of its own, so its id is kept under this path, apart from the id
    // of the trigger type.
    SerializeField(target.mCondition, "/condition", data);
}

template <>
void Serialize<TriggerConfiguration>(TriggerConfiguration& target, SerializeData& data)
{
    // In the simulator a disabled trigger yields no waveforms at all, not even free-running ones:
    // Continuous mode also needs this flag.
    SerializeField(target.mEnabled, "/enabled", data);
    // An index into the channel configurations. The simulator searches for triggers on this
    // channel alone, and finds none if its analog side is disabled.
    MsoJson::SerializeNarrowedField(target.mChannelSource, "/channelSource", data);
    SerializeField(target.mType, "/type", data);
    SerializeField(target.mThreshold, "/threshold", data);
    SerializeField(target.mHysteresis, "/hysteresis", data);
    SerializeField(target.mMode, "/mode", data);
    // The simulator uses these two timeouts in Auto mode: the real one before the first trigger
    // and after a real trigger, the auto one after a trigger that itself came from a timeout. Both
    // count samples at the full analog rate, not the downsampled one.
    SerializeField(target.mRealTriggerTimeoutSamples, "/realTriggerTimeoutSamples", data);
    SerializeField(target.mAutoTriggerTimeoutSamples, "/autoTriggerTimeoutSamples", data);
    // Counted from the last trigger, also at the full analog rate: 1000 samples at 500 MHz keep
    // the next trigger at least 2 microseconds away.
    SerializeField(target.mTriggerHoldoffSamples, "/triggerHoldoffSamples", data);
}

template <>
void Serialize<OscilloscopeConfiguration>(OscilloscopeConfiguration& target, SerializeData& data)
{
    MsoJson::SerializeStdArrayField(target.mChannelConfigurations, "/channelConfigurations", data);
    SerializeField(target.mAnalogSamplingConfiguration, "/analogSamplingConfiguration", data);
    SerializeField(target.mTriggerConfiguration, "/triggerConfiguration", data);
    SerializeField(target.mOptions, "/options", data);
}

} // namespace Varnel
