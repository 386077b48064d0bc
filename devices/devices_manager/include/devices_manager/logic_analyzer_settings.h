#pragma once

// What the devices manager reports of a logic analyzer it holds: the driver's
// current settings and the kind of LED the device has.

#include "varnel_base/reflected_enum.h"

#include <cstdint>
#include <memory>

namespace Varnel {

// Defined with the Kavro drivers (kavro_interface/device_settings.h), which
// sit above the devices manager; the manager only passes a copy along.
class DeviceSettings;

// None: no LED; Single: a single-colour LED with a brightness; RGB: an LED
// with red, green and blue values.
VARNEL_REFLECTED_ENUM(LedType, int32_t, None = 0, Single = 1, RGB = 2);

struct LogicAnalyzerSettings {
    // A copy of the settings the driver built for this query; never shared
    // with the driver. Always set by the drivers' factory (the test fake of
    // the devices manager, which has no settings type, leaves it empty).
    std::shared_ptr<const DeviceSettings> settings;
    LedType ledType = LedType::None;
};

} // namespace Varnel
