#pragma once

// KavroDriverFactory: the device drivers of the Kavro models and the MSO for
// the devices manager. Simulated devices of all seven models are real
// simulated drivers; connected devices get the drivers whose USB paths this
// build has, and an MSO goes to its own connection handler.
//
// Stateless; any thread.

#include "devices_manager/device_driver_factory.h"

namespace Varnel {

class KavroDriverFactory : public DeviceDriverFactory {
public:
    // No model yet: discovery lists nothing until the models' USB identities
    // are configured.
    [[nodiscard]] std::vector<UsbDeviceIdentity> GetUsbDeviceIdentities() const override;
    [[nodiscard]] std::shared_ptr<UsbDevice> CreateUsbDevice(const std::string& path, DeviceType type) override;
    [[nodiscard]] bool IsFirmwareDownloaded(const std::shared_ptr<UsbDevice>& usbDevice) override;
    void DownloadFirmware(DependencyInjector injector, const std::shared_ptr<UsbDevice>& usbDevice) override;
    [[nodiscard]] std::shared_ptr<GenericDevice> CreateKavroDevice(DependencyInjector injector,
                                                                   const std::shared_ptr<UsbDevice>& usbDevice,
                                                                   DeviceType type,
                                                                   bool overrideUsb2PowerLimit) override;
    // HandleUsbDeviceConnectionForMsoDevice.
    [[nodiscard]] DeviceConnectionResult HandleMsoConnection(DependencyInjector injector,
                                                             const std::shared_ptr<UsbDevice>& usbDevice) override;
    // The Kavro models and the MSO (MsoDevice of the configuration's pod);
    // std::invalid_argument "invalid device type" otherwise.
    [[nodiscard]] std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector,
                                                                       DeviceId deviceId,
                                                                       const SimulationConfig& config) override;
    bool StopLogicAnalyzer(GenericDevice& device) override;
    void SetOverrideUsb2PowerLimit(GenericDevice& device, bool value) override;
    void ShowConnectedLed(GenericDevice& device) override;
    [[nodiscard]] std::optional<bool> HasLimitedBandwidth(GenericDevice& device) override;
    [[nodiscard]] std::optional<std::string> GetBoardRevision(GenericDevice& device) override;
    [[nodiscard]] std::optional<LogicAnalyzerSettings> GetLogicAnalyzerSettings(GenericDevice& device) override;
    bool StartMsoFirmwareUpdate(GenericDevice& device) override;
};

} // namespace Varnel
