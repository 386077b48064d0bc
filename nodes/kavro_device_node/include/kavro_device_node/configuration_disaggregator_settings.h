#pragma once

// The disaggregator settings of a capture started with a device node's
// configuration settings.

#include "kavro_device_node/kavro_device_configuration.h"

#include "kavro_interface/disaggregator_settings.h"

namespace Varnel::Graph {

[[nodiscard]] DisaggregatorSettingsData BuildDisaggregatorSettings(
    DeviceType deviceType, const KavroDevice::KavroDeviceConfiguration::Settings& settings,
    GraphTime startTime);

} // namespace Varnel::Graph
