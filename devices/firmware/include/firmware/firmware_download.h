#pragma once

// Loading firmware into a device that runs only its USB controller's boot
// loader (it enumerates with no endpoints). The FX3 protocol serves the
// Kavro Pro models and the MSO, the FX2 protocol (8051 held in reset) the
// four older models. Everything runs synchronously on the calling thread
// (the devices manager's connection thread) and logs in the "usb" category.
//
// Built-in images are files shipped beside the program: the folder named by
// VARNEL_FIRMWARE_PATH, else "firmware" next to the executable, holding
// "kavro.hex", "kavro16.hex", "kavro4.hex", "kavro8.hex", "kavro_pro8.img"
// and "kavro_pro16.img". Each is read and parsed once per process and kept.

#include "firmware/firmware_image.h"
#include "task_executor/dependency_injector.h"
#include "varnel_base/device_type.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace Varnel {

class UsbDevice;

// The firmware download's view of the drivers' optional test-hook service:
// an FX3 image file that replaces the built-in one of the Kavro Pro models.
// The drivers' DeviceTester (with its other hooks) derives from it, so one
// registered tester answers both lookups; the server registers none.
class CustomFirmwareSource : public virtual DependencyInjectionBase {
public:
    ~CustomFirmwareSource() override;
    std::optional<std::string> customFx3FirmwarePath;
};

// False for a device without endpoints (the boot loader exposes none);
// otherwise the drivers' responsiveness test, which may throw
// RecoverableException.
[[nodiscard]] bool IsFirmwareDownloaded(UsbDevice& device,
                                        const std::function<bool(UsbDevice&)>& isDeviceResponsive);

// The built-in image of a Kavro model; any other type is an assertion
// failure. Throws DeviceError when the image file cannot be read or parsed,
// std::runtime_error from the Intel HEX parser.
[[nodiscard]] FirmwareImage GetFirmwareForDeviceType(DeviceType type);

// The folder the built-in images are read from.
[[nodiscard]] std::filesystem::path FirmwareDirectory();

// Downloads the firmware of the device's type, or the custom FX3 image of a
// CustomFirmwareSource in the injector for the Kavro Pro models. An MSO is an
// assertion failure (it downloads its own image). An unreadable or empty
// custom file throws std::invalid_argument
// "custom firmware image path {} failed to load".
void DownloadFirmware(DependencyInjector& injector, UsbDevice& device);

// Downloads the given image by the protocol of the device's type; an image of
// the other protocol is an assertion failure. Transfer failures throw from
// the device; a transfer that moves fewer bytes than sent throws
// UsbTransferLengthError. Nothing is retried.
void DownloadFirmware(UsbDevice& device, const FirmwareImage& image);

} // namespace Varnel
