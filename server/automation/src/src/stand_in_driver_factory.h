#pragma once

// The driver factory the server hands to its App until the device drivers'
// own factory exists: it builds the App's simulated devices as drivers that
// only appear in device lists (ready at once, no inputs), and finds no USB
// devices.
//
// TODO(Kavro device drivers issue): replace with the drivers library's
// DeviceDriverFactory, which builds simulated devices that capture.

#include "devices_manager/device_driver_factory.h"

#include <memory>

namespace Varnel::Automation {

[[nodiscard]] std::shared_ptr<DeviceDriverFactory> MakeStandInDriverFactory();

} // namespace Varnel::Automation
