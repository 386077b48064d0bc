#pragma once

// The server's list of capture devices. A DevicesManager owns every device it
// knows (real ones found by its hot-plug thread, simulated ones added on
// request) in a registry keyed by DeviceInstanceId, announces connections,
// disconnections, connection errors and the end of the first search through
// four callback providers, and hands each device to one holder at a time as a
// DeviceHandle. The App and the device list node reach it through the
// DevicesManagerProvider in their injector.
//
// Locks: mDevicesMutex and mPendingReconnectsMutex are never held together.
// Callbacks fire after mDevicesMutex is released, except the disconnected
// callbacks of a forced removal (a device connecting with the DeviceId of a
// registered one), which fire with it held. Callbacks must therefore not call
// the manager's locking operations synchronously; post the event on instead.

#include "devices_manager/base_usb_manager.h"
#include "devices_manager/device_driver_factory.h"
#include "devices_manager/device_instance_id.h"
#include "devices_manager/logic_analyzer_settings.h"
#include "devices_manager/simulation_device_config.h"

#include "graph_data/callback_provider.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_handle.h"
#include "varnel_base/device_type.h"
#include "varnel_base/ids.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace Varnel {

class GenericDevice;
class UsbDevice;
class DevicesManager;

// A device's serial number as given to AddFakeDevice.
struct UsbDeviceId {
    uint64_t value = 0;
};

struct ManagedDevice {
    DeviceId deviceId;
    // Empty for a simulated device.
    std::shared_ptr<UsbDevice> usbDevice;
    std::shared_ptr<GenericDevice> device;
};

// Exclusive use of one acquired device. Ending the handle (destruction,
// Release, or being moved over) resets the device to its defaults and gives
// the id back to its manager when the manager still exists. Keeps the driver
// alive even after the device left the registry. Movable, not copyable; a
// moved-from handle is empty.
class DeviceHandle {
public:
    DeviceHandle() = default;
    DeviceHandle(std::weak_ptr<DevicesManager> manager, std::shared_ptr<GenericDevice> device, DeviceInstanceId id);
    DeviceHandle(DeviceHandle&& other) noexcept;
    // Ends the handle's own device first, then takes over the other's.
    DeviceHandle& operator=(DeviceHandle&& other) noexcept;
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    ~DeviceHandle();

    // Gives the device back now; the handle is empty afterwards.
    void Release();

    [[nodiscard]] const std::shared_ptr<GenericDevice>& device() const { return mDevice; }
    [[nodiscard]] DeviceInstanceId id() const { return mId; }

private:
    std::weak_ptr<DevicesManager> mManager;
    std::shared_ptr<GenericDevice> mDevice;
    DeviceInstanceId mId;
};

// Always created with std::make_shared. Any thread may call the public
// operations; the manager must not be destroyed on its own hot-plug thread.
class DevicesManager : public std::enable_shared_from_this<DevicesManager> {
public:
    using InitialSearchCompleteCallbacks = Graph::Detail::CallbackProviderImplementation<std::function<void()>>;
    using DeviceConnectedCallbacks = Graph::Detail::CallbackProviderImplementation<
        std::function<void(DeviceInstanceId, std::shared_ptr<GenericDevice>)>>;
    using DeviceDisconnectedCallbacks =
        Graph::Detail::CallbackProviderImplementation<std::function<void(DeviceInstanceId)>>;
    using ConnectionErrorCallbacks =
        Graph::Detail::CallbackProviderImplementation<std::function<void(ConnectionError)>>;

    // The driver factory comes from the injector when it holds one; without
    // one, USB discovery finds nothing and simulated devices cannot be added.
    // usbScanningEnabled 0 turns USB discovery off.
    DevicesManager(DependencyInjector injector, int32_t usbScanningEnabled);
    // For tests and other platforms: a USB manager of the caller's.
    DevicesManager(DependencyInjector injector, int32_t usbScanningEnabled, std::unique_ptr<BaseUsbManager> usbManager);
    // Stops and joins the hot-plug thread, then cancels the pending reconnect
    // timeouts (a running one is waited for).
    ~DevicesManager();
    DevicesManager(const DevicesManager&) = delete;
    DevicesManager& operator=(const DevicesManager&) = delete;

    // Starts the hot-plug thread; call once. With scanning disabled the thread
    // only reports the initial search complete and ends.
    void Start();

    // Snapshot of the registry in ascending id order.
    [[nodiscard]] std::map<DeviceInstanceId, std::shared_ptr<GenericDevice>> GetDevices() const;

    // The settings and LED kind of a registered logic analyzer, read under the
    // devices mutex; the device need not be acquired. Empty for an unknown id.
    // Throws VarnelException "getting device settings for a
    // non-LogicAnalyzerDevice" for any other driver.
    [[nodiscard]] std::optional<LogicAnalyzerSettings> GetDeviceSettings(DeviceInstanceId id) const;

    // Empty for an unknown id. Throws VarnelException "device is already
    // acquired" when a handle for the id exists.
    [[nodiscard]] std::optional<DeviceHandle> AcquireDeviceById(DeviceInstanceId id);
    // Called by the handle. Throws VarnelException
    // "device_instance_id not found in mAcquiredDevices" when not acquired.
    void ReleaseDeviceHandle(DeviceInstanceId id);

    // Stores the flag and hands it to every KavroPro16 driver registered now
    // or built later.
    void SetOverrideUsb2PowerLimit(bool value);
    [[nodiscard]] bool GetOverrideUsb2PowerLimit() const;

    // Builds, initializes and registers a simulated device on the calling
    // thread, then fires the connected callbacks. Throws VarnelException
    // "Can not add fake device, device_id `<serial>/<type>` already exists."
    // when a registered device has the same DeviceId (nothing is registered);
    // the driver's own errors pass through likewise.
    DeviceInstanceId AddFakeDevice(UsbDeviceId usbDeviceId, const SimulationConfig& config);
    DeviceInstanceId AddFakeDevice(UsbDeviceId usbDeviceId, DeviceType type);
    // Removes the first registered device with this DeviceId, stopping a logic
    // analyzer first, and fires the disconnected callbacks. Throws
    // VarnelException "Invalid device_id" when none has it, and
    // "must be a simulation device" for a device found on the bus (it stays).
    void RemoveFakeDataDevice(DeviceId deviceId);

    [[nodiscard]] const std::shared_ptr<InitialSearchCompleteCallbacks>& GetInitialSearchCompleteCallbacks() const;
    [[nodiscard]] const std::shared_ptr<DeviceConnectedCallbacks>& GetDeviceConnectedCallbacks() const;
    [[nodiscard]] const std::shared_ptr<DeviceDisconnectedCallbacks>& GetDeviceDisconnectedCallbacks() const;
    [[nodiscard]] const std::shared_ptr<ConnectionErrorCallbacks>& GetConnectionErrorCallbacks() const;

    // Whether the first search for devices has ended.
    [[nodiscard]] bool IsInitialSearchComplete() const;

protected:
    // Body of the hot-plug thread.
    void CheckForConnectionThread();
    // Connects one newly found device; runs on the hot-plug thread. A
    // DeviceError of the connection is reported as a connection error and
    // rethrown.
    void AddNewDevice(const std::shared_ptr<UsbDevice>& usbDevice, DeviceType type);
    // Removes a device that disappeared: its RecordConnection hook, erase,
    // disconnected callbacks. Nothing for an unknown id.
    void RemoveDevice(DeviceInstanceId id);

private:
    struct PendingReconnect {
        DeviceType type;
        Tasks::TaskHandle task;
    };

    // REQUIRES: mDevicesMutex held.
    DeviceInstanceId RegisterLocked(DeviceId deviceId, std::shared_ptr<UsbDevice> usbDevice,
                                    std::shared_ptr<GenericDevice> device);
    // REQUIRES: mDevicesMutex held. Calls the driver's RecordConnection hook
    // and returns the removed device (empty when none was registered under
    // the id).
    std::shared_ptr<GenericDevice> EraseLocked(DeviceInstanceId id);
    void ReconnectTimedOut(DeviceType type);
    void FireInitialSearchComplete();
    [[nodiscard]] std::shared_ptr<DeviceDriverFactory> RequireFactory() const;

    std::shared_ptr<InitialSearchCompleteCallbacks> mInitialSearchCompleteCallbacks;
    std::shared_ptr<DeviceConnectedCallbacks> mDeviceConnectedCallbacks;
    std::shared_ptr<DeviceDisconnectedCallbacks> mDeviceDisconnectedCallbacks;
    std::shared_ptr<ConnectionErrorCallbacks> mConnectionErrorCallbacks;
    const int32_t mUsbScanningEnabled;
    // Written once by the hot-plug thread.
    std::atomic<bool> mInitialSearchComplete{false};
    // Guards mDevices, mAcquiredDevices and mConnectionThread.
    mutable std::mutex mDevicesMutex;
    std::map<DeviceInstanceId, ManagedDevice> mDevices;
    std::set<DeviceInstanceId> mAcquiredDevices;
    std::atomic<bool> mStopThread{false};
    std::thread mConnectionThread;
    // Guards mPendingReconnects only.
    std::mutex mPendingReconnectsMutex;
    std::vector<PendingReconnect> mPendingReconnects;
    std::atomic<bool> mOverrideUsb2PowerLimit{false};
    uint64_t mNextDeviceInstanceId = 1000;  // guarded by mDevicesMutex
    DependencyInjector mInjector;
    std::shared_ptr<DeviceDriverFactory> mFactory;  // may be empty
    std::unique_ptr<BaseUsbManager> mUsbManager;
};

// Builds and hands out the process's DevicesManager. Not synchronized: one
// thread at a time (the App while starting, a device list node while it
// initializes).
class DevicesManagerProvider : public virtual DependencyInjectionBase {
public:
    // Keeps a clone of `injector` without its first DevicesManagerProvider.
    DevicesManagerProvider(DependencyInjector injector, int32_t usbScanningEnabled);
    ~DevicesManagerProvider() override;

    // The manager, built on first use.
    [[nodiscard]] std::shared_ptr<DevicesManager> GetDevicesManager();
    // Builds a new manager and drops this provider's reference to the old one.
    void Reset();

private:
    DependencyInjector mInjector;
    std::shared_ptr<DevicesManager> mDevicesManager;
    int32_t mUsbScanningEnabled;
};

// Driver choice for a found device (the hot-plug thread's connection step):
// a Kavro model goes to HandleUsbDeviceConnectionForKavroDevice, the MSO to its
// own handler; std::invalid_argument "invalid device type" otherwise.
[[nodiscard]] DeviceConnectionResult HandleUsbDeviceConnection(DeviceDriverFactory& factory,
                                                               DependencyInjector injector,
                                                               std::shared_ptr<UsbDevice> usbDevice,
                                                               bool overrideUsb2PowerLimit);
// Firmware running: the model's driver; otherwise the firmware is sent and
// DeviceReenumerationExpected returned.
[[nodiscard]] DeviceConnectionResult HandleUsbDeviceConnectionForKavroDevice(DeviceDriverFactory& factory,
                                                                             DependencyInjector injector,
                                                                             std::shared_ptr<UsbDevice> usbDevice,
                                                                             bool overrideUsb2PowerLimit);

// The simulated devices the App and the device list node add at start, in
// order: 1000003 Kavro8, 1000004 KavroPro8, 1000001 KavroPro16.
struct StandardSimulatedDevice {
    uint64_t serial;
    DeviceType type;
};
inline constexpr StandardSimulatedDevice kStandardSimulatedDevices[] = {
    {1000003, DeviceType::Kavro8},
    {1000004, DeviceType::KavroPro8},
    {1000001, DeviceType::KavroPro16},
};

} // namespace Varnel
