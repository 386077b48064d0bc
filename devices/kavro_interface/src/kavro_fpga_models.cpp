#include "kavro_interface/kavro_graduate_device.h"
#include "kavro_interface/kavro_professional_device.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace Varnel {
namespace {

UsbConnectionSpeed SpeedOf(const UsbDevice* usbDevice, UsbConnectionSpeed simulated)
{
    return usbDevice == nullptr ? simulated : usbDevice->GetUsbConnectionSpeed();
}

// The Kavro 8 reads its id three times: one bad first read is forgiven,
// anything else is refused.
uint64_t ReadConsistentKavro8Id(Fx2DeviceFeatures& controller)
{
    const uint64_t first = controller.ReadSerialNumber();
    const uint64_t second = controller.ReadSerialNumber();
    const uint64_t third = controller.ReadSerialNumber();
    if (first == second && second == third) {
        return first;
    }
    if (first != second && second == third) {
        VARNEL_LOG_WARN(Loggers::device, "Kavro 8 Device ID read failure detected. Correct ID {:#X}, First, failed read: {:#X}",
                        second, first);
        return second;
    }
    const std::string message =
        fmt::format("Kavro 8 Device ID read complete failure. 3 IDs: {:#X}, {:#X}, {:#X}", first, second, third);
    VARNEL_LOG_ERROR(Loggers::device, "{}", message);
    throw DeviceError(message);
}

} // namespace

// Kavro 8

KavroGraduateDevice::KavroGraduateDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice)
    : Kavro2FpgaDevice(std::move(injector), std::move(usbDevice), kDigitalBaseClockHz, kAnalogBaseClockHz,
                       kChannelCount)
{
    OpenUsbInterfaces(false);
    const uint64_t id = ReadConsistentKavro8Id(*mControllerFeatures);
    mDeviceId = DeviceId{id, DeviceType::Kavro8};
    VARNEL_LOG_INFO(Loggers::device, "Kavro 8 Device ID: {:#x}", id);
}

KavroGraduateDevice::KavroGraduateDevice(DependencyInjector injector, uint64_t serial)
    : Kavro2FpgaDevice(std::move(injector), DeviceId{serial, DeviceType::Kavro8}, kDigitalBaseClockHz,
                       kAnalogBaseClockHz, kChannelCount)
{
}

UsbConnectionSpeed KavroGraduateDevice::GetUsbConnectionSpeed() const
{
    return SpeedOf(mUsbDevice.get(), UsbConnectionSpeed::USB_HIGH_SPEED);
}

DeviceSettings KavroGraduateDevice::GetDeviceSettings() const
{
    ModelSettingsOptions options;
    options.mUsbSpeed = static_cast<uint32_t>(GetUsbConnectionSpeed());
    return MakeModelDeviceSettings(DeviceType::Kavro8, mDeviceId, mIsSimulation, options);
}

void KavroGraduateDevice::StartSampling(DeviceSettings& settings)
{
    StartCapture(settings, 16);
}

// Pro models

KavroProfessionalDevice::KavroProfessionalDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice,
                                                 uint32_t channelCount, bool overrideUsb2PowerLimit)
    : Kavro2FpgaDevice(std::move(injector), std::move(usbDevice), kDigitalBaseClockHz, kAnalogBaseClockHz,
                       channelCount),
      mOverrideUsb2PowerLimit(overrideUsb2PowerLimit)
{
    VARNEL_ASSERT(channelCount == 8 || channelCount == 16, "Unsupported channel count");
    OpenUsbInterfaces(true);
    VARNEL_LOG_INFO(Loggers::device, "{}",
                    mUsbDevice->GetUsbConnectionSpeed() == UsbConnectionSpeed::USB_SUPER_SPEED ? "SUPER SPEED"
                                                                                               : "regular speed.");
    VARNEL_LOG_INFO(Loggers::device, "Firmware build date: {}", ReadFirmwareBuildDate());
    const uint64_t id = mControllerFeatures->ReadSerialNumber();
    mDeviceId = DeviceId{id, channelCount == 8 ? DeviceType::KavroPro8 : DeviceType::KavroPro16};
    VARNEL_LOG_INFO(Loggers::device, "Kavro Pro {} Device ID: {:#x}", channelCount, id);
}

std::string KavroProfessionalDevice::ReadFirmwareBuildDate()
{
    uint8_t command = kReadFirmwareBuildDateCommand;
    mUsbDevice->Write(mCommandOutEndpoint, &command, 1, false, nullptr);
    std::array<char, 128> reply{};
    mUsbDevice->Read(mCommandInEndpoint, reinterpret_cast<unsigned char*>(reply.data()),
                     static_cast<unsigned int>(reply.size()), nullptr);
    // Up to the NUL, never past the reply.
    return std::string(reply.data(), strnlen(reply.data(), reply.size()));
}

KavroProfessionalDevice::KavroProfessionalDevice(DependencyInjector injector, DeviceId deviceId,
                                                 uint32_t channelCount, bool overrideUsb2PowerLimit)
    : Kavro2FpgaDevice(std::move(injector), deviceId, kDigitalBaseClockHz, kAnalogBaseClockHz, channelCount),
      mOverrideUsb2PowerLimit(overrideUsb2PowerLimit)
{
    VARNEL_ASSERT(channelCount == 8 || channelCount == 16, "Unsupported channel count");
}

UsbConnectionSpeed KavroProfessionalDevice::GetUsbConnectionSpeed() const
{
    return SpeedOf(mUsbDevice.get(), UsbConnectionSpeed::USB_SUPER_SPEED);
}

DeviceSettings KavroProfessionalDevice::GetDeviceSettings() const
{
    ModelSettingsOptions options;
    options.mUsbSpeed = static_cast<uint32_t>(GetUsbConnectionSpeed());
    options.mOverrideUsb2PowerLimit = mOverrideUsb2PowerLimit.load();
    return MakeModelDeviceSettings(mDeviceId.mDeviceType, mDeviceId, mIsSimulation, options);
}

void KavroProfessionalDevice::StartSampling(DeviceSettings& settings)
{
    StartCapture(settings, 32);
}

KavroProfessional8Device::KavroProfessional8Device(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice)
    : KavroProfessionalDevice(std::move(injector), std::move(usbDevice), 8, false)
{
}

KavroProfessional8Device::KavroProfessional8Device(DependencyInjector injector, uint64_t serial)
    : KavroProfessionalDevice(std::move(injector), DeviceId{serial, DeviceType::KavroPro8}, 8, false)
{
}

KavroProfessional16Device::KavroProfessional16Device(DependencyInjector injector,
                                                     std::shared_ptr<UsbDevice> usbDevice,
                                                     bool overrideUsb2PowerLimit)
    : KavroProfessionalDevice(std::move(injector), std::move(usbDevice), 16, overrideUsb2PowerLimit)
{
}

KavroProfessional16Device::KavroProfessional16Device(DependencyInjector injector, uint64_t serial)
    : KavroProfessionalDevice(std::move(injector), DeviceId{serial, DeviceType::KavroPro16}, 16, false)
{
}

} // namespace Varnel
