#include "devices_manager/devices_manager.h"

#include "base_device/device_error.h"
#include "base_device/generic_device.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/assertions.h"
#include "usb_device/usb_device.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace Varnel {

namespace {

constexpr std::chrono::milliseconds kPollInterval{100};
constexpr int64_t kReconnectTimeoutMicroseconds = 10'000'000;

bool IsKavroType(DeviceType type)
{
    switch (type) {
    case DeviceType::Kavro:
    case DeviceType::Kavro16:
    case DeviceType::Kavro4:
    case DeviceType::Kavro8:
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16:
        return true;
    default:
        return false;
    }
}

ConnectionError Classify(const DeviceError& error)
{
    if (dynamic_cast<const UsbPermissionsError*>(&error) != nullptr) {
        return ConnectionError::PermissionsFailed;
    }
    if (dynamic_cast<const DeviceRevisionUnsupportedError*>(&error) != nullptr) {
        return ConnectionError::UnsupportedRevision;
    }
    return ConnectionError::Unknown;
}

std::shared_ptr<DeviceDriverFactory> FindFactory(const DependencyInjector& injector)
{
    return injector.Has<DeviceDriverFactory>() ? injector.Get<DeviceDriverFactory>() : nullptr;
}

std::unique_ptr<BaseUsbManager> MakePlatformUsbManager(const std::shared_ptr<DeviceDriverFactory>& factory)
{
    return std::make_unique<ScanningUsbManager>(MakeLibusbEnumerator(factory), factory);
}

} // namespace

DevicesManager::DevicesManager(DependencyInjector injector, int32_t usbScanningEnabled)
    : DevicesManager(injector, usbScanningEnabled, MakePlatformUsbManager(FindFactory(injector)))
{
}

DevicesManager::DevicesManager(DependencyInjector injector, int32_t usbScanningEnabled,
                               std::unique_ptr<BaseUsbManager> usbManager)
    : mInitialSearchCompleteCallbacks(std::make_shared<InitialSearchCompleteCallbacks>()),
      mDeviceConnectedCallbacks(std::make_shared<DeviceConnectedCallbacks>()),
      mDeviceDisconnectedCallbacks(std::make_shared<DeviceDisconnectedCallbacks>()),
      mConnectionErrorCallbacks(std::make_shared<ConnectionErrorCallbacks>()),
      mUsbScanningEnabled(usbScanningEnabled),
      mInjector(std::move(injector)),
      mFactory(FindFactory(mInjector)),
      mUsbManager(std::move(usbManager))
{
}

DevicesManager::~DevicesManager()
{
    mStopThread.store(true);
    if (mConnectionThread.joinable()) {
        mConnectionThread.join();
    }
    std::vector<PendingReconnect> pending;
    {
        std::lock_guard lock(mPendingReconnectsMutex);
        pending.swap(mPendingReconnects);
    }
    for (PendingReconnect& reconnect : pending) {
        reconnect.task.CancelTask();
    }
    mUsbManager.reset();
}

void DevicesManager::Start()
{
    std::lock_guard lock(mDevicesMutex);
    VARNEL_ASSERT(!mConnectionThread.joinable(), "DevicesManager::Start called twice");
    mConnectionThread = std::thread([this] {
        Utilities::SetCurrentThreadName("HotPlug");
        CheckForConnectionThread();
    });
}

std::map<DeviceInstanceId, std::shared_ptr<GenericDevice>> DevicesManager::GetDevices() const
{
    std::lock_guard lock(mDevicesMutex);
    std::map<DeviceInstanceId, std::shared_ptr<GenericDevice>> devices;
    for (const auto& [id, managed] : mDevices) {
        devices.emplace(id, managed.device);
    }
    return devices;
}

std::optional<LogicAnalyzerSettings> DevicesManager::GetDeviceSettings(DeviceInstanceId id) const
{
    std::lock_guard lock(mDevicesMutex);
    const auto entry = mDevices.find(id);
    if (entry == mDevices.end()) {
        return std::nullopt;
    }
    std::optional<LogicAnalyzerSettings> settings = RequireFactory()->GetLogicAnalyzerSettings(*entry->second.device);
    if (!settings) {
        throw VarnelException("getting device settings for a non-LogicAnalyzerDevice");
    }
    return settings;
}

std::optional<DeviceHandle> DevicesManager::AcquireDeviceById(DeviceInstanceId id)
{
    VARNEL_LOG_INFO(Loggers::usb, "Acquiring device handle {}", id);
    std::lock_guard lock(mDevicesMutex);
    const auto entry = mDevices.find(id);
    if (entry == mDevices.end()) {
        VARNEL_LOG_WARN(Loggers::usb, "Device handle {} does not exist", id);
        return std::nullopt;
    }
    if (mAcquiredDevices.contains(id)) {
        throw VarnelException("device is already acquired");
    }
    mAcquiredDevices.insert(id);
    return DeviceHandle(weak_from_this(), entry->second.device, id);
}

void DevicesManager::ReleaseDeviceHandle(DeviceInstanceId id)
{
    VARNEL_LOG_INFO(Loggers::usb, "Releasing device handle {}", id);
    std::lock_guard lock(mDevicesMutex);
    if (mAcquiredDevices.erase(id) == 0) {
        throw VarnelException("device_instance_id not found in mAcquiredDevices");
    }
}

void DevicesManager::SetOverrideUsb2PowerLimit(bool value)
{
    mOverrideUsb2PowerLimit.store(value);
    if (!mFactory) {
        return;
    }
    std::lock_guard lock(mDevicesMutex);
    for (auto& [id, managed] : mDevices) {
        mFactory->SetOverrideUsb2PowerLimit(*managed.device, value);
    }
}

bool DevicesManager::GetOverrideUsb2PowerLimit() const
{
    return mOverrideUsb2PowerLimit.load();
}

std::shared_ptr<DeviceDriverFactory> DevicesManager::RequireFactory() const
{
    if (!mFactory) {
        // The injector's lookup error: the App always provides a factory.
        (void)mInjector.Get<DeviceDriverFactory>();
    }
    return mFactory;
}

DeviceInstanceId DevicesManager::AddFakeDevice(UsbDeviceId usbDeviceId, const SimulationConfig& config)
{
    const DeviceId deviceId{usbDeviceId.value, SimulationDeviceConfig::GetDeviceType(config)};
    auto device = RequireFactory()->CreateSimulatedDevice(mInjector, deviceId, config);
    // Initialized before anyone can see it.
    device->Initialize();

    DeviceInstanceId id;
    {
        std::lock_guard lock(mDevicesMutex);
        for (const auto& [existingId, managed] : mDevices) {
            if (managed.device->GetDeviceId() == deviceId) {
                throw VarnelException(fmt::format("Can not add fake device, device_id `{}/{}` already exists.",
                                                  deviceId.mDeviceId, deviceId.mDeviceType));
            }
        }
        id = RegisterLocked(deviceId, nullptr, device);
    }
    mDeviceConnectedCallbacks->InvokeCallbacks(id, device);
    return id;
}

DeviceInstanceId DevicesManager::AddFakeDevice(UsbDeviceId usbDeviceId, DeviceType type)
{
    return AddFakeDevice(usbDeviceId, SimulationDeviceConfig::DefaultConfigForDeviceType(type));
}

void DevicesManager::RemoveFakeDataDevice(DeviceId deviceId)
{
    DeviceInstanceId removedId;
    std::shared_ptr<GenericDevice> removed;
    {
        std::lock_guard lock(mDevicesMutex);
        auto entry = mDevices.begin();
        while (entry != mDevices.end() && entry->second.device->GetDeviceId() != deviceId) {
            ++entry;
        }
        if (entry == mDevices.end()) {
            throw VarnelException("Invalid device_id");
        }
        // A device found on the bus leaves only when it is unplugged.
        if (entry->second.usbDevice || !entry->second.device->IsSimulation()) {
            throw VarnelException("must be a simulation device");
        }
        if (mFactory) {
            mFactory->StopLogicAnalyzer(*entry->second.device);
        }
        removedId = entry->first;
        removed = std::move(entry->second.device);
        mDevices.erase(entry);
    }
    mDeviceDisconnectedCallbacks->InvokeCallbacks(removedId);
}

const std::shared_ptr<DevicesManager::InitialSearchCompleteCallbacks>&
DevicesManager::GetInitialSearchCompleteCallbacks() const
{
    return mInitialSearchCompleteCallbacks;
}

const std::shared_ptr<DevicesManager::DeviceConnectedCallbacks>& DevicesManager::GetDeviceConnectedCallbacks() const
{
    return mDeviceConnectedCallbacks;
}

const std::shared_ptr<DevicesManager::DeviceDisconnectedCallbacks>&
DevicesManager::GetDeviceDisconnectedCallbacks() const
{
    return mDeviceDisconnectedCallbacks;
}

const std::shared_ptr<DevicesManager::ConnectionErrorCallbacks>& DevicesManager::GetConnectionErrorCallbacks() const
{
    return mConnectionErrorCallbacks;
}

bool DevicesManager::IsInitialSearchComplete() const
{
    return mInitialSearchComplete.load();
}

DeviceInstanceId DevicesManager::RegisterLocked(DeviceId deviceId, std::shared_ptr<UsbDevice> usbDevice,
                                                std::shared_ptr<GenericDevice> device)
{
    const DeviceInstanceId id{mNextDeviceInstanceId++};
    mDevices.emplace(id, ManagedDevice{deviceId, std::move(usbDevice), std::move(device)});
    return id;
}

std::shared_ptr<GenericDevice> DevicesManager::EraseLocked(DeviceInstanceId id)
{
    const auto entry = mDevices.find(id);
    if (entry == mDevices.end()) {
        return nullptr;
    }
    auto device = std::move(entry->second.device);
    mDevices.erase(entry);
    // The driver's disconnection hook (the MSO keeps its connection history).
    device->RecordConnection();
    return device;
}

void DevicesManager::RemoveDevice(DeviceInstanceId id)
{
    std::shared_ptr<GenericDevice> removed;
    {
        std::lock_guard lock(mDevicesMutex);
        removed = EraseLocked(id);
    }
    if (removed) {
        mDeviceDisconnectedCallbacks->InvokeCallbacks(id);
    }
}

void DevicesManager::FireInitialSearchComplete()
{
    mInitialSearchComplete.store(true);
    mInitialSearchCompleteCallbacks->InvokeCallbacks();
}

void DevicesManager::CheckForConnectionThread()
{
    VARNEL_LOG_DEBUG(Loggers::usb, "CheckForConnectionThread thread ID: {}",
                     std::hash<std::thread::id>{}(std::this_thread::get_id()));
    if (mUsbScanningEnabled == 0) {
        FireInitialSearchComplete();
        return;
    }
    while (!mStopThread.load()) {
        try {
            UsbDeviceChanges changes = mUsbManager->Update();
            for (const auto& usbDevice : changes.removed) {
                VARNEL_LOG_INFO(Loggers::usb, "USB device removed ({})", usbDevice->GetDeviceType());
                std::optional<DeviceInstanceId> removedId;
                {
                    std::lock_guard lock(mDevicesMutex);
                    for (const auto& [id, managed] : mDevices) {
                        if (managed.usbDevice == usbDevice) {
                            removedId = id;
                            break;
                        }
                    }
                    if (removedId) {
                        EraseLocked(*removedId);
                    }
                }
                if (removedId) {
                    mDeviceDisconnectedCallbacks->InvokeCallbacks(*removedId);
                }
            }
            for (const auto& usbDevice : changes.added) {
                try {
                    AddNewDevice(usbDevice, usbDevice->GetDeviceType());
                } catch (const DeviceError& error) {
                    VARNEL_LOG_ERROR(Loggers::device,
                                     "device error or disconnection during device-specific construction: {}",
                                     error.message());
                }
            }
        } catch (const std::exception& error) {
            // Anything else (a set-up error, a broken driver) is logged and the
            // thread goes on with its next pass.
            VARNEL_LOG_ERROR(Loggers::usb, "Error while checking for devices: {}", error.what());
        }
        if (!mInitialSearchComplete.load()) {
            bool noneLeft = false;
            {
                std::lock_guard lock(mPendingReconnectsMutex);
                noneLeft = mPendingReconnects.empty();
            }
            if (noneLeft) {
                FireInitialSearchComplete();
            }
        }
        if (!mUsbManager->IsEventDriven()) {
            // Slept in short steps so that the destructor's join stays prompt.
            const auto until = std::chrono::steady_clock::now() + kPollInterval;
            while (!mStopThread.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
}

void DevicesManager::AddNewDevice(const std::shared_ptr<UsbDevice>& usbDevice, DeviceType type)
{
    const auto start = std::chrono::steady_clock::now();
    const bool isKavro = IsKavroType(type);
    std::shared_ptr<GenericDevice> device;
    DeviceId deviceId;
    try {
        auto factory = RequireFactory();
        usbDevice->Init();
        const bool overrideUsb2PowerLimit = mOverrideUsb2PowerLimit.load();
        DeviceConnectionResult result =
            HandleUsbDeviceConnection(*factory, mInjector, usbDevice, overrideUsb2PowerLimit);
        if (std::holds_alternative<DeviceReenumerationExpected>(result)) {
            std::lock_guard lock(mPendingReconnectsMutex);
            auto executor = mInjector.Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor();
            // The destructor cancels the task before the manager goes.
            Tasks::TaskHandle task = executor->CreateTask(
                [this, type](Tasks::TaskHandle&) { ReconnectTimedOut(type); }, "ReconnectTimeout", 0,
                kReconnectTimeoutMicroseconds);
            task.EnableTask();
            mPendingReconnects.push_back(PendingReconnect{type, std::move(task)});
            return;
        }
        device = std::get<DeviceConnected>(result).device;
        Tasks::TaskHandle cleared;
        {
            std::lock_guard lock(mPendingReconnectsMutex);
            const auto pending = std::find_if(mPendingReconnects.begin(), mPendingReconnects.end(),
                                              [type](const PendingReconnect& p) { return p.type == type; });
            if (pending != mPendingReconnects.end()) {
                cleared = std::move(pending->task);
                mPendingReconnects.erase(pending);
            }
        }
        // Cancelled outside the lock: a timeout body that is running waits for it.
        cleared.CancelTask();
        deviceId = device->GetDeviceId();
    } catch (const DeviceError& error) {
        VARNEL_LOG_ERROR(Loggers::usb, "Error during device connection: {}", error.message());
        mConnectionErrorCallbacks->InvokeCallbacks(Classify(error));
        throw;
    }

    // The device is initialized before it is registered and announced, so no
    // listener sees a half-initialized driver.
    if (isKavro) {
        try {
            device->Initialize();
            if (Utilities::GetEnvironmentVariable("VARNEL_FAIL_DEVICE_INIT")) {
                throw DeviceError("Forced device initialization failure (VARNEL_FAIL_DEVICE_INIT)");
            }
        } catch (const DeviceError& error) {
            VARNEL_LOG_ERROR(Loggers::usb, "Error during device initialization: {}", error.message());
            mConnectionErrorCallbacks->InvokeCallbacks(Classify(error));
            return;
        }
    } else {
        // The MSO only queues its initialization.
        device->Initialize();
    }

    DeviceInstanceId id;
    {
        std::lock_guard lock(mDevicesMutex);
        std::optional<DeviceInstanceId> previous;
        for (const auto& [existingId, managed] : mDevices) {
            if (managed.deviceId == deviceId) {
                previous = existingId;
                break;
            }
        }
        if (previous) {
            VARNEL_LOG_INFO(Loggers::usb,
                            "Device instance {} being forcibly removed. A new device with the same device id {:0x} "
                            "has connected",
                            *previous, deviceId.mDeviceId);
            EraseLocked(*previous);
            mDeviceDisconnectedCallbacks->InvokeCallbacks(*previous);
        }
        id = RegisterLocked(deviceId, usbDevice, device);
    }
    mDeviceConnectedCallbacks->InvokeCallbacks(id, device);

    mFactory->ShowConnectedLed(*device);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    VARNEL_LOG_INFO(Loggers::usb, "Total AddNewDevice took {}s", seconds);
}

void DevicesManager::ReconnectTimedOut(DeviceType type)
{
    {
        std::lock_guard lock(mPendingReconnectsMutex);
        const auto pending = std::find_if(mPendingReconnects.begin(), mPendingReconnects.end(),
                                          [type](const PendingReconnect& p) { return p.type == type; });
        if (pending == mPendingReconnects.end()) {
            return;
        }
        mPendingReconnects.erase(pending);
    }
    VARNEL_LOG_INFO(Loggers::usb, "Device reconnect timed out");
    mConnectionErrorCallbacks->InvokeCallbacks(ConnectionError::DeviceReconnectTimeout);
}

DeviceConnectionResult HandleUsbDeviceConnection(DeviceDriverFactory& factory, DependencyInjector injector,
                                                 std::shared_ptr<UsbDevice> usbDevice, bool overrideUsb2PowerLimit)
{
    const DeviceType type = usbDevice->GetDeviceType();
    if (IsKavroType(type)) {
        return HandleUsbDeviceConnectionForKavroDevice(factory, std::move(injector), std::move(usbDevice),
                                                       overrideUsb2PowerLimit);
    }
    if (type == DeviceType::Mso) {
        return factory.HandleMsoConnection(std::move(injector), usbDevice);
    }
    throw std::invalid_argument("invalid device type");
}

DeviceConnectionResult HandleUsbDeviceConnectionForKavroDevice(DeviceDriverFactory& factory,
                                                               DependencyInjector injector,
                                                               std::shared_ptr<UsbDevice> usbDevice,
                                                               bool overrideUsb2PowerLimit)
{
    if (factory.IsFirmwareDownloaded(usbDevice)) {
        const DeviceType type = usbDevice->GetDeviceType();
        if (!IsKavroType(type)) {
            throw std::invalid_argument("invalid device type");
        }
        return DeviceConnected{factory.CreateKavroDevice(std::move(injector), usbDevice, type, overrideUsb2PowerLimit)};
    }
    VARNEL_LOG_INFO(Loggers::usb, "Downloading firmware");
    factory.DownloadFirmware(std::move(injector), usbDevice);
    return DeviceReenumerationExpected{};
}

DeviceDriverFactory::~DeviceDriverFactory() = default;

} // namespace Varnel
