#include "kavro_interface/kavro_graduate_device.h"
#include "kavro_interface/kavro_professional_device.h"

#include "varnel_base/assertions.h"

#include <utility>

namespace Varnel {
namespace {

UsbConnectionSpeed SpeedOf(const UsbDevice* usbDevice, UsbConnectionSpeed simulated)
{
    return usbDevice == nullptr ? simulated : usbDevice->GetUsbConnectionSpeed();
}

} // namespace

// Kavro 8

KavroGraduateDevice::KavroGraduateDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice)
    : Kavro2FpgaDevice(std::move(injector), std::move(usbDevice), kDigitalBaseClockHz, kAnalogBaseClockHz,
                       kChannelCount)
{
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
