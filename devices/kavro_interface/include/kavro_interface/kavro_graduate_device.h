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
    // Stops a running capture while the model's stop sequence still exists.
    ~KavroGraduateDevice() override;

    // High speed on a simulated device.
    [[nodiscard]] UsbConnectionSpeed GetUsbConnectionSpeed() const override;
    [[nodiscard]] LedType GetLedType() const override { return LedType::RGB; }
    [[nodiscard]] DeviceSettings GetDeviceSettings() const override;
    void StartSampling(DeviceSettings& settings) override;
    // The 9-byte LED packet; nothing on a simulated device. Throws
    // RecoverableException when the device does not answer.
    void SetLedColor(uint8_t red, uint8_t green, uint8_t blue) override;

    static constexpr uint8_t kStartStreamCommand = 0x01;
    static constexpr uint8_t kStopStreamCommand = 0x02;

protected:
    // Capture parameters, command 0x02, then the read stream; a failure is
    // reported as DeviceSetupFailureException to the error callbacks.
    void StartDeviceCapture(const DeviceSettings& settings, uint64_t bitRate, uint32_t transferSize) override;
    // Command 0x01, then FPGA register 0 = 1.
    void SendStartSequence() override;
    // Command 0x02, FPGA register 0 = 0, then the FPGA status is printed and
    // a bit slip cleared.
    void SendStopSequence() override;

private:
    void SendCommand(uint8_t command, const char* label);
};

} // namespace Varnel
