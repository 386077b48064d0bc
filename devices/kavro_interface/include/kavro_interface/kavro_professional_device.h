#pragma once

// KavroProfessionalDevice: the Pro models, FPGA models with 8 or 16 channels
// that each record digital and analog samples over a 32-bit bus, and an RGB
// LED. Below SuperSpeed a Pro 16 offers channels 8-15 only with the USB 2
// power-limit override.

#include "kavro_interface/kavro2_fpga_device.h"

#include <array>
#include <atomic>
#include <string>

namespace Varnel {

class KavroProfessionalDevice : public Kavro2FpgaDevice {
public:
    static constexpr uint32_t kDigitalBaseClockHz = 500'000'000;
    static constexpr uint32_t kAnalogBaseClockHz = 50'000'000;
    static constexpr uint8_t kReadFirmwareBuildDateCommand = 0x8B;

    // Channel counts other than 8 and 16 are an assertion failure. A real
    // device: finds its endpoints, logs the connection speed and the
    // firmware build date and reads the device id.
    KavroProfessionalDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice, uint32_t channelCount,
                            bool overrideUsb2PowerLimit);
    KavroProfessionalDevice(DependencyInjector injector, DeviceId deviceId, uint32_t channelCount,
                            bool overrideUsb2PowerLimit);
    // Stops a running capture while the model's stop sequence still exists.
    ~KavroProfessionalDevice() override;

    // SuperSpeed on a simulated device.
    [[nodiscard]] UsbConnectionSpeed GetUsbConnectionSpeed() const override;
    [[nodiscard]] LedType GetLedType() const override { return LedType::RGB; }
    [[nodiscard]] DeviceSettings GetDeviceSettings() const override;
    void StartSampling(DeviceSettings& settings) override;
    // FPGA registers 15-17; nothing on a simulated device. Throws
    // RecoverableException when the device does not answer.
    void SetLedColor(uint8_t red, uint8_t green, uint8_t blue) override;

    static constexpr uint8_t kStartReadCommand = 0x01;
    static constexpr uint8_t kStopStreamCommand = 0x02;
    // Status byte of a successful start or stop reply.
    static constexpr uint8_t kCommandSucceeded = 7;

    void SetOverrideUsb2PowerLimit(bool value) { mOverrideUsb2PowerLimit.store(value); }
    [[nodiscard]] bool GetOverrideUsb2PowerLimit() const { return mOverrideUsb2PowerLimit.load(); }

    // The firmware's build date text (command 0x8B, up to 128 bytes ended by
    // a NUL byte).
    [[nodiscard]] std::string ReadFirmwareBuildDate();

protected:
    // Bank power, capture parameters and the start-read command, then the
    // read stream; a failure is reported as DeviceSetupFailureException.
    void StartDeviceCapture(const DeviceSettings& settings, uint64_t bitRate, uint32_t transferSize) override;
    // Selects "3.3+ Volts" (register 18 = 4).
    void AfterCommonDeviceInit() override;
    // FPGA register 0 = 1.
    void SendStartSequence() override;
    // FPGA register 0 = 0 and the stop command, then the FPGA status is
    // printed, a bit slip cleared and the bank powered off; a failing step
    // skips the rest.
    void SendStopSequence() override;

private:
    // Sends the command and reads its 2-byte reply {status, controller error}.
    std::array<uint8_t, 2> SendCommandWithReply(uint8_t command, const char* label);

    std::atomic<bool> mOverrideUsb2PowerLimit;
};

class KavroProfessional8Device : public KavroProfessionalDevice {
public:
    KavroProfessional8Device(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice);
    // A simulated device with that serial.
    KavroProfessional8Device(DependencyInjector injector, uint64_t serial);
};

class KavroProfessional16Device : public KavroProfessionalDevice {
public:
    KavroProfessional16Device(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice,
                              bool overrideUsb2PowerLimit);
    // A simulated device with that serial.
    KavroProfessional16Device(DependencyInjector injector, uint64_t serial);
};

} // namespace Varnel
