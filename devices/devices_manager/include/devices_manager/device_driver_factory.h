#pragma once

// The seam between the devices manager and the device drivers. The Kavro and
// MSO drivers live in libraries above this one, so the manager reaches them
// only through a DeviceDriverFactory that it finds in its injector. The drivers'
// library implements it and the App adds it to its injector; tests add fakes.

#include "devices_manager/logic_analyzer_settings.h"
#include "devices_manager/simulation_device_config.h"

#include "task_executor/dependency_injector.h"
#include "varnel_base/device_type.h"
#include "varnel_base/ids.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Varnel {

class GenericDevice;
class UsbDevice;

// Firmware was sent; the device will disconnect and come back running it.
struct DeviceReenumerationExpected {};

// The driver of a device whose firmware runs, built but not yet initialized.
struct DeviceConnected {
    std::shared_ptr<GenericDevice> device;
};

using DeviceConnectionResult = std::variant<DeviceReenumerationExpected, DeviceConnected>;

// How discovery recognises a model on the bus.
struct UsbDeviceIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    DeviceType type = DeviceType::Unknown;
};

// Called on the hot-plug thread (USB operations, driver construction), on the
// threads that add simulated devices, and on whichever thread stops or resets
// a device; implementations must allow concurrent calls.
class DeviceDriverFactory : public virtual DependencyInjectionBase {
public:
    ~DeviceDriverFactory() override;

    // The models discovery looks for, in scanning order.
    [[nodiscard]] virtual std::vector<UsbDeviceIdentity> GetUsbDeviceIdentities() const = 0;
    // A transport for a found device; no I/O until the device is opened.
    [[nodiscard]] virtual std::shared_ptr<UsbDevice> CreateUsbDevice(const std::string& path,
                                                                     DeviceType type) = 0;

    // Whether the device's firmware runs (judged from its endpoints and, for a
    // Kavro model, a responsiveness test). DeviceError on failure.
    [[nodiscard]] virtual bool IsFirmwareDownloaded(const std::shared_ptr<UsbDevice>& usbDevice) = 0;
    // Sends the model's firmware; the device then re-enumerates. DeviceError
    // on failure.
    virtual void DownloadFirmware(DependencyInjector injector, const std::shared_ptr<UsbDevice>& usbDevice) = 0;
    // The driver of a Kavro model whose firmware runs, owned by a shared
    // pointer and not initialized. std::invalid_argument "invalid device type"
    // for another type.
    [[nodiscard]] virtual std::shared_ptr<GenericDevice> CreateKavroDevice(
        DependencyInjector injector, const std::shared_ptr<UsbDevice>& usbDevice, DeviceType type,
        bool overrideUsb2PowerLimit) = 0;
    // The MSO's own connection handler: firmware or driver.
    [[nodiscard]] virtual DeviceConnectionResult HandleMsoConnection(DependencyInjector injector,
                                                                     const std::shared_ptr<UsbDevice>& usbDevice) = 0;

    // The simulated driver of the configuration's model with the given id,
    // owned by a shared pointer and not initialized.
    [[nodiscard]] virtual std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector,
                                                                               DeviceId deviceId,
                                                                               const SimulationConfig& config) = 0;

    // Model operations the manager needs of drivers it only knows as
    // GenericDevice.
    // Stops a logic analyzer's capture; false (nothing done) for other drivers.
    virtual bool StopLogicAnalyzer(GenericDevice& device) = 0;
    // Hands the flag to a KavroPro16 driver; nothing for other drivers.
    virtual void SetOverrideUsb2PowerLimit(GenericDevice& device, bool value) = 0;
    // Shows that the device is connected: green on an RGB LED, level 15 on a
    // single LED, nothing without one.
    virtual void ShowConnectedLed(GenericDevice& device) = 0;

    // What the device list shows of a driver.
    // A logic analyzer: whether its settings have limited bandwidth; an MSO:
    // whether it hangs on a link slower than SuperSpeed; nothing for a driver
    // that is neither.
    [[nodiscard]] virtual std::optional<bool> HasLimitedBandwidth(GenericDevice& device) = 0;
    // The board revision text of an FPGA model once its driver parsed one;
    // nothing otherwise (always nothing for simulated devices).
    [[nodiscard]] virtual std::optional<std::string> GetBoardRevision(GenericDevice& device) = 0;
    // A logic analyzer's current settings (a fresh copy) and LED kind;
    // nothing for a driver that is no logic analyzer.
    [[nodiscard]] virtual std::optional<LogicAnalyzerSettings> GetLogicAnalyzerSettings(GenericDevice& device) = 0;
    // Asks an MSO to start its firmware update (it only queues the request);
    // false, with nothing done, for any other driver.
    virtual bool StartMsoFirmwareUpdate(GenericDevice& device) = 0;
};

} // namespace Varnel
