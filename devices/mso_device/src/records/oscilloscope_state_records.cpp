/*
 * Serializes what the oscilloscope reports back, such as the analog front end's state per channel
 * and the results of vertical scale and full scale runs, along with the simulator's channel
 * settings. The container records hold a fixed-size array and leave each element to the
 * specialization of its channel record.
 */
#include "mso_device/records/oscilloscope_state_records.h"

#include "board/json_fields.h"

namespace Varnel {

template <>
void Serialize<OscilloscopeAnalogChannelState>(OscilloscopeAnalogChannelState& target, SerializeData& data)
{
    SerializeField(target.mMin, "/min", data);
    SerializeField(target.mMax, "/max", data);
    SerializeField(target.mVoltsPerLsb, "/voltsPerLsb", data);
    SerializeField(target.mAttenuator1, "/attenuator1", data);
    SerializeField(target.mAttenuator2, "/attenuator2", data);
    SerializeField(target.mDacVoltage, "/dacVoltage", data);
    MsoJson::SerializeNarrowedField(target.mVgaLadderAttenuation, "/vgaLadderAttenuation", data);
    SerializeField(target.mVgaPreampHigh, "/vgaPreampHigh", data);
    SerializeField(target.mVgaLinearGain, "/vgaLinearGain", data);
}

template <>
void Serialize<OscilloscopeAnalogState>(OscilloscopeAnalogState& target, SerializeData& data)
{
    MsoJson::SerializeStdArrayField(target.mChannelStates, "/channelStates", data);
}

template <>
void Serialize<OscilloscopeSimulatorChannelConfiguration>(OscilloscopeSimulatorChannelConfiguration& target,
                                                          SerializeData& data)
{
    // Without a path the simulator gives the channel no signal, and so no waveforms. A path is
    // resolved against the signal folder, and one that leads outside it is refused.
    SerializeField(target.mCsvPath, "/csvPath", data);
}

template <>
void Serialize<VerticalScaleChannelResult>(VerticalScaleChannelResult& target, SerializeData& data)
{
    SerializeField(target.mError, "/error", data);
    SerializeField(target.mMinVoltage, "/minVoltage", data);
    SerializeField(target.mMaxVoltage, "/maxVoltage", data);
}

template <>
void Serialize<FullScaleChannelResult>(FullScaleChannelResult& target, SerializeData& data)
{
    // Same three paths as VerticalScaleChannelResult, but a separate type: a change to one format
    // does not carry over to the other.
    SerializeField(target.mError, "/error", data);
    SerializeField(target.mMinVoltage, "/minVoltage", data);
    SerializeField(target.mMaxVoltage, "/maxVoltage", data);
}

template <>
void Serialize<VerticalScaleResult>(VerticalScaleResult& target, SerializeData& data)
{
    MsoJson::SerializeStdArrayField(target.mChannels, "/channels", data);
}

template <>
void Serialize<FullScaleResult>(FullScaleResult& target, SerializeData& data)
{
    // One frequency applies to the whole result; the channels hold just their error and voltage
    // limits.
    SerializeField(target.mFrequency, "/frequency", data);
    MsoJson::SerializeStdArrayField(target.mChannels, "/channels", data);
}

} // namespace Varnel
