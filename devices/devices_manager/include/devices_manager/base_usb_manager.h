#pragma once

// USB discovery: a USB manager lists the attached devices of the known models
// and reports which appeared and which disappeared since its previous scan. It
// never opens or talks to a device. Owned by one devices manager and used only
// on its hot-plug thread.

#include "varnel_base/device_type.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel {

class DeviceDriverFactory;
class UsbDevice;

struct UsbDeviceChanges {
    std::vector<std::shared_ptr<UsbDevice>> added;
    // Reported with the same objects that were reported added.
    std::vector<std::shared_ptr<UsbDevice>> removed;
};

class BaseUsbManager {
public:
    virtual ~BaseUsbManager();

    // One scan. Enumeration failures are logged and give an empty result.
    [[nodiscard]] virtual UsbDeviceChanges Update() = 0;
    // True when Update waits for the next bus event itself; otherwise the
    // caller pauses between scans.
    [[nodiscard]] virtual bool IsEventDriven() = 0;

    // Whether devices of `type` are never to be added: VARNEL_IGNORE_DEVICE
    // (display names split at ",", read once per process) names it, or, when
    // it names no type, VARNEL_PROMPT_FOR_DEVICE is set and the user did not
    // allow the connection.
    [[nodiscard]] static bool ShouldIgnoreDeviceType(DeviceType type);
};

// The path of a device found on the bus: "usb-<bus>-<ports>-vid_<vvvv>&pid_<pppp>#<serial>#&<port>",
// where <ports> is the dotted port chain and <port> the last port number. The
// serial sits between the last two "#" and the port after the last "&", the
// places the filters look for them.
[[nodiscard]] std::string MakeUsbDevicePath(int bus, const std::vector<int>& portChain, uint16_t vendorId,
                                            uint16_t productId, std::string_view serial);

// The text between the last two "#" of `path` when it is exactly 5 characters
// long; otherwise nothing (a wrong length is logged).
[[nodiscard]] std::optional<std::string> ExtractSerialNumberFromDevicePath(std::string_view path);
// The decimal number right after the last "&"; nothing (logged) when there is
// no "&", no digit follows it, or the number does not fit an int.
[[nodiscard]] std::optional<int> GetPortFromDevicePath(std::string_view path);
// VARNEL_ALLOW_BY_SERIAL: whether a device with this path is listed.
[[nodiscard]] bool PassesSerialFilter(std::string_view path);
// VARNEL_ALLOW_BY_LOCATION: whether a device with this location text is listed.
[[nodiscard]] bool PassesLocationFilter(std::string_view location);
// VARNEL_ALLOW_BY_PORT: whether a new path is ignored. A path without a port,
// or a setting that is not a decimal int, ignores the device (logged).
[[nodiscard]] bool ShouldIgnoreDevicePathByDeviceFilter(std::string_view path);

// What one scan of the bus found: a path, the model, and the location text of
// the device (bus and port chain).
struct FoundUsbDevice {
    std::string path;
    DeviceType type = DeviceType::Unknown;
    std::string location;
};

// The enumeration under a scanning USB manager. Throws RecoverableException
// when the bus cannot be listed.
class UsbBusEnumerator {
public:
    virtual ~UsbBusEnumerator();
    [[nodiscard]] virtual std::vector<FoundUsbDevice> Enumerate() = 0;
    // True when the bus reports arrivals and departures itself; then
    // WaitForChange paces the scans. Default: false (the caller polls).
    [[nodiscard]] virtual bool IsEventDriven();
    // Waits a short while (at most 100 ms) for a bus event; true when the bus
    // may have changed since the last scan. Default: true at once.
    [[nodiscard]] virtual bool WaitForChange();
};

// A libusb enumerator over the identities the driver factory names. Where
// libusb supports hot-plug events it is event driven (a scan follows each
// arrival or departure), otherwise it is polled.
[[nodiscard]] std::unique_ptr<UsbBusEnumerator> MakeLibusbEnumerator(std::shared_ptr<DeviceDriverFactory> factory);

// The USB manager of this platform: scans with an enumerator (the libusb one
// in the program), filters, creates a UsbDevice per new path through the
// driver factory and keeps the known and ignored paths. Event driven when its
// enumerator is: Update then waits for a bus event first and reports nothing
// when none came.
class ScanningUsbManager : public BaseUsbManager {
public:
    ScanningUsbManager(std::unique_ptr<UsbBusEnumerator> enumerator, std::shared_ptr<DeviceDriverFactory> factory);
    ~ScanningUsbManager() override;

    UsbDeviceChanges Update() override;
    bool IsEventDriven() override;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace Varnel
