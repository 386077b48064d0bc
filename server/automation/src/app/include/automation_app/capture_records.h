#pragma once

// The value records that describe a capture as a capture package stores it:
// the identity of each recorded channel and the capture's metadata (device,
// device and capture-mode settings, notes, markers, row names). The session
// keeps the metadata of a loaded capture; the package reader and writer
// (capture_file/capture_package.h) turn it into meta.json and back.
//
// Plain values: every member is owned, copies are deep. Variants list their
// alternatives in the order the package format relies on.

#include "mso_device/records/mso_instrument_info.h"
#include "session/data_source_description.h"
#include "varnel_base/device_type.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Varnel::Automation {

using Graph::GraphTime;

// A Kavro device channel.
struct LegacyChannel {
    [[nodiscard]] bool operator==(const LegacyChannel&) const = default;

    DataSourceType mType = DataSourceType::Digital;
    int32_t mIndex = 0;
};
// An MSO oscilloscope channel; its index comes first, unlike LegacyChannel.
struct ScopeChannel {
    [[nodiscard]] bool operator==(const ScopeChannel&) const = default;

    int32_t mIndex = 0;
    DataSourceType mType = DataSourceType::Analog;
};
// A line of an MSO digital probe on a port other than 0.
struct DigitalProbeChannel {
    [[nodiscard]] bool operator==(const DigitalProbeChannel&) const = default;

    int32_t mPortIndex = 1;
    int32_t mIndex = 0;
};
// Equal when both hold the same alternative with equal members.
using ChannelIdentity = std::variant<LegacyChannel, ScopeChannel, DigitalProbeChannel>;

// One glitch filter of a Kavro capture.
struct LegacyGlitchFilter {
    [[nodiscard]] bool operator==(const LegacyGlitchFilter&) const = default;

    int32_t mChannelIndex = 0;
    double mWidthSeconds = 0.0;
};

// One full-scale range of a Kavro device's analog calibration.
struct VoltageRange {
    [[nodiscard]] bool operator==(const VoltageRange&) const = default;

    double mMinimumVoltage = 0.0;
    double mMaximumVoltage = 0.0;
};

// The settings of a Kavro capture.
struct LegacyDeviceSettings {
    [[nodiscard]] bool operator==(const LegacyDeviceSettings&) const = default;

    std::optional<double> mDigitalSampleRate;
    std::optional<double> mAnalogSampleRate;
    std::optional<double> mDigitalThresholdVolts;
    std::vector<LegacyGlitchFilter> mGlitchFilters;
    std::vector<VoltageRange> mFullScaleVoltageRanges;
};

// Probe attenuation kinds of a scope channel.
enum class ProbeAttenuationType : int32_t { BuiltIn = 0, Custom = 1 };

struct ScopeChannelSettings {
    [[nodiscard]] bool operator==(const ScopeChannelSettings&) const = default;

    bool mAnalogEnabled = false;
    bool mDigitalEnabled = false;
    ProbeAttenuationType mProbeAttenuationType = ProbeAttenuationType::BuiltIn;
    double mProbeInput = 1.0;
    double mProbeOutput = 1.0;
    double mScalingFactor = 1.0;
    // A name of ScopeCoupling: "AcCoupling", "DcCoupling".
    std::string mCoupling;
    bool mBandwidthLimit = false;
    bool mFixVoltageRange = false;
    double mFixedVoltageRange = 0.0;
    double mFixedOffsetVoltage = 0.0;
    bool mUseGlitchFilter = false;
    double mGlitchFilterWidthSeconds = 0.0;
    bool mInvert = false;
    std::string mThresholdSelection;
    double mCustomHighVoltage = 0.0;
    double mCustomLowVoltage = 0.0;
};

struct ScopeInstrumentSettings {
    [[nodiscard]] bool operator==(const ScopeInstrumentSettings&) const = default;

    uint32_t mPortIndex = 0;
    std::vector<ScopeChannelSettings> mChannels;
    double mTriggerSampleRate = 0.0;
    std::string mTriggerSampleRatePriority;
    double mContinuousSampleRate = 0.0;
};

struct SmartCableChannelSettings {
    [[nodiscard]] bool operator==(const SmartCableChannelSettings&) const = default;

    bool mEnabled = false;
    bool mUseGlitchFilter = false;
    double mGlitchFilterWidthSeconds = 0.0;
    bool mInvert = false;
};

struct DifferentialProbeChannelSettings {
    [[nodiscard]] bool operator==(const DifferentialProbeChannelSettings&) const = default;

    std::string mHysteresis;
    std::string mThreshold;
};

struct SmartCableSettings {
    [[nodiscard]] bool operator==(const SmartCableSettings&) const = default;

    uint32_t mPortIndex = 0;
    std::vector<SmartCableChannelSettings> mChannels;
    std::string mThresholdOption;
    double mCustomThreshold = 0.0;
    std::vector<DifferentialProbeChannelSettings> mDifferentialChannels;
};

// The instrument kinds of an MSO port (MsoInstrumentType) are stored as
// "scope", "DigitalProbe", "DiffDigitalProbe".

struct SavedInstrument {
    [[nodiscard]] bool operator==(const SavedInstrument&) const = default;

    MsoInstrumentType mType = MsoInstrumentType::Oscilloscope;
    uint32_t mPortIndex = 0;
};

// The settings of an MSO capture.
struct MsoDeviceSettings {
    [[nodiscard]] bool operator==(const MsoDeviceSettings&) const = default;

    std::optional<ScopeInstrumentSettings> mScope;
    std::vector<SmartCableSettings> mSmartCables;
    std::string mDeviceName;
    std::string mSerial;
    // The pod's part number, kept unchanged.
    uint32_t mPodPartNumber = 0;
    std::vector<SavedInstrument> mSavedInstruments;
};

// Index 0 a Kavro capture, 1 an MSO capture.
using CaptureDeviceSettings = std::variant<LegacyDeviceSettings, MsoDeviceSettings>;

struct LinkedChannelState {
    [[nodiscard]] bool operator==(const LinkedChannelState&) const = default;

    int32_t mChannelIndex = 0;
    bool mHigh = false;
};

// The trigger of a Kavro capture on one digital channel.
struct DigitalTriggerDescription {
    [[nodiscard]] bool operator==(const DigitalTriggerDescription&) const = default;

    int32_t mChannelIndex = 0;
    // "Rising", "Falling", "PositivePulse" or "NegativePulse".
    std::string mEventType;
    std::vector<LinkedChannelState> mLinkedChannels;
    std::optional<double> mMinimumPulseSeconds;
    std::optional<double> mMaximumPulseSeconds;
};
// A trigger on a digital MSO channel; the format keeps nothing of it.
struct DigitalProbeTriggerDescription {
    [[nodiscard]] bool operator==(const DigitalProbeTriggerDescription&) const = default;
};
// The analog trigger of an MSO capture.
struct ScopeTriggerDescription {
    [[nodiscard]] bool operator==(const ScopeTriggerDescription&) const = default;

    std::string mEventType;
    double mThreshold = 0.0;
    double mHysteresisPercentage = 0.0;
    double mHoldOffSeconds = 0.0;
    std::optional<double> mMinimumPulseSeconds;
    std::optional<double> mMaximumPulseSeconds;
};
struct AnalyzerTriggerDescription {
    [[nodiscard]] bool operator==(const AnalyzerTriggerDescription&) const = default;
};
using TriggerDescription = std::variant<DigitalTriggerDescription, DigitalProbeTriggerDescription,
                                        ScopeTriggerDescription, AnalyzerTriggerDescription>;

// A trim time of 0 means no trim.
struct FreeRunCapture {
    [[nodiscard]] bool operator==(const FreeRunCapture&) const = default;

    double mTrimSeconds = 0.0;
};
struct TimerCapture {
    [[nodiscard]] bool operator==(const TimerCapture&) const = default;

    double mStopAfterSeconds = 0.0;
    double mTrimSeconds = 0.0;
};
struct TriggerCapture {
    [[nodiscard]] bool operator==(const TriggerCapture&) const = default;

    double mPostTriggerSeconds = 0.0;
    double mTrimSeconds = 0.0;
    TriggerDescription mTrigger;
};
using CaptureModeSettings = std::variant<FreeRunCapture, TimerCapture, TriggerCapture>;

// A timing marker, in seconds after the capture start.
struct CaptureMarker {
    [[nodiscard]] bool operator==(const CaptureMarker&) const = default;

    double mTimeSeconds = 0.0;
    std::string mLabel;
    std::string mNote;
    // The first marker with the flag is the capture's time origin.
    bool mIsTimeOrigin = false;
};

// The display name of a channel's row.
struct ChannelRow {
    [[nodiscard]] bool operator==(const ChannelRow&) const = default;

    ChannelIdentity mIdentity;
    std::string mName;
};

// What a package says about a capture besides its channels.
struct VnlCaptureMetadata {
    [[nodiscard]] bool operator==(const VnlCaptureMetadata&) const = default;

    std::string mDeviceId;
    DeviceType mDeviceType = DeviceType::Unknown;
    // A simulated Kavro device, or an MSO demo device.
    bool mIsSimulation = false;
    GraphTime mCaptureStartTime;
    CaptureDeviceSettings mDevice;
    CaptureModeSettings mCaptureMode;
    std::optional<ChannelIdentity> mTriggerChannel;
    std::string mCaptureNotes;
    std::vector<CaptureMarker> mMarkers;
    uint64_t mBufferSizeBytes = 0;
    std::vector<ChannelRow> mRows;
};

} // namespace Varnel::Automation
