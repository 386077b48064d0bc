/*
 * Maps the digital probe records to named paths in a SerializeData, one Serialize specialization
 * per record. A probe configuration serializes its array of channels, and each channel goes
 * through SerializeCommonChannelFields, so that both probe kinds share the same paths for what
 * they have in common. The path strings are the stored format: renaming one breaks the match with
 * data that uses the old name, while renaming a member does not.
 */
#include "mso_device/records/digital_probe_configuration.h"

#include "board/json_fields.h"

namespace Varnel {

namespace {

// The five members both channel records begin with.
template <typename Channel>
void SerializeCommonChannelFields(Channel& target, SerializeData& data)
{
    SerializeField(target.mEnable, "/enable", data);
    SerializeField(target.mInvert, "/invert", data);
    SerializeField(target.mMinimumPulseWidth, "/minimumPulseWidth", data);
    SerializeField(target.mInternalPatternGeneratorConfiguration, "/internalPatternGeneratorConfiguration", data);
    SerializeField(target.mSimulationConfiguration, "/simulationConfiguration", data);
}

} // namespace

// Compares member by member, so a member added to the record has to be added here too, or two
// differing patterns compare equal.
bool operator==(const MsoFpga::DigitalTestPatternConfiguration& a, const MsoFpga::DigitalTestPatternConfiguration& b)
{
    return a.mSamplesOn == b.mSamplesOn && a.mSamplesOff == b.mSamplesOff &&
           a.mStartDelaySamples == b.mStartDelaySamples && a.mFirstCount == b.mFirstCount &&
           a.mSecondCount == b.mSecondCount && a.mAllHighSamples == b.mAllHighSamples &&
           a.mAllLowSamples == b.mAllLowSamples;
}

template <>
void Serialize<MsoFpga::DigitalTestPatternConfiguration>(MsoFpga::DigitalTestPatternConfiguration& target,
                                                         SerializeData& data)
{
    SerializeField(target.mSamplesOn, "/samplesOn", data);
    SerializeField(target.mSamplesOff, "/samplesOff", data);
    SerializeField(target.mStartDelaySamples, "/startDelaySamples", data);
    // The two count members go by other names in the data: mFirstCount is the low-to-high
    // transition and mSecondCount the high-to-low one. Swapping them would compile and exchange
    // their meaning.
    MsoJson::SerializeNarrowedField(target.mFirstCount, "/transitionLowToHighSamples", data);
    MsoJson::SerializeNarrowedField(target.mSecondCount, "/transitionHighToLowSamples", data);
    SerializeField(target.mAllHighSamples, "/allHighSamples", data);
    SerializeField(target.mAllLowSamples, "/allLowSamples", data);
}

template <>
void Serialize<PulseWidth_Samples>(PulseWidth_Samples& target, SerializeData& data)
{
    // The id tells which pulse width alternative the data holds; the number alone would not say
    // whether it counts samples or picoseconds.
    SerializeVariantId(PulseWidth_Samples::kVariantId, data);
    SerializeField(target.mSamples, "/samples", data);
}

template <>
void Serialize<PulseWidth_Picoseconds>(PulseWidth_Picoseconds& target, SerializeData& data)
{
    SerializeVariantId(PulseWidth_Picoseconds::kVariantId, data);
    SerializeField(target.mPicoseconds, "/picoseconds", data);
}

template <>
void Serialize<DigitalProbeChannelConfiguration>(DigitalProbeChannelConfiguration& target, SerializeData& data)
{
    SerializeCommonChannelFields(target, data);
}

template <>
void Serialize<DiffDigitalProbeChannelConfiguration>(DiffDigitalProbeChannelConfiguration& target,
                                                     SerializeData& data)
{
    SerializeCommonChannelFields(target, data);
    // Threshold and hysteresis belong to each differential channel, whereas
    // DigitalProbeConfiguration has one threshold voltage beside its channel array.
    SerializeField(target.mThreshold, "/threshold", data);
    SerializeField(target.mHysteresis, "/hysteresis", data);
}

template <>
void Serialize<DigitalProbeConfiguration>(DigitalProbeConfiguration& target, SerializeData& data)
{
    SerializeField(target.mThresholdVoltage, "/thresholdVoltage", data);
    MsoJson::SerializeStdArrayField(target.mChannelConfigurations, "/channelConfigurations", data);
}

template <>
void Serialize<DiffDigitalProbeConfiguration>(DiffDigitalProbeConfiguration& target, SerializeData& data)
{
    MsoJson::SerializeStdArrayField(target.mChannelConfigurations, "/channelConfigurations", data);
}

} // namespace Varnel
