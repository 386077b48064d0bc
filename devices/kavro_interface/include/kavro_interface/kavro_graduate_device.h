#pragma once

// KavroGraduateDevice: the Kavro 8, an FPGA model with 8 channels that each
// record digital and analog samples over a 16-bit bus, and an RGB LED.

#include "kavro_interface/kavro2_fpga_device.h"

namespace Varnel {

class KavroGraduateDevice : public Kavro2FpgaDevice {
public:
    static constexpr uint32_t kDigitalBaseClockHz = 200'000'000;
    static constexpr uint32_t kAnalogBaseClockHz = 20'000'000;
    static constexpr uint32_t kChannelCount = 8;

    // A real device: finds its endpoints and reads the device id three
    // times; DeviceError when no two agree as they must.
    KavroGraduateDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice);
    // A simulated device with that serial.
    KavroGraduateDevice(DependencyInjector injector, uint64_t serial);

    // High speed on a simulated device.
    [[nodiscard]] UsbConnectionSpeed GetUsbConnectionSpeed() const override;
    [[nodiscard]] LedType GetLedType() const override { return LedType::RGB; }
    [[nodiscard]] DeviceSettings GetDeviceSettings() const override;
    void StartSampling(DeviceSettings& settings) override;
};

} // namespace Varnel
