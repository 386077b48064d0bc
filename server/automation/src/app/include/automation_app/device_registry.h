#pragma once

// The App's view of the devices manager: the connected devices by instance
// id, exclusive acquisition, simulated devices and the end of the first
// device search.
//
// TODO: the devices manager (DevicesManager, DevicesManagerProvider and
// DeviceHandle of devices/devices_manager) is not in the tree yet. This
// interface is the least the App and its capture systems need of it; once it
// lands, an adapter over DevicesManager replaces SimpleDeviceRegistry and the
// provider below becomes DevicesManagerProvider.

#include "base_device/generic_device.h"

#include "graph_data/callback_provider.h"
#include "task_executor/dependency_injector.h"
#include "varnel_base/device_type.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace Varnel::Automation {

class DeviceRegistry;

// Exclusive use of one acquired device; destroying it resets the device to
// its defaults and gives it back to its registry, if the registry still
// exists. Move-only.
class DeviceLease {
public:
    DeviceLease() = default;
    DeviceLease(std::weak_ptr<DeviceRegistry> registry, std::shared_ptr<GenericDevice> device,
                uint64_t instanceId);
    DeviceLease(DeviceLease&& other) noexcept;
    DeviceLease& operator=(DeviceLease&& other) noexcept;
    DeviceLease(const DeviceLease&) = delete;
    DeviceLease& operator=(const DeviceLease&) = delete;
    ~DeviceLease();

    [[nodiscard]] const std::shared_ptr<GenericDevice>& GetDevice() const { return mDevice; }
    [[nodiscard]] uint64_t GetInstanceId() const { return mInstanceId; }

private:
    void Release() noexcept;

    std::weak_ptr<DeviceRegistry> mRegistry;
    std::shared_ptr<GenericDevice> mDevice;
    uint64_t mInstanceId = 0;
};

// All operations may be called from any thread.
class DeviceRegistry : public std::enable_shared_from_this<DeviceRegistry> {
public:
    using InitialSearchCallbacks = Graph::Detail::CallbackProviderImplementation<std::function<void()>>;

    virtual ~DeviceRegistry();

    // Builds a simulated device with this number and adds it.
    virtual void AddSimulatedDevice(uint64_t deviceNumber, DeviceType type) = 0;
    // Starts looking for devices; the initial-search callbacks run once the
    // first search has ended.
    virtual void Start() = 0;
    // The connected devices by instance id, in ascending order.
    [[nodiscard]] virtual std::map<uint64_t, std::shared_ptr<GenericDevice>> GetDevices() const = 0;
    // Empty when no device has the id. Throws VarnelException
    // "device is already acquired" while another lease holds it.
    [[nodiscard]] virtual std::optional<DeviceLease> AcquireDevice(uint64_t instanceId) = 0;
    // Called by a lease when it ends.
    virtual void ReleaseDevice(uint64_t instanceId) = 0;

    [[nodiscard]] const std::shared_ptr<InitialSearchCallbacks>& GetInitialSearchCallbacks() const
    {
        return mInitialSearchCallbacks;
    }

private:
    std::shared_ptr<InitialSearchCallbacks> mInitialSearchCallbacks =
        std::make_shared<InitialSearchCallbacks>();
};

// A registry without USB discovery: it holds the simulated devices that the
// factory builds. Its first search ends as soon as it is started.
class SimpleDeviceRegistry : public DeviceRegistry {
public:
    // Builds a simulated device. Empty: simulated devices are only logged as
    // unavailable. A factory that returns null makes adding throw
    // VarnelException "no simulated device of this type".
    using DeviceFactory = std::function<std::shared_ptr<GenericDevice>(uint64_t, DeviceType)>;

    explicit SimpleDeviceRegistry(DeviceFactory factory);
    ~SimpleDeviceRegistry() override;

    void AddSimulatedDevice(uint64_t deviceNumber, DeviceType type) override;
    void Start() override;
    [[nodiscard]] std::map<uint64_t, std::shared_ptr<GenericDevice>> GetDevices() const override;
    [[nodiscard]] std::optional<DeviceLease> AcquireDevice(uint64_t instanceId) override;
    void ReleaseDevice(uint64_t instanceId) override;

    // Adds a device built elsewhere; returns its instance id.
    uint64_t AddDevice(std::shared_ptr<GenericDevice> device);
    // Removes the device, as an unplugged device leaves.
    void RemoveDevice(uint64_t instanceId);

private:
    DeviceFactory mFactory;
    // Guards mDevices, mAcquired and mNextInstanceId.
    mutable std::mutex mMutex;
    std::map<uint64_t, std::shared_ptr<GenericDevice>> mDevices;
    std::set<uint64_t> mAcquired;
    uint64_t mNextInstanceId = 1000;
};

// Finds the App's device registry through the dependency injector. The
// registry is built on the first request.
class DeviceRegistryProvider : public virtual DependencyInjectionBase {
public:
    using Factory = std::function<std::shared_ptr<DeviceRegistry>(DependencyInjector, bool)>;

    // An empty factory builds a SimpleDeviceRegistry without simulated device
    // types.
    DeviceRegistryProvider(DependencyInjector injector, bool enableUsbScanning, Factory factory);
    ~DeviceRegistryProvider() override;

    // Not synchronized: the App calls it while it is built, before the
    // registry is handed out.
    [[nodiscard]] std::shared_ptr<DeviceRegistry> GetDeviceRegistry();

private:
    DependencyInjector mInjector;
    bool mEnableUsbScanning;
    Factory mFactory;
    std::shared_ptr<DeviceRegistry> mRegistry;
};

} // namespace Varnel::Automation
