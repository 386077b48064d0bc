#pragma once

// What a client chooses about the MSO's oscilloscope, in one plain value:
// per analog channel the acquisition (coupling, bandwidth limit, front-end
// request, probe attenuation) and the digital signal the FPGA derives from
// it; the sampling window and downsampling; the analog trigger; and the
// FPGA's triangle test pattern. With the JSON form the oscilloscope node and
// the capture source exchange, and the text forms the state log prints.
//
// A default-constructed record is the configuration the instrument applies
// on reset: every channel off, DC coupling, no bandwidth limit, -5 V to 5 V,
// probe attenuation 1, thresholds 2.0 V / 0.8 V; Drop at ratio 1, window 128
// to 5000, at least 60 chunks per second, no DDR overflow override; trigger
// off on channel 0, rising edge at 0 V with 0.1 V hysteresis, Auto, time-outs
// and hold-off 1000 samples; test pattern off.
//
// JSON: each record is an object whose keys are its member names without
// "m" and with a lower-case first letter ("downsampleRatio"), written in
// member order; every key is required except the three optionals (left out
// when empty; absent or null reads as empty). Enumerations travel as their
// names (exact). The channel array has exactly 4 entries. A variant is an
// object with "type" naming the alternative, then the alternative's members;
// the trigger's "type" member is such an object. The 8-bit members are read
// through 32-bit integers and keep their low bits.
//
// Values are not checked against the device here: see
// ValidateOscilloscopeConfiguration. Plain values; any thread.

#include "mso_device/board/afe_config.h"
#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/board/component/vga_lmh6518.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Varnel {

// The names capture files store for the trigger kinds and the coupling.
VARNEL_REFLECTED_ENUM(ScopeCoupling, int32_t, AcCoupling = 0, DcCoupling = 1);
VARNEL_REFLECTED_ENUM(ScopeEdgeType, int32_t, Rising = 0, Falling = 1, Either = 2);
VARNEL_REFLECTED_ENUM(ScopePulseType, int32_t, PositivePulse = 0, NegativePulse = 1, EitherPulse = 2);

struct OscilloscopeOptions {
    bool mEnableFpgaTriangleTestPattern = false;

    friend bool operator==(const OscilloscopeOptions&, const OscilloscopeOptions&) = default;
};

struct AnalogChannelConfiguration {
    bool mEnabled = false;
    ScopeCoupling mCoupling = ScopeCoupling::DcCoupling;
    // Empty: the device constants' default filter.
    std::optional<VgaFilter> mBandwidthLimit;
    // Voltage ranges are at the probe tip.
    AfeConfig mAfeConfig = AfeConfig_VoltageScale{-5.0, 5.0};
    double mProbeAttenuation = 1.0;

    friend bool operator==(const AnalogChannelConfiguration&, const AnalogChannelConfiguration&) = default;
};

// The digital signal the FPGA derives from a channel's analog input.
struct DigitalDerivedChannelConfiguration {
    bool mEnabled = false;
    double mVinHigh = 2.0;  // V
    double mVinLow = 0.8;   // V
    bool mInvert = false;
    double mMinimumPulseWidthSeconds = 0.0;

    friend bool operator==(const DigitalDerivedChannelConfiguration&,
                           const DigitalDerivedChannelConfiguration&) = default;
};

struct OscilloscopeChannelConfiguration {
    AnalogChannelConfiguration mAnalogSettings;
    DigitalDerivedChannelConfiguration mDigitalSettings;

    friend bool operator==(const OscilloscopeChannelConfiguration&,
                           const OscilloscopeChannelConfiguration&) = default;
};

// Indices count output (decimated) samples relative to the trigger sample;
// a waveform holds mPostTriggerIndex - mPreTriggerIndex samples.
struct AnalogSamplingConfiguration {
    DownsampleMode mDownsampleMode = DownsampleMode::Drop;
    uint32_t mDownsampleRatio = 1;  // ADC samples per output sample
    int64_t mPreTriggerIndex = 128;
    int64_t mPostTriggerIndex = 5000;
    std::optional<uint32_t> mMinimumAnalogChunksPerSecond = 60;
    std::optional<DdrOverflowBehavior> mOverrideDdrOverflowBehavior;

    friend bool operator==(const AnalogSamplingConfiguration&, const AnalogSamplingConfiguration&) = default;
};

struct PulseTriggerCondition_Min {
    static constexpr std::string_view kVariantId = "PulseTriggerCondition_Min";
    int64_t mMinPulseWidthSamples = 8;

    friend bool operator==(const PulseTriggerCondition_Min&, const PulseTriggerCondition_Min&) = default;
};

struct PulseTriggerCondition_Max {
    static constexpr std::string_view kVariantId = "PulseTriggerCondition_Max";
    int64_t mMaxPulseWidthSamples = 1024;

    friend bool operator==(const PulseTriggerCondition_Max&, const PulseTriggerCondition_Max&) = default;
};

struct PulseTriggerCondition_MinMax {
    static constexpr std::string_view kVariantId = "PulseTriggerCondition_MinMax";
    int64_t mMinPulseWidthSamples = 8;
    int64_t mMaxPulseWidthSamples = 1024;

    friend bool operator==(const PulseTriggerCondition_MinMax&, const PulseTriggerCondition_MinMax&) = default;
};

struct PulseTriggerCondition_MinHold {
    static constexpr std::string_view kVariantId = "PulseTriggerCondition_MinHold";
    int64_t mMinHoldSamples = 8;

    friend bool operator==(const PulseTriggerCondition_MinHold&, const PulseTriggerCondition_MinHold&) = default;
};

using PulseTriggerCondition = std::variant<PulseTriggerCondition_Min, PulseTriggerCondition_Max,
                                           PulseTriggerCondition_MinMax, PulseTriggerCondition_MinHold>;

struct TriggerType_Edge {
    static constexpr std::string_view kVariantId = "TriggerType_Edge";
    ScopeEdgeType mEdgeType = ScopeEdgeType::Rising;

    friend bool operator==(const TriggerType_Edge&, const TriggerType_Edge&) = default;
};

struct TriggerType_Pulse {
    static constexpr std::string_view kVariantId = "TriggerType_Pulse";
    ScopePulseType mPulseType = ScopePulseType::PositivePulse;
    PulseTriggerCondition mCondition;

    friend bool operator==(const TriggerType_Pulse&, const TriggerType_Pulse&) = default;
};

using TriggerType = std::variant<TriggerType_Edge, TriggerType_Pulse>;

struct TriggerConfiguration {
    // The FPGA's four modes, and Continuous: free-running acquisition
    // without trigger window (see ToFpgaTriggerConfig).
    VARNEL_REFLECTED_ENUM(TriggerMode, int32_t, Normal = 0, Auto = 1, OneShot = 2, FreeRun = 3, Continuous = 4);

    bool mEnabled = false;
    uint8_t mChannelSource = 0;  // analog channel
    TriggerType mType;
    double mThreshold = 0.0;   // V
    double mHysteresis = 0.1;  // V
    TriggerMode mMode = TriggerMode::Auto;
    // Counted in samples at the device's analog sample rate.
    int64_t mRealTriggerTimeoutSamples = 1000;
    int64_t mAutoTriggerTimeoutSamples = 1000;
    int64_t mTriggerHoldoffSamples = 1000;

    friend bool operator==(const TriggerConfiguration&, const TriggerConfiguration&) = default;
};

struct OscilloscopeConfiguration {
    // Entry i is analog channel i.
    std::array<OscilloscopeChannelConfiguration, MsoConstants::MaxScopeChannels> mChannelConfigurations{};
    AnalogSamplingConfiguration mAnalogSamplingConfiguration;
    TriggerConfiguration mTriggerConfiguration;
    OscilloscopeOptions mOptions;

    friend bool operator==(const OscilloscopeConfiguration&, const OscilloscopeConfiguration&) = default;
};

// Log forms: "PulseTriggerCondition_Min(min_samples=8)",
// "PulseTriggerCondition_Max(max_samples=1024)",
// "PulseTriggerCondition_MinMax(min_samples=8, max_samples=1024)",
// "PulseTriggerCondition_MinHold(min_samples=8)", "TriggerType_Edge(type=Rising)",
// "TriggerType_Pulse(type=PositivePulse, pulse=<condition>)"; a variant
// prints as the alternative it holds. An enumerator without a name throws
// std::runtime_error "No such string", an empty variant
// std::bad_variant_access.
[[nodiscard]] std::string TriggerText(const PulseTriggerCondition_Min& condition);
[[nodiscard]] std::string TriggerText(const PulseTriggerCondition_Max& condition);
[[nodiscard]] std::string TriggerText(const PulseTriggerCondition_MinMax& condition);
[[nodiscard]] std::string TriggerText(const PulseTriggerCondition_MinHold& condition);
[[nodiscard]] std::string TriggerText(const PulseTriggerCondition& condition);
[[nodiscard]] std::string TriggerText(const TriggerType_Edge& type);
[[nodiscard]] std::string TriggerText(const TriggerType_Pulse& type);
[[nodiscard]] std::string TriggerText(const TriggerType& type);

template <> void Serialize<OscilloscopeOptions>(OscilloscopeOptions& target, SerializeData& data);
template <> void Serialize<AnalogChannelConfiguration>(AnalogChannelConfiguration& target, SerializeData& data);
template <>
void Serialize<DigitalDerivedChannelConfiguration>(DigitalDerivedChannelConfiguration& target, SerializeData& data);
template <>
void Serialize<OscilloscopeChannelConfiguration>(OscilloscopeChannelConfiguration& target, SerializeData& data);
template <> void Serialize<AnalogSamplingConfiguration>(AnalogSamplingConfiguration& target, SerializeData& data);
template <> void Serialize<PulseTriggerCondition_Min>(PulseTriggerCondition_Min& target, SerializeData& data);
template <> void Serialize<PulseTriggerCondition_Max>(PulseTriggerCondition_Max& target, SerializeData& data);
template <> void Serialize<PulseTriggerCondition_MinMax>(PulseTriggerCondition_MinMax& target, SerializeData& data);
template <> void Serialize<PulseTriggerCondition_MinHold>(PulseTriggerCondition_MinHold& target, SerializeData& data);
template <> void Serialize<TriggerType_Edge>(TriggerType_Edge& target, SerializeData& data);
template <> void Serialize<TriggerType_Pulse>(TriggerType_Pulse& target, SerializeData& data);
template <> void Serialize<TriggerConfiguration>(TriggerConfiguration& target, SerializeData& data);
template <> void Serialize<OscilloscopeConfiguration>(OscilloscopeConfiguration& target, SerializeData& data);

} // namespace Varnel

namespace Varnel::Detail {
// fmt's "{}" of a value that has a TriggerText.
template <typename T>
struct TriggerTextFormatter : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const T& value, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(Varnel::TriggerText(value), context);
    }
};
} // namespace Varnel::Detail

template <>
struct fmt::formatter<Varnel::PulseTriggerCondition_Min>
    : Varnel::Detail::TriggerTextFormatter<Varnel::PulseTriggerCondition_Min> {};
template <>
struct fmt::formatter<Varnel::PulseTriggerCondition_Max>
    : Varnel::Detail::TriggerTextFormatter<Varnel::PulseTriggerCondition_Max> {};
template <>
struct fmt::formatter<Varnel::PulseTriggerCondition_MinMax>
    : Varnel::Detail::TriggerTextFormatter<Varnel::PulseTriggerCondition_MinMax> {};
template <>
struct fmt::formatter<Varnel::PulseTriggerCondition_MinHold>
    : Varnel::Detail::TriggerTextFormatter<Varnel::PulseTriggerCondition_MinHold> {};
template <>
struct fmt::formatter<Varnel::PulseTriggerCondition> : Varnel::Detail::TriggerTextFormatter<Varnel::PulseTriggerCondition> {
};
template <>
struct fmt::formatter<Varnel::TriggerType_Edge> : Varnel::Detail::TriggerTextFormatter<Varnel::TriggerType_Edge> {};
template <>
struct fmt::formatter<Varnel::TriggerType_Pulse> : Varnel::Detail::TriggerTextFormatter<Varnel::TriggerType_Pulse> {};
template <>
struct fmt::formatter<Varnel::TriggerType> : Varnel::Detail::TriggerTextFormatter<Varnel::TriggerType> {};
