/*
 * Implements the fakes so that tests can script what the manager meets and afterwards read what it
 * did. Drivers go to the caller and also into mBuilt, which keeps them readable after the manager
 * has dropped them. The factory's lists and counters change under its mutex, the script's queue
 * under its own, since the hot-plug thread and the test both use them. The model operations go by
 * the type in the DeviceId and then cast to FakeDevice, so another kind of driver would throw
 * std::bad_cast.
 */
#include "devices_manager_testing/fake_drivers.h"

#include "usb_device_testing/fake_usb_device.h"

#include <algorithm>
#include <stdexcept>

namespace Varnel::Testing {

void FakeDevice::Initialize()
{
    // Counted before the hook, so an attempt that throws still shows; the device then never
    // reaches DSReady.
    ++mInitializations;
    if (mInitializeHook) {
        mInitializeHook();
    }
    SetDeviceState(DSReady{});
}

std::shared_ptr<UsbDevice> FakeDriverFactory::CreateUsbDevice(const std::string& /*path*/, DeviceType type)
{
    return std::make_shared<FakeUsbDevice>(type, std::vector<UsbEndpoint>{});
}

bool FakeDriverFactory::IsFirmwareDownloaded(const std::shared_ptr<UsbDevice>& usbDevice)
{
    std::lock_guard lock(mMutex);
    // Goes by the object's address: a new object for the same model is not on the list and counts
    // as having firmware.
    return std::find(mWithoutFirmware.begin(), mWithoutFirmware.end(), usbDevice.get()) == mWithoutFirmware.end();
}

void FakeDriverFactory::DownloadFirmware(DependencyInjector /*injector*/, const std::shared_ptr<UsbDevice>& usbDevice)
{
    std::lock_guard lock(mMutex);
    // Counted even for a device that was not listed.
    ++mDownloads;
    std::erase(mWithoutFirmware, usbDevice.get());
}

std::shared_ptr<GenericDevice> FakeDriverFactory::CreateKavroDevice(DependencyInjector /*injector*/,
                                                                    const std::shared_ptr<UsbDevice>& /*usbDevice*/,
                                                                    DeviceType type, bool overrideUsb2PowerLimit)
{
    std::lock_guard lock(mMutex);
    if (type == DeviceType::KavroPro16) {
        // Other models leave the last value standing: a Kavro4 built after a KavroPro16 with true
        // still reads true.
        mLastBuiltOverride = overrideUsb2PowerLimit;
    }
    auto device = std::make_shared<FakeDevice>(DeviceId{mNextSerial++, type}, false);
    mBuilt.push_back(device);
    return device;
}

DeviceConnectionResult FakeDriverFactory::HandleMsoConnection(DependencyInjector /*injector*/,
                                                              const std::shared_ptr<UsbDevice>& /*usbDevice*/)
{
    std::lock_guard lock(mMutex);
    // Kavro and MSO drivers draw on one serial counter: a Kavro built first gets 1, an MSO after
    // it 2.
    auto device = std::make_shared<FakeDevice>(DeviceId{mNextSerial++, DeviceType::Mso}, false);
    mBuilt.push_back(device);
    return DeviceConnected{device};
}

std::shared_ptr<GenericDevice> FakeDriverFactory::CreateSimulatedDevice(DependencyInjector /*injector*/,
                                                                        DeviceId deviceId,
                                                                        const SimulationConfig& /*config*/)
{
    std::lock_guard lock(mMutex);
    // Keeps the caller's id and leaves mNextSerial alone, so a simulated device with serial 1 can
    // share its DeviceId with the first real one.
    auto device = std::make_shared<FakeDevice>(deviceId, true);
    mBuilt.push_back(device);
    return device;
}

bool FakeDriverFactory::StopLogicAnalyzer(GenericDevice& device)
{
    if (device.GetDeviceId().mDeviceType == DeviceType::Mso) {
        return false;
    }
    ++dynamic_cast<FakeDevice&>(device).mStops;
    return true;
}

void FakeDriverFactory::SetOverrideUsb2PowerLimit(GenericDevice& device, bool value)
{
    if (device.GetDeviceId().mDeviceType == DeviceType::KavroPro16) {
        dynamic_cast<FakeDevice&>(device).mOverride = value;
    }
}

void FakeDriverFactory::ShowConnectedLed(GenericDevice& device)
{
    // Counts for whatever model is passed, the MSO included.
    ++dynamic_cast<FakeDevice&>(device).mLedCalls;
}

std::optional<bool> FakeDriverFactory::HasLimitedBandwidth(GenericDevice& device)
{
    if (device.GetDeviceId().mDeviceType == DeviceType::Unknown) {
        return std::nullopt;
    }
    // True for a real KavroPro16, false for a simulated one and for the other known models.
    return device.GetDeviceId().mDeviceType == DeviceType::KavroPro16 && !device.IsSimulation();
}

std::optional<std::string> FakeDriverFactory::GetBoardRevision(GenericDevice& device)
{
    if (device.IsSimulation()) {
        return std::nullopt;
    }
    return std::string("1.2.3");
}

std::optional<LogicAnalyzerSettings> FakeDriverFactory::GetLogicAnalyzerSettings(GenericDevice& device)
{
    LedType ledType = LedType::RGB;
    switch (device.GetDeviceId().mDeviceType) {
    case DeviceType::Mso:
    case DeviceType::Unknown:
        return std::nullopt;
    case DeviceType::Kavro:
        ledType = LedType::None;
        break;
    case DeviceType::Kavro16:
        ledType = LedType::Single;
        break;
    default:
        break;
    }
    // The null pointer stands for missing settings on a logic analyzer; nullopt above means the
    // device is none. Models without a case of their own, such as Kavro8, keep RGB.
    return LogicAnalyzerSettings{nullptr, ledType};
}

bool FakeDriverFactory::StartMsoFirmwareUpdate(GenericDevice& device)
{
    if (device.GetDeviceId().mDeviceType != DeviceType::Mso) {
        return false;
    }
    dynamic_cast<FakeDevice&>(device).mFirmwareUpdateStarted = true;
    return true;
}

UsbDeviceChanges FakeUsbManager::Update()
{
    std::lock_guard lock(mScript->mutex);
    // Counted before the empty check, so passes that find nothing count too; a test waiting for
    // the thread to go idle relies on that.
    ++mScript->updates;
    if (mScript->scans.empty()) {
        return {};
    }
    UsbDeviceChanges changes = std::move(mScript->scans.front());
    mScript->scans.pop_front();
    return changes;
}

} // namespace Varnel::Testing
