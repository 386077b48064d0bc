#pragma once

// Fake drivers, a scripted driver factory and a scripted USB manager for the
// tests of the devices manager and of its users.

#include "devices_manager/base_usb_manager.h"
#include "devices_manager/device_driver_factory.h"

#include "base_device/generic_device.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Varnel::Testing {

// A driver that records what the manager did to it.
class FakeDevice : public GenericDevice {
public:
    FakeDevice(DeviceId id, bool simulation) : mId(id), mSimulation(simulation) {}

    void Initialize() override;
    void ResetToDefault() override { ++mResets; }
    void RecordConnection() override { ++mDisconnectHooks; }
    bool IsSimulation() const override { return mSimulation; }
    DeviceId GetDeviceId() const override { return mId; }
    void ChangeState(DeviceState state) { SetDeviceState(std::move(state)); }
    void SetDataSources(std::vector<DataSourceDescription> sources) { mDataSources = std::move(sources); }
    std::vector<DataSourceDescription> GetDataSources() const override { return mDataSources; }

    // Runs inside Initialize when set (throw from it to fail it).
    std::function<void()> mInitializeHook;
    std::atomic<int> mResets{0};
    std::atomic<int> mDisconnectHooks{0};
    std::atomic<int> mInitializations{0};
    std::atomic<int> mStops{0};
    std::atomic<int> mLedCalls{0};
    std::atomic<bool> mOverride{false};
    std::atomic<bool> mFirmwareUpdateStarted{false};

private:
    DeviceId mId;
    bool mSimulation;
    std::vector<DataSourceDescription> mDataSources;
};

// Builds FakeDevices for every kind of connection. A USB device runs its
// firmware unless the test listed it in mWithoutFirmware; a download takes it
// off that list. Drivers of USB devices get serials 1, 2, ... in build order.
// Model operations act on FakeDevices by their type: KavroPro16 takes the
// override, Mso is no logic analyzer and accepts a firmware update, Unknown is
// neither a logic analyzer nor an MSO. A logic analyzer reports the LED kind of
// its model and no settings (the settings type belongs to the real drivers).
class FakeDriverFactory : public DeviceDriverFactory {
public:
    std::vector<UsbDeviceIdentity> GetUsbDeviceIdentities() const override { return {}; }
    std::shared_ptr<UsbDevice> CreateUsbDevice(const std::string& path, DeviceType type) override;
    bool IsFirmwareDownloaded(const std::shared_ptr<UsbDevice>& usbDevice) override;
    void DownloadFirmware(DependencyInjector injector, const std::shared_ptr<UsbDevice>& usbDevice) override;
    std::shared_ptr<GenericDevice> CreateKavroDevice(DependencyInjector injector,
                                                     const std::shared_ptr<UsbDevice>& usbDevice, DeviceType type,
                                                     bool overrideUsb2PowerLimit) override;
    DeviceConnectionResult HandleMsoConnection(DependencyInjector injector,
                                               const std::shared_ptr<UsbDevice>& usbDevice) override;
    std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId deviceId,
                                                         const SimulationConfig& config) override;
    bool StopLogicAnalyzer(GenericDevice& device) override;
    void SetOverrideUsb2PowerLimit(GenericDevice& device, bool value) override;
    void ShowConnectedLed(GenericDevice& device) override;
    std::optional<bool> HasLimitedBandwidth(GenericDevice& device) override;
    std::optional<std::string> GetBoardRevision(GenericDevice& device) override;
    std::optional<LogicAnalyzerSettings> GetLogicAnalyzerSettings(GenericDevice& device) override;
    bool StartMsoFirmwareUpdate(GenericDevice& device) override;

    // Guards everything below.
    std::mutex mMutex;
    // USB devices that show no firmware yet; a download removes them.
    std::vector<const UsbDevice*> mWithoutFirmware;
    int mDownloads = 0;
    // Serial given to the driver of the next real device of each call.
    uint64_t mNextSerial = 1;
    // Override flag the last KavroPro16 driver was built with.
    std::optional<bool> mLastBuiltOverride;
    std::vector<std::shared_ptr<FakeDevice>> mBuilt;
};

// Hands out scripted scan results, one per Update; an empty result when the
// script is exhausted.
class FakeUsbManager : public BaseUsbManager {
public:
    struct Script {
        std::mutex mutex;
        std::deque<UsbDeviceChanges> scans;
        std::atomic<int> updates{0};
    };

    explicit FakeUsbManager(std::shared_ptr<Script> script) : mScript(std::move(script)) {}
    UsbDeviceChanges Update() override;
    bool IsEventDriven() override { return false; }

private:
    std::shared_ptr<Script> mScript;
};

} // namespace Varnel::Testing
