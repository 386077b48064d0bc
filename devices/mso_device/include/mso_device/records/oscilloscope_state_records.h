#pragma once

// Records the oscilloscope node reports or accepts beside the configuration:
// the analog state of the four channels as set up, one channel's simulator
// setting, and the results of an auto-scale run, with their JSON form (the
// rules of OscilloscopeConfiguration: member names without "m", enumerations
// by name, optionals left out when empty and read as empty when absent or
// null, arrays of exactly 4 entries). The instrument error's JSON is
// MsoInstrumentError's own. Plain values; any thread.

#include "mso_device/board/afe_config.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace Varnel {

// One channel's front end as set up, filled from its
// ChannelHardwareConfiguration.
struct OscilloscopeAnalogChannelState {
    double mMin = 0.0;          // V
    double mMax = 0.0;          // V
    double mVoltsPerLsb = 0.0;  // scale of the ADC-to-volts transform
    bool mAttenuator1 = false;
    bool mAttenuator2 = false;
    float mDacVoltage = 0.0F;  // V; JSON reads any number and narrows it
    int8_t mVgaLadderAttenuation = 0;  // dB; JSON through a 32-bit integer
    bool mVgaPreampHigh = false;
    double mVgaLinearGain = 1.0;

    friend bool operator==(const OscilloscopeAnalogChannelState&, const OscilloscopeAnalogChannelState&) = default;
};

struct OscilloscopeAnalogState {
    std::array<OscilloscopeAnalogChannelState, MsoConstants::MaxScopeChannels> mChannelStates{};

    friend bool operator==(const OscilloscopeAnalogState&, const OscilloscopeAnalogState&) = default;
};

struct OscilloscopeSimulatorChannelConfiguration {
    // The CSV signal the simulator plays on the channel; none when empty.
    // JSON: UTF-8 text.
    std::optional<std::filesystem::path> mCsvPath;

    friend bool operator==(const OscilloscopeSimulatorChannelConfiguration&,
                           const OscilloscopeSimulatorChannelConfiguration&) = default;
};

// SignalNotFound is named but set by no kernel.
VARNEL_REFLECTED_ENUM(AutoScaleChannelError, int32_t,
                      NoError = 0,
                      Disabled = 1,
                      SignalOutsideRange = 2,
                      SignalNotFound = 3);

struct VerticalScaleChannelResult {
    AutoScaleChannelError mError = AutoScaleChannelError::NoError;
    double mMinVoltage = 0.0;
    double mMaxVoltage = 0.0;

    friend bool operator==(const VerticalScaleChannelResult&, const VerticalScaleChannelResult&) = default;
};

struct FullScaleChannelResult {
    AutoScaleChannelError mError = AutoScaleChannelError::NoError;
    double mMinVoltage = 0.0;
    double mMaxVoltage = 0.0;

    friend bool operator==(const FullScaleChannelResult&, const FullScaleChannelResult&) = default;
};

struct VerticalScaleResult {
    std::array<VerticalScaleChannelResult, MsoConstants::MaxScopeChannels> mChannels{};

    friend bool operator==(const VerticalScaleResult&, const VerticalScaleResult&) = default;
};

struct FullScaleResult {
    std::optional<double> mFrequency;  // Hz, when estimated
    std::array<FullScaleChannelResult, MsoConstants::MaxScopeChannels> mChannels{};

    friend bool operator==(const FullScaleResult&, const FullScaleResult&) = default;
};

// "/min", "/max", "/voltsPerLsb", "/attenuator1", "/attenuator2",
// "/dacVoltage", "/vgaLadderAttenuation", "/vgaPreampHigh", "/vgaLinearGain".
template <>
void Serialize<OscilloscopeAnalogChannelState>(OscilloscopeAnalogChannelState& target, SerializeData& data);
// "/channelStates".
template <> void Serialize<OscilloscopeAnalogState>(OscilloscopeAnalogState& target, SerializeData& data);
// "/csvPath".
template <>
void Serialize<OscilloscopeSimulatorChannelConfiguration>(OscilloscopeSimulatorChannelConfiguration& target,
                                                          SerializeData& data);
// "/error", "/minVoltage", "/maxVoltage".
template <> void Serialize<VerticalScaleChannelResult>(VerticalScaleChannelResult& target, SerializeData& data);
template <> void Serialize<FullScaleChannelResult>(FullScaleChannelResult& target, SerializeData& data);
// "/channels". The records write no "type" of their own; the node's result
// variant tags them "VerticalScaleResult" and "FullScaleResult".
template <> void Serialize<VerticalScaleResult>(VerticalScaleResult& target, SerializeData& data);
// "/frequency" (when set), then "/channels".
template <> void Serialize<FullScaleResult>(FullScaleResult& target, SerializeData& data);

} // namespace Varnel
