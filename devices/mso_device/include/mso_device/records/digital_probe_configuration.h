#pragma once

// The settings of a logic-analyzer smart cable: four channels, each enabled
// or not, inverted or not, with the shortest pulse its glitch filter passes,
// an optional FPGA test pattern in place of its input and optional generator
// settings for simulation (carried, not used by the simulated cable). The
// single-ended probe adds one threshold for the cable, the differential
// probe a threshold and a hysteresis per channel. With their JSON form, which
// the logic-analyzer node reads from clients.
//
// JSON: objects with the member names without "m", lower-case first
// ("thresholdVoltage", "channelConfigurations", "enable", ...), written in
// member order and read by key. The channel array has exactly 4 entries.
// Variants ("minimumPulseWidth", "simulationConfiguration") are objects whose
// "type" names the alternative. Optionals are left out when empty and read
// as empty when absent or null; an engaged one needs every member. The two
// pattern transition counts are read as unsigned 32-bit numbers and keep
// their low 16 bits.
//
// Values are not checked here: see ValidateProbeConfiguration. Plain values;
// any thread.

#include "mso_device/board/component/mso_fpga.h"
#include "signal_generator/digital_generators.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace Varnel {

// Member-wise.
[[nodiscard]] bool operator==(const MsoFpga::DigitalTestPatternConfiguration& a,
                              const MsoFpga::DigitalTestPatternConfiguration& b);

VARNEL_REFLECTED_ENUM(DiffDigitalProbeThreshold, uint8_t, Mv700 = 0, Mv0 = 1);
VARNEL_REFLECTED_ENUM(DiffDigitalProbeHysteresis, uint8_t, Mv200 = 0, Mv400 = 1);

// Samples at the smart cable's sample rate.
struct PulseWidth_Samples {
    static constexpr std::string_view kVariantId = "PulseWidth_Samples";
    int64_t mSamples = 0;  // "/samples"

    friend bool operator==(const PulseWidth_Samples&, const PulseWidth_Samples&) = default;
};

struct PulseWidth_Picoseconds {
    static constexpr std::string_view kVariantId = "PulseWidth_Picoseconds";
    uint64_t mPicoseconds = 0;  // "/picoseconds"

    friend bool operator==(const PulseWidth_Picoseconds&, const PulseWidth_Picoseconds&) = default;
};

using PulseWidth = std::variant<PulseWidth_Samples, PulseWidth_Picoseconds>;

struct DigitalProbeChannelConfiguration {
    bool mEnable = false;
    bool mInvert = false;
    PulseWidth mMinimumPulseWidth;
    // Set: the FPGA's pattern generator replaces the channel's input.
    std::optional<MsoFpga::DigitalTestPatternConfiguration> mInternalPatternGeneratorConfiguration;
    std::optional<DigitalGeneratorConfiguration> mSimulationConfiguration;

    friend bool operator==(const DigitalProbeChannelConfiguration&, const DigitalProbeChannelConfiguration&) = default;
};

struct DiffDigitalProbeChannelConfiguration {
    bool mEnable = false;
    bool mInvert = false;
    PulseWidth mMinimumPulseWidth;
    std::optional<MsoFpga::DigitalTestPatternConfiguration> mInternalPatternGeneratorConfiguration;
    std::optional<DigitalGeneratorConfiguration> mSimulationConfiguration;
    DiffDigitalProbeThreshold mThreshold = DiffDigitalProbeThreshold::Mv700;
    DiffDigitalProbeHysteresis mHysteresis = DiffDigitalProbeHysteresis::Mv200;

    friend bool operator==(const DiffDigitalProbeChannelConfiguration&,
                           const DiffDigitalProbeChannelConfiguration&) = default;
};

// Single-ended probe.
struct DigitalProbeConfiguration {
    double mThresholdVoltage = 1.2;  // V, all four channels
    std::array<DigitalProbeChannelConfiguration, 4> mChannelConfigurations{};

    friend bool operator==(const DigitalProbeConfiguration&, const DigitalProbeConfiguration&) = default;
};

// Differential probe.
struct DiffDigitalProbeConfiguration {
    std::array<DiffDigitalProbeChannelConfiguration, 4> mChannelConfigurations{};

    friend bool operator==(const DiffDigitalProbeConfiguration&, const DiffDigitalProbeConfiguration&) = default;
};

// What a logic-analyzer instrument holds and applies: the alternative of its
// cable's kind.
using ProbeConfiguration = std::variant<DigitalProbeConfiguration, DiffDigitalProbeConfiguration>;

// "/samplesOn", "/samplesOff", "/startDelaySamples",
// "/transitionLowToHighSamples" (mFirstCount), "/transitionHighToLowSamples"
// (mSecondCount), "/allHighSamples", "/allLowSamples".
template <>
void Serialize<MsoFpga::DigitalTestPatternConfiguration>(MsoFpga::DigitalTestPatternConfiguration& target,
                                                         SerializeData& data);
template <> void Serialize<PulseWidth_Samples>(PulseWidth_Samples& target, SerializeData& data);
template <> void Serialize<PulseWidth_Picoseconds>(PulseWidth_Picoseconds& target, SerializeData& data);
template <>
void Serialize<DigitalProbeChannelConfiguration>(DigitalProbeChannelConfiguration& target, SerializeData& data);
template <>
void Serialize<DiffDigitalProbeChannelConfiguration>(DiffDigitalProbeChannelConfiguration& target,
                                                     SerializeData& data);
template <> void Serialize<DigitalProbeConfiguration>(DigitalProbeConfiguration& target, SerializeData& data);
template <> void Serialize<DiffDigitalProbeConfiguration>(DiffDigitalProbeConfiguration& target, SerializeData& data);

} // namespace Varnel
