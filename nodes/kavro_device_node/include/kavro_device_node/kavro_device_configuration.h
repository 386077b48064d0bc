#pragma once

// The records through which clients see a Kavro device in the device node:
// what the device offers (capabilities) and what is selected (settings),
// with the enumerations they use. Plain values; the node builds them from
// the driver's DeviceSettings (performance_options.h).

#include "devices_manager/device_instance_id.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/device_type.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel::Graph::KavroDevice {

VARNEL_REFLECTED_ENUM(ChannelType, int32_t, Digital = 0, Analog = 1);
VARNEL_REFLECTED_ENUM(ChannelCapability, int64_t, AlwaysEnabled = 0, Toggleable = 1, HardwareDisabled = 2);
VARNEL_REFLECTED_ENUM(LedType, int64_t, None = 0, Single = 1, RGB = 2);
VARNEL_REFLECTED_ENUM(KavroDeviceError, int32_t,
                      NoError = 0,
                      ReadTimeout = 1,
                      ReadQueueError = 2,
                      StartCommandError = 3,
                      DeviceSetupFailure = 4,
                      OtherUsbError = 5,
                      OtherError = 6,
                      MultipleErrors = 7);
using DeviceCaptureError = KavroDeviceError;

struct DeviceChannel {
    ChannelType type = ChannelType::Digital;
    int32_t index = 0;
    bool operator==(const DeviceChannel&) const = default;
};

struct ChannelState {
    bool enabled = false;
    DeviceChannel channel;
};

struct ChannelCapabilityEntry {
    ChannelType type = ChannelType::Digital;
    int32_t index = 0;
    ChannelCapability capability = ChannelCapability::AlwaysEnabled;
    bool operator==(const ChannelCapabilityEntry&) const = default;
};

// An absent rate means that kind is not sampled; it is never 0.
struct SampleRatePair {
    std::optional<double> digital;  // Hz
    std::optional<double> analog;   // Hz, the converter's physical rate
    bool operator==(const SampleRatePair&) const = default;
};

struct DigitalThresholdOption {
    std::string description;
    bool operator==(const DigitalThresholdOption&) const = default;
};

struct SingleLed {
    static constexpr std::string_view kVariantId = "SingleLed";
    uint8_t brightness = 0;
    bool operator==(const SingleLed&) const = default;
};

struct RgbLed {
    static constexpr std::string_view kVariantId = "RgbLed";
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const RgbLed&) const = default;
};

using LedOption = std::variant<SingleLed, RgbLed>;

class KavroDeviceConfiguration : public ConvertableObject {
public:
    using Channel = DeviceChannel;
    using SampleRate = SampleRatePair;
    using ChannelCapabilityInfo = ChannelCapabilityEntry;

    struct Capabilities {
        std::vector<ChannelCapabilityEntry> channelCapabilities;
        std::vector<SampleRatePair> sampleRateOptions;
        std::optional<std::vector<DigitalThresholdOption>> digitalThresholdOptions;
        LedType ledType = LedType::None;
        bool isPhysicalDevice = false;
        bool hasLimitedBandwidth = false;
        bool operator==(const Capabilities&) const = default;
    };

    struct Settings {
        std::vector<DeviceChannel> enabledChannels;
        SampleRatePair sampleRate;
        std::optional<DigitalThresholdOption> digitalThreshold;
        std::optional<LedOption> led;
        bool operator==(const Settings&) const = default;
    };

    static TypeId TypeName();
    KavroDeviceConfiguration();
    ~KavroDeviceConfiguration() override;
    KavroDeviceConfiguration(const KavroDeviceConfiguration&) = default;
    KavroDeviceConfiguration& operator=(const KavroDeviceConfiguration&) = default;
    KavroDeviceConfiguration(KavroDeviceConfiguration&&) noexcept = default;
    KavroDeviceConfiguration& operator=(KavroDeviceConfiguration&&) noexcept = default;

    Capabilities capabilities;
    Settings settings;
};

// The node's state, as clients read it.
class KavroDeviceState : public ConvertableObject {
public:
    static TypeId TypeName();
    KavroDeviceState();
    ~KavroDeviceState() override;
    KavroDeviceState(const KavroDeviceState&) = default;
    KavroDeviceState& operator=(const KavroDeviceState&) = default;

    DeviceInstanceId deviceInstanceId;
    uint64_t deviceId = 0;
    std::string name;
    DeviceType deviceType = DeviceType::Unknown;
    std::optional<GraphTime> captureLatestTime;
    KavroDeviceError error = KavroDeviceError::NoError;
    std::string errorMessage;
    bool capturing = false;
    bool captureCompleteAndDoneProcessing = true;
    bool deviceAcquired = false;
    double totalMemoryPendingMb = 0.0;
};

} // namespace Varnel::Graph::KavroDevice

namespace Varnel {
template <> void Serialize<Graph::KavroDevice::DeviceChannel>(Graph::KavroDevice::DeviceChannel&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::ChannelState>(Graph::KavroDevice::ChannelState&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::ChannelCapabilityEntry>(Graph::KavroDevice::ChannelCapabilityEntry&,
                                                                       SerializeData&);
template <> void Serialize<Graph::KavroDevice::SampleRatePair>(Graph::KavroDevice::SampleRatePair&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::DigitalThresholdOption>(Graph::KavroDevice::DigitalThresholdOption&,
                                                                       SerializeData&);
template <> void Serialize<Graph::KavroDevice::SingleLed>(Graph::KavroDevice::SingleLed&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::RgbLed>(Graph::KavroDevice::RgbLed&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::KavroDeviceConfiguration::Capabilities>(
    Graph::KavroDevice::KavroDeviceConfiguration::Capabilities&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::KavroDeviceConfiguration::Settings>(
    Graph::KavroDevice::KavroDeviceConfiguration::Settings&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::KavroDeviceConfiguration>(Graph::KavroDevice::KavroDeviceConfiguration&,
                                                                         SerializeData&);
template <> void Serialize<Graph::KavroDevice::KavroDeviceState>(Graph::KavroDevice::KavroDeviceState&,
                                                                 SerializeData&);
} // namespace Varnel
