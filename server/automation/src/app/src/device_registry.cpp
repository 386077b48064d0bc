/*
 * Keeps devices under numeric handles and lends each to one holder at a time through a move-only
 * lease. A device is added, acquired by its handle and given back when its lease is destroyed or
 * overwritten, which resets the device first. One mutex guards the device map, the set of acquired
 * handles and the next handle. The provider creates the registry on first use and then returns
 * that same one.
 */
#include "automation_app/device_registry.h"

#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <utility>

namespace Varnel::Automation {

DeviceLease::DeviceLease(std::weak_ptr<DeviceRegistry> registry, std::shared_ptr<GenericDevice> device,
                         uint64_t instanceId)
    : mRegistry(std::move(registry))
    , mDevice(std::move(device))
    , mInstanceId(instanceId)
{
}

DeviceLease::DeviceLease(DeviceLease&& other) noexcept
    : mRegistry(std::move(other.mRegistry))
    , mDevice(std::move(other.mDevice))
    , mInstanceId(other.mInstanceId)
{
    // An empty mDevice marks a lease that holds nothing, so the moved-from lease neither resets
    // nor releases the device.
    other.mDevice.reset();
}

DeviceLease& DeviceLease::operator=(DeviceLease&& other) noexcept
{
    if (this != &other) {
        // Gives back the current device while mRegistry and mInstanceId still belong to it.
        // Without the self-check, a self-move would release the device being kept.
        Release();
        mRegistry = std::move(other.mRegistry);
        mDevice = std::move(other.mDevice);
        mInstanceId = other.mInstanceId;
        other.mDevice.reset();
    }
    return *this;
}

DeviceLease::~DeviceLease() { Release(); }

// Resets the device while its handle is still marked acquired, so nobody can acquire it halfway
// through. A reset that throws a standard exception is logged and the handle is freed all the
// same. A second call does nothing.
void DeviceLease::Release() noexcept
{
    if (!mDevice) {
        return;
    }
    try {
        mDevice->ResetToDefault();
    } catch (const std::exception& error) {
        VARNEL_LOG_ERROR(Loggers::device, "Resetting device {} failed: {}", mInstanceId, error.what());
    }
    mDevice.reset();
    // The lease does not keep the registry alive; once that is gone there is no handle to free.
    if (auto registry = mRegistry.lock()) {
        registry->ReleaseDevice(mInstanceId);
    }
}

DeviceRegistry::~DeviceRegistry() = default;

SimpleDeviceRegistry::SimpleDeviceRegistry(DeviceFactory factory)
    : mFactory(std::move(factory))
{
}

SimpleDeviceRegistry::~SimpleDeviceRegistry() = default;

void SimpleDeviceRegistry::AddSimulatedDevice(uint64_t deviceNumber, DeviceType type)
{
    if (!mFactory) {
        VARNEL_LOG_WARN(Loggers::device, "No simulated {} device is available; {:#x} not added", type,
                        deviceNumber);
        return;
    }
    auto device = mFactory(deviceNumber, type);
    if (!device) {
        throw VarnelException("no simulated device of this type");
    }
    // Initialized before it is added, so GetDevices never shows an uninitialized device and one
    // that throws here is not registered.
    device->Initialize();
    AddDevice(std::move(device));
}

void SimpleDeviceRegistry::Start() { GetInitialSearchCallbacks()->InvokeCallbacks(); }

std::map<uint64_t, std::shared_ptr<GenericDevice>> SimpleDeviceRegistry::GetDevices() const
{
    std::lock_guard lock(mMutex);
    return mDevices;
}

std::optional<DeviceLease> SimpleDeviceRegistry::AcquireDevice(uint64_t instanceId)
{
    VARNEL_LOG_INFO(Loggers::device, "Acquiring device handle {}", instanceId);
    std::lock_guard lock(mMutex);
    auto it = mDevices.find(instanceId);
    if (it == mDevices.end()) {
        VARNEL_LOG_WARN(Loggers::device, "Device handle {} does not exist", instanceId);
        return std::nullopt;
    }
    // The insert both tests and marks the handle: an unknown handle gives nothing, but one already
    // held throws.
    if (!mAcquired.insert(instanceId).second) {
        throw VarnelException("device is already acquired");
    }
    // weak_from_this needs a registry owned by a shared_ptr; otherwise the lease could not find it
    // to free the handle.
    return DeviceLease(weak_from_this(), it->second, instanceId);
}

void SimpleDeviceRegistry::ReleaseDevice(uint64_t instanceId)
{
    VARNEL_LOG_INFO(Loggers::device, "Releasing device handle {}", instanceId);
    std::lock_guard lock(mMutex);
    mAcquired.erase(instanceId);
}

uint64_t SimpleDeviceRegistry::AddDevice(std::shared_ptr<GenericDevice> device)
{
    std::lock_guard lock(mMutex);
    const uint64_t id = mNextInstanceId++;
    mDevices.emplace(id, std::move(device));
    return id;
}

void SimpleDeviceRegistry::RemoveDevice(uint64_t instanceId)
{
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the device's destructor runs with the mutex free. A lease still out keeps its device alive.
    std::shared_ptr<GenericDevice> removed;
    std::lock_guard lock(mMutex);
    auto it = mDevices.find(instanceId);
    if (it != mDevices.end()) {
        removed = std::move(it->second);
        mDevices.erase(it);
    }
}

DeviceRegistryProvider::DeviceRegistryProvider(DependencyInjector injector, bool enableUsbScanning,
                                               Factory factory)
    : mInjector(injector.Clone())
    , mEnableUsbScanning(enableUsbScanning)
    , mFactory(std::move(factory))
{
    // Keeps the injector this object holds, and passes to mFactory, from leading back to this
    // provider.
    mInjector.Remove<DeviceRegistryProvider>();
}

DeviceRegistryProvider::~DeviceRegistryProvider() = default;

std::shared_ptr<DeviceRegistry> DeviceRegistryProvider::GetDeviceRegistry()
{
    if (!mRegistry) {
        if (mFactory) {
            mRegistry = mFactory(mInjector, mEnableUsbScanning);
        } else {
            // With no device factory, this registry starts empty and AddSimulatedDevice only logs
            // a warning. The USB scanning flag has no effect here.
            mRegistry = std::make_shared<SimpleDeviceRegistry>(nullptr);
        }
    }
    return mRegistry;
}

} // namespace Varnel::Automation
