#pragma once

// KavroDevice: the 8-channel Kavro, one byte per sample (bit k is channel
// k), no analog input and no LED. The device samples at 48 MHz divided by a
// whole divisor; the three rates below 200 kHz run the device at 200 kHz and
// the driver keeps every second, fourth or eighth sample.
//
// Threads: StartSampling and Stop on the caller's thread; the read stream
// (or, simulated, the simulation thread) delivers the buffers.

#include "kavro_interface/logic_analyzer_device.h"

namespace Varnel {

class KavroDevice : public LogicAnalyzerDevice {
public:
    static constexpr uint8_t kStartCommand = 0x01;
    static constexpr uint8_t kStopCommand = 0x02;

    // Needs the four endpoints 0x01, 0x81, 0x82 and 0x06 (RecoverableException
    // "Incorrect endpoint count N" otherwise) and reads the device id.
    explicit KavroDevice(std::shared_ptr<UsbDevice> usbDevice);
    // A simulated device with that serial.
    explicit KavroDevice(uint64_t serial);
    // Stops a running capture while the model's stop sequence still exists.
    ~KavroDevice() override;

    [[nodiscard]] UsbConnectionSpeed GetUsbConnectionSpeed() const override;
    [[nodiscard]] LedType GetLedType() const override { return LedType::None; }
    [[nodiscard]] DeviceSettings GetDeviceSettings() const override;
    // A rate outside the model's table is reported to the error callbacks
    // (DeviceSetupFailureException) and starts nothing.
    void StartSampling(DeviceSettings& settings) override;
    // 4 KiB below 200,000 bytes/s, else the whole 4 KiB blocks of
    // bytes/s / 1e6 * 620 / 119; never capped to the host's limit.
    [[nodiscard]] uint32_t ComputeTransferSize(uint64_t requiredBitRate) override;
    // Keeps every divider-th sample of a low-rate buffer, then notifies.
    void HandleReadBuffer(Buffer buffer) override;

    [[nodiscard]] uint8_t GetRateByte() const { return mRateByte; }
    [[nodiscard]] uint32_t GetLowSpeedDivider() const { return mLowSpeedDivider; }
    [[nodiscard]] uint32_t GetTransferSize() const { return mTransferSize; }

protected:
    // The start command with the rate byte.
    void SendStartSequence() override;
    // The stop command.
    void SendStopSequence() override;

private:
    uint8_t mRateByte = 0;
    uint32_t mLowSpeedDivider = 1;
    uint32_t mTransferSize = 0;
};

} // namespace Varnel
