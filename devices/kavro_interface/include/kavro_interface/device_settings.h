#pragma once

// DeviceSettings: what one Kavro logic analyzer can do and how it is set for
// the next capture. A plain value: a driver builds a fresh one on request
// (GetDeviceSettings), callers enable and disable channels on their copy,
// list and choose a sample-rate option and a voltage threshold, and hand the
// copy to the driver's StartSampling. It never talks to the hardware.
//
// The asserting operations treat their checks as caller contracts: a broken
// one ends the process through the assertion handler with the texts below.
// Callers that serve outside requests use the Try... forms, which return the
// same texts as errors and leave the settings unchanged.
//
// Not thread-safe; one thread owns a copy at a time.

#include "varnel_base/device_type.h"
#include "varnel_base/ids.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Varnel {

// USB connection speeds, the values of the USB layer's UsbConnectionSpeed
// (kept as numbers here so the settings need no USB layer).
inline constexpr uint32_t kUsbFullSpeed = 0;
inline constexpr uint32_t kUsbHighSpeed = 1;
inline constexpr uint32_t kUsbSuperSpeed = 2;

// How a model offers its sample rates.
enum class PerformanceInterfaceType : int32_t {
    DigitalOnly = 0,     // Kavro, Kavro16: a plain list of digital rates
    AnalogBasic = 1,     // Kavro4: a fixed list of digital/analog pairs
    AnalogAdvanced = 2,  // Kavro8, KavroPro8, KavroPro16: lists from the USB bandwidth
};

enum class ChannelType : int32_t {
    Digital = 0,
    Analog = 1,
    DigitalAndAnalog = 2,
};

// The availability of one side (digital or analog) of a channel.
enum class ChannelAvailability : int32_t {
    AlwaysEnabled = 0,   // always recorded, cannot be disabled
    Toggleable = 1,      // can be enabled and disabled
    NotAvailable = 2,    // the channel has no such side
    Usb2Restricted = 3,  // exists but stays off under USB 2.0 current limits
};

enum class EnableState : int32_t {
    Enabled = 0,
    Disabled = 1,
    NotApplicable = 2,
};

class ChannelCapabilities {
public:
    ChannelCapabilities(float minimumVoltage, float maximumVoltage, ChannelType type,
                        ChannelAvailability digital, ChannelAvailability analog);

    [[nodiscard]] float GetMinimumVoltage() const { return mMinimumVoltage; }
    [[nodiscard]] float GetMaximumVoltage() const { return mMaximumVoltage; }
    [[nodiscard]] ChannelType GetChannelType() const { return mChannelType; }
    [[nodiscard]] ChannelAvailability GetDigitalAvailability() const { return mDigitalAvailability; }
    [[nodiscard]] ChannelAvailability GetAnalogAvailability() const { return mAnalogAvailability; }

    [[nodiscard]] bool IsDigitalCapable() const { return mChannelType != ChannelType::Analog; }
    [[nodiscard]] bool IsAnalogCapable() const { return mChannelType != ChannelType::Digital; }
    [[nodiscard]] bool IsDigitalToggleable() const;
    [[nodiscard]] bool IsAnalogToggleable() const;
    [[nodiscard]] bool IsDigitalUsb2Restricted() const;
    [[nodiscard]] bool IsAnalogUsb2Restricted() const;

private:
    float mMinimumVoltage;
    float mMaximumVoltage;
    ChannelType mChannelType;
    ChannelAvailability mDigitalAvailability;
    ChannelAvailability mAnalogAvailability;
};

// One channel of a DeviceSettings. The enable states start from the
// capabilities: a side the channel lacks is NotApplicable, a Usb2Restricted
// side Disabled, any other side Enabled.
class ChannelConfiguration {
public:
    explicit ChannelConfiguration(const ChannelCapabilities& capabilities);

    [[nodiscard]] const ChannelCapabilities& GetCapabilities() const { return mCapabilities; }
    [[nodiscard]] EnableState GetDigitalState() const { return mDigitalState; }
    [[nodiscard]] EnableState GetAnalogState() const { return mAnalogState; }
    [[nodiscard]] bool IsDigitalEnabled() const { return mDigitalState == EnableState::Enabled; }
    [[nodiscard]] bool IsAnalogEnabled() const { return mAnalogState == EnableState::Enabled; }

    // Whether the side is recorded and counted for bandwidth: the channel has
    // it, it is not Usb2Restricted, and it is not Toggleable or is Enabled.
    [[nodiscard]] bool IsDigitalActive() const;
    [[nodiscard]] bool IsAnalogActive() const;

    // Enabling a Usb2Restricted side: "digital channel cannot be enabled".
    // Disabling a side that is not Toggleable: "invalid enable state".
    [[nodiscard]] Result<void, std::string> TryEnableDigital(bool enable);
    // Either direction on a side that is not Toggleable: "invalid enable state".
    [[nodiscard]] Result<void, std::string> TryEnableAnalog(bool enable);

    // As the Try forms, a refused change being an assertion failure.
    void EnableDigital(bool enable);
    void EnableAnalog(bool enable);

    // Sets the analog state without checks; for the settings' own rules.
    void ForceAnalogState(EnableState state) { mAnalogState = state; }

private:
    ChannelCapabilities mCapabilities;
    EnableState mDigitalState;
    EnableState mAnalogState;
};

// One offered or chosen combination of rates. The analog rate is the one at
// which samples are delivered; the physical rate is the converter's, higher
// when the device downsamples.
class SampleRateOption {
public:
    // Unset: reading a rate is an assertion failure.
    SampleRateOption() = default;
    // Digital only.
    explicit SampleRateOption(uint32_t digitalHz);
    SampleRateOption(uint32_t digitalHz, bool hasDigital, uint32_t analogPhysicalHz, bool hasAnalog,
                     uint32_t bandwidthLevel, bool analogDownsampled, uint32_t analogHz);

    // Compares set, the has-flags, the rates and the bandwidth level; the
    // downsampled flag follows from the two analog rates.
    [[nodiscard]] bool operator==(const SampleRateOption& other) const;

    // Assertion failures: "attempt to read un-set SampleRateOption" on an
    // unset option, "digital sample rate is not valid" /
    // "analog sample rate is not valid" when the option lacks that rate.
    [[nodiscard]] uint32_t DigitalSampleRateHz() const;
    [[nodiscard]] uint32_t AnalogPhysicalSampleRateHz() const;
    // The delivered analog rate, unchecked (0 when there is none).
    [[nodiscard]] uint32_t AnalogSampleRateHz() const { return mAnalogSampleRateHz; }

    [[nodiscard]] bool IsSet() const { return mIsSet; }
    [[nodiscard]] bool HasDigitalSampleRate() const { return mHasDigitalSampleRate; }
    [[nodiscard]] bool HasAnalogSampleRate() const { return mHasAnalogSampleRate; }
    [[nodiscard]] bool IsAnalogDownsampled() const { return mAnalogDownsampled; }
    [[nodiscard]] uint32_t GetBandwidthLevel() const { return mBandwidthLevel; }

    // True when the option has a digital rate exactly when `digitalHz` is
    // given and an analog rate exactly when `analogHz` is given, and each
    // given value equals the digital rate respectively the physical analog
    // rate.
    [[nodiscard]] bool Matches(std::optional<double> digitalHz, std::optional<double> analogHz) const;

private:
    uint32_t mDigitalSampleRateHz = 0;
    bool mHasDigitalSampleRate = false;
    uint32_t mAnalogSampleRateHz = 0;
    bool mHasAnalogSampleRate = false;
    bool mIsSet = false;
    bool mAnalogDownsampled = false;
    uint32_t mAnalogPhysicalSampleRateHz = 0;
    uint32_t mBandwidthLevel = 0;
};

// One digital voltage-threshold option name.
class VoltageOption {
public:
    explicit VoltageOption(std::string name) : mName(std::move(name)) {}
    [[nodiscard]] const std::string& GetName() const { return mName; }
    // The IO voltage of a Pro model's option: "1.2 Volts" 1.2, "1.8 Volts"
    // 1.8, "3.3+ Volts" 3.3; any other name is an assertion failure.
    [[nodiscard]] double GetKavroProIoVoltage() const;

private:
    std::string mName;
};

// (analog physical rate, delivered analog rate) in Hz.
using AnalogRatePair = std::pair<uint32_t, uint32_t>;

class DeviceSettings {
public:
    // Bandwidth levels of the advanced lists: 100, 80, 60, 40 and 20 % of the
    // interface's bit rate.
    static constexpr uint32_t kBandwidthLevelCount = 5;
    // Per-cycle word counts above this make a mixed option unusable.
    static constexpr uint32_t kMaxWordsPerMixCycle = 255;

    DeviceSettings(DeviceType deviceType, DeviceId deviceId, bool isSimulation);

    // Building, for the drivers.
    void AddChannel(ChannelType type, ChannelAvailability digital, ChannelAvailability analog,
                    float rangeLow, float rangeHigh);
    void AddDigitalVoltageThresholdOption(std::string name);
    // Not checked against the options.
    void SetDigitalVoltageThreshold(const std::string& name);
    void SetUsbSpeed(uint32_t usbSpeed);
    // Stored highest first.
    void SetDigitalOnlySampleRates(const std::vector<uint32_t>& rates);
    // Stored as given.
    void SetAnalogBasicSampleRateOptions(const std::vector<SampleRateOption>& options,
                                         uint32_t analogSampleWidth);
    // Digital rates stored highest first, pairs by delivered rate highest first.
    void SetAnalogAdvancedSampleRates(const std::vector<AnalogRatePair>& analogRates,
                                      const std::vector<uint32_t>& digitalRates,
                                      uint32_t analogSampleWidth);

    [[nodiscard]] DeviceType GetDeviceType() const { return mDeviceType; }
    [[nodiscard]] DeviceId GetDeviceId() const { return mDeviceId; }
    [[nodiscard]] bool IsSimulation() const { return mIsSimulation; }
    [[nodiscard]] uint32_t GetUsbSpeed() const { return mUsbSpeed; }
    [[nodiscard]] uint32_t GetAnalogSampleWidth() const { return mAnalogSampleWidth; }

    [[nodiscard]] uint32_t ChannelCount() const;
    // Index not below ChannelCount(): assertion failure "index out of range".
    [[nodiscard]] ChannelConfiguration& ChannelConfigByIndex(uint32_t index);
    [[nodiscard]] const ChannelConfiguration& ChannelConfigByIndex(uint32_t index) const;

    // Numbers of active digital and analog sides.
    [[nodiscard]] uint32_t EnabledDigitalChannelCount() const;
    [[nodiscard]] uint32_t EnabledAnalogChannelCount() const;
    // Channel indices with an active digital, analog side, in channel order;
    // both vectors are cleared first.
    void GetEnabledChannels(std::vector<uint32_t>& digital, std::vector<uint32_t>& analog) const;
    [[nodiscard]] bool HasAnalogCapableChannels() const;

    // Assertion failure "Invalid device" for a type outside the Kavro models.
    [[nodiscard]] PerformanceInterfaceType GetPerformanceInterfaceType() const;
    // Bit/s by USB speed; assertion failure "Invalid USB speed" for others.
    [[nodiscard]] uint64_t GetInterfaceMaximumBitRate() const;
    // The connection runs below the model's full speed.
    [[nodiscard]] bool HasLimitedBandwidth() const;
    // Bit/s the chosen option needs for the active sides.
    [[nodiscard]] uint64_t GetRequiredBitRate() const;

    [[nodiscard]] SampleRateOption GetSampleRateOption() const { return mSampleRateOption; }
    [[nodiscard]] std::string GetDigitalVoltageThreshold() const { return mDigitalVoltageThreshold; }
    void GetDigitalVoltageThresholdOptions(std::vector<std::string>& options) const;
    [[nodiscard]] bool HasDigitalVoltageThresholdOptions() const;

    // Rate options for the present channels and connection. Each Get clears
    // its output first; each Get and Set on the wrong interface type is an
    // assertion failure "invalid performance interface type".
    void GetDigitalOnlyPerforamnceOptions(std::vector<SampleRateOption>& options) const;
    // "attempted to set invalid sample rate" when the option is not listed.
    void SetDigitalOnlyPerformanceOption(const SampleRateOption& option);
    void GetAnalogBasicPerformanceOptions(std::vector<SampleRateOption>& options) const;
    // "attempted to set invalid sample rate" when the option is not listed. An
    // option without analog rate disables every Toggleable analog side.
    void SetAnalogBasicPerformanceOption(const SampleRateOption& option);
    // Five lists (one per bandwidth level) when digital and analog sides are
    // active, else one; "no channels selected" when no side is active.
    void GetAnalogAdvancedPerformanceOptions(std::vector<std::vector<SampleRateOption>>& options) const;
    // "invalid sample rate option" when the option is in no list.
    void SetAnalogAdvancedPerformanceOption(const SampleRateOption& option);

    // Chooses `option` through the setter of this model's interface type.
    // Returns the setter's message (or "no channels selected") instead of
    // failing; the settings are unchanged on error.
    [[nodiscard]] Result<void, std::string> TrySetPerformanceOption(const SampleRateOption& option);

private:
    [[nodiscard]] uint32_t TransferBusWidthBits() const;
    [[nodiscard]] std::optional<SampleRateOption> FindAdvancedOption(const SampleRateOption& option) const;
    void ChooseBasicOption(const SampleRateOption& option);

    DeviceType mDeviceType;
    DeviceId mDeviceId;
    bool mIsSimulation;
    std::vector<ChannelConfiguration> mChannels;
    uint32_t mAnalogSampleWidth = 0;
    uint32_t mUsbSpeed = 0;
    SampleRateOption mSampleRateOption;
    std::string mDigitalVoltageThreshold;
    std::vector<uint32_t> mDigitalOnlySampleRates;
    std::vector<SampleRateOption> mAnalogBasicSampleRateOptions;
    std::vector<uint32_t> mAnalogAdvancedDigitalSampleRates;
    std::vector<AnalogRatePair> mAnalogAdvancedAnalogSampleRates;
    std::vector<std::string> mDigitalVoltageThresholdOptions;
};

// Options of MakeModelDeviceSettings that a driver learns from its device.
struct ModelSettingsOptions {
    uint32_t mUsbSpeed = kUsbHighSpeed;
    // Kavro16: 1 chooses "3.6V to 5.0V", anything else "1.8V to 3.6V".
    int32_t mKavro16ThresholdSelection = 0;
    // Pro models: channels 8 and above stay usable below SuperSpeed.
    bool mOverrideUsb2PowerLimit = false;
};

// A new DeviceSettings filled with the model's channels, threshold options,
// chosen threshold, USB speed and rate tables. Assertion failure "Invalid
// device" for a type outside the Kavro models.
[[nodiscard]] DeviceSettings MakeModelDeviceSettings(DeviceType deviceType, DeviceId deviceId,
                                                     bool isSimulation,
                                                     const ModelSettingsOptions& options);

} // namespace Varnel
