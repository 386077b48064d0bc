#include "devices_manager/devices_manager.h"

#include "base_device/generic_device.h"
#include "varnel_base/varnel_log.h"

namespace Varnel {

DeviceHandle::DeviceHandle(std::weak_ptr<DevicesManager> manager, std::shared_ptr<GenericDevice> device,
                           DeviceInstanceId id)
    : mManager(std::move(manager)), mDevice(std::move(device)), mId(id)
{
}

DeviceHandle::DeviceHandle(DeviceHandle&& other) noexcept
    : mManager(std::move(other.mManager)), mDevice(std::move(other.mDevice)), mId(other.mId)
{
    other.mManager.reset();
    other.mId = {};
}

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept
{
    if (this != &other) {
        // The device this handle held is given back, not leaked as acquired.
        Release();
        mManager = std::move(other.mManager);
        mDevice = std::move(other.mDevice);
        mId = other.mId;
        other.mManager.reset();
        other.mId = {};
    }
    return *this;
}

DeviceHandle::~DeviceHandle()
{
    Release();
}

void DeviceHandle::Release()
{
    if (!mDevice) {
        return;
    }
    // Ending a handle must not throw: a failed reset or release is logged.
    try {
        mDevice->ResetToDefault();
    } catch (const std::exception& error) {
        VARNEL_LOG_ERROR(Loggers::device, "Resetting device {} failed: {}", mId, error.what());
    }
    mDevice.reset();
    if (auto manager = mManager.lock()) {
        try {
            manager->ReleaseDeviceHandle(mId);
        } catch (const std::exception& error) {
            VARNEL_LOG_ERROR(Loggers::device, "Releasing device {} failed: {}", mId, error.what());
        }
    }
    mManager.reset();
}

DevicesManagerProvider::DevicesManagerProvider(DependencyInjector injector, int32_t usbScanningEnabled)
    : mInjector(injector.Clone()), mUsbScanningEnabled(usbScanningEnabled)
{
    mInjector.Remove<DevicesManagerProvider>();
}

DevicesManagerProvider::~DevicesManagerProvider() = default;

std::shared_ptr<DevicesManager> DevicesManagerProvider::GetDevicesManager()
{
    if (!mDevicesManager) {
        Reset();
    }
    return mDevicesManager;
}

void DevicesManagerProvider::Reset()
{
    VARNEL_LOG_INFO(Loggers::main, "Resetting DevicesManager");
    mDevicesManager = std::make_shared<DevicesManager>(mInjector, mUsbScanningEnabled);
}

} // namespace Varnel
