/*
 * Gives the device configuration and device state their type names and maps their fields to keys.
 * One Serialize function per type serves both directions: SerializeData knows whether it is
 * reading or writing, so a field is named once and the two directions cannot drift apart. The
 * configuration is split into capabilities, which say what a device offers, and settings, which
 * say what is selected; the small types serialized first are the elements nested inside those two.
 */
#include "kavro_device_node/kavro_device_configuration.h"

#include "varnel_base/type_name.h"

namespace Varnel::Graph::KavroDevice {

VARNEL_DEFINE_TYPE_NAME(KavroDeviceConfiguration,
                        "Varnel::Graph::KavroDevice::KavroDeviceConfiguration")
KavroDeviceConfiguration::KavroDeviceConfiguration() : ConvertableObject(TypeName()) {}
KavroDeviceConfiguration::~KavroDeviceConfiguration() = default;

} // namespace Varnel::Graph::KavroDevice

namespace Varnel::Graph::KavroDevice {

VARNEL_DEFINE_TYPE_NAME(KavroDeviceState, "Varnel::Graph::KavroDevice::KavroDeviceState")
KavroDeviceState::KavroDeviceState() : ConvertableObject(TypeName()) {}
KavroDeviceState::~KavroDeviceState() = default;

} // namespace Varnel::Graph::KavroDevice

namespace Varnel {

using namespace Graph::KavroDevice;

// Type and index together identify a selection, so digital 0 and analog 0 are separate entries
// even though the index is the same.
template <>
void Serialize<DeviceChannel>(DeviceChannel& target, SerializeData& data)
{
    SerializeField(target.type, "/type", data);
    SerializeField(target.index, "/index", data);
}

template <>
void Serialize<ChannelState>(ChannelState& target, SerializeData& data)
{
    SerializeField(target.enabled, "/enabled", data);
    SerializeField(target.channel, "/channel", data);
}

template <>
void Serialize<ChannelCapabilityEntry>(ChannelCapabilityEntry& target, SerializeData& data)
{
    SerializeField(target.type, "/type", data);
    SerializeField(target.index, "/index", data);
    SerializeField(target.capability, "/capability", data);
}

template <>
void Serialize<SampleRatePair>(SampleRatePair& target, SerializeData& data)
{
    if (data.IsWriting()) {
        Detail::PrepareObject(data);  // an empty pair is still an object
    }
    SerializeField(target.digital, "/digital", data);
    SerializeField(target.analog, "/analog", data);
}

// The description doubles as the key: a SetDigitalVoltageThreshold request picks a threshold by
// this text.
template <>
void Serialize<DigitalThresholdOption>(DigitalThresholdOption& target, SerializeData& data)
{
    SerializeField(target.description, "/description", data);
}

template <>
void Serialize<SingleLed>(SingleLed& target, SerializeData& data)
{
    // The id records which LED alternative the fields belong to, since a brightness and a colour
    // share the same "/led" slot.
    SerializeVariantId(SingleLed::kVariantId, data);
    SerializeField(target.brightness, "/brightness", data);
}

template <>
void Serialize<RgbLed>(RgbLed& target, SerializeData& data)
{
    SerializeVariantId(RgbLed::kVariantId, data);
    SerializeField(target.red, "/red", data);
    SerializeField(target.green, "/green", data);
    SerializeField(target.blue, "/blue", data);
}

template <>
void Serialize<KavroDeviceConfiguration::Capabilities>(KavroDeviceConfiguration::Capabilities& target,
                                                       SerializeData& data)
{
    SerializeField(target.channelCapabilities, "/channelCapabilities", data);
    SerializeField(target.sampleRateOptions, "/sampleRateOptions", data);
    SerializeField(target.digitalThresholdOptions, "/digitalThresholdOptions", data);
    SerializeField(target.ledType, "/ledType", data);
    SerializeField(target.isPhysicalDevice, "/isPhysicalDevice", data);
    SerializeField(target.hasLimitedBandwidth, "/hasLimitedBandwidth", data);
}

// The order of enabledChannels matters. Its first entry is the channel that HandleEnableChannels
// turns back on when a request would leave nothing enabled.
template <>
void Serialize<KavroDeviceConfiguration::Settings>(KavroDeviceConfiguration::Settings& target, SerializeData& data)
{
    SerializeField(target.enabledChannels, "/enabledChannels", data);
    SerializeField(target.sampleRate, "/sampleRate", data);
    SerializeField(target.digitalThreshold, "/digitalThreshold", data);
    SerializeField(target.led, "/led", data);
}

template <>
void Serialize<KavroDeviceConfiguration>(KavroDeviceConfiguration& target, SerializeData& data)
{
    SerializeField(target.capabilities, "/capabilities", data);
    SerializeField(target.settings, "/settings", data);
}

// The flags capturing and captureCompleteAndDoneProcessing are separate because queued data is
// still processed after sampling stops; in that interval both are false.
template <>
void Serialize<KavroDeviceState>(KavroDeviceState& target, SerializeData& data)
{
    SerializeField(target.deviceInstanceId, "/deviceInstanceId", data);
    // Written as text because many JSON readers hold numbers as doubles, which are exact only up
    // to 2^53. The id 9007199254740993 would come back as 9007199254740992.
    SerializeUint64AsStringField(target.deviceId, "/deviceId", data);
    SerializeField(target.name, "/name", data);
    SerializeField(target.deviceType, "/deviceType", data);
    SerializeField(target.captureLatestTime, "/captureLatestTime", data);
    SerializeField(target.error, "/error", data);
    SerializeField(target.errorMessage, "/errorMessage", data);
    SerializeField(target.capturing, "/capturing", data);
    SerializeField(target.captureCompleteAndDoneProcessing, "/captureCompleteAndDoneProcessing", data);
    SerializeField(target.deviceAcquired, "/deviceAcquired", data);
    SerializeField(target.totalMemoryPendingMb, "/totalMemoryPendingMb", data);
}

} // namespace Varnel
