#pragma once

// KavroStudentDevice: the Kavro 4, four digital channels (two 4-bit samples
// per byte, the earlier in the low nibble) of which channel 0 also has an
// 8-bit analog input; with it, digital and analog bytes alternate. RGB LED.
//
// Threads: StartSampling, Stop and SetLedColor on the caller's thread; the
// read stream (or, simulated, the simulation thread) delivers the buffers.

#include "kavro_interface/logic_analyzer_device.h"

namespace Varnel {

class KavroStudentDevice : public LogicAnalyzerDevice {
public:
    static constexpr uint8_t kStartCommand = 0x01;
    static constexpr uint8_t kStopCommand = 0x02;
    static constexpr uint8_t kLedCommand = 0x83;

    // Needs the three endpoints 0x01, 0x81 and 0x82 (RecoverableException
    // "Incorrect endpoint count N" otherwise) and reads the device id.
    explicit KavroStudentDevice(std::shared_ptr<UsbDevice> usbDevice);
    // A simulated device with that serial.
    explicit KavroStudentDevice(uint64_t serial);
    // Stops a running capture while the model's stop sequence still exists.
    ~KavroStudentDevice() override;

    [[nodiscard]] UsbConnectionSpeed GetUsbConnectionSpeed() const override;
    [[nodiscard]] LedType GetLedType() const override { return LedType::RGB; }
    // Nothing on a simulated device; RecoverableException "Device
    // unresponsive. Error: ..." when the connection test fails.
    void SetLedColor(uint8_t red, uint8_t green, uint8_t blue) override;
    [[nodiscard]] DeviceSettings GetDeviceSettings() const override;
    // A failed connection test, or a rate the model cannot take, is reported
    // as DeviceSetupFailureException to the error callbacks.
    void StartSampling(DeviceSettings& settings) override;

    [[nodiscard]] uint8_t GetRateByte() const { return mRateByte; }
    [[nodiscard]] uint32_t GetTransferSize() const { return mTransferSize; }

protected:
    // The start command with the rate byte.
    void SendStartSequence() override;
    // The stop command.
    void SendStopSequence() override;

private:
    uint8_t mRateByte = 0;
    uint32_t mTransferSize = 0;
    bool mAnalogEnabled = false;
    uint32_t mDigitalSampleRate = 0;
    uint32_t mAnalogSampleRate = 0;
};

} // namespace Varnel
