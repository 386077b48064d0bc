/*
 * Copies the enabled channels and sample rates of a device configuration into the capture form
 * that the other BuildDisaggregatorSettings overload takes, then lets that overload produce the
 * result.
 */
#include "kavro_device_node/configuration_disaggregator_settings.h"

namespace Varnel::Graph {

DisaggregatorSettingsData BuildDisaggregatorSettings(
    DeviceType deviceType, const KavroDevice::KavroDeviceConfiguration::Settings& settings,
    GraphTime startTime)
{
    DisaggregatorCaptureSettings capture;
    capture.mEnabledChannels.reserve(settings.enabledChannels.size());
    for (const KavroDevice::DeviceChannel& channel : settings.enabledChannels) {
        // A type other than Analog is taken as Digital. List order and duplicates carry over
        // unchanged.
        capture.mEnabledChannels.push_back(
            {channel.type == KavroDevice::ChannelType::Analog
                 ? DisaggregatorCaptureSettings::ChannelKind::Analog
                 : DisaggregatorCaptureSettings::ChannelKind::Digital,
             channel.index});
    }
    capture.mDigitalSampleRate = settings.sampleRate.digital;
    capture.mAnalogSampleRate = settings.sampleRate.analog;
    return BuildDisaggregatorSettings(deviceType, capture, startTime);
}

} // namespace Varnel::Graph
