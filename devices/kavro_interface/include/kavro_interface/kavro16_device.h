#pragma once

// Kavro16Device: the 16-channel digital model. Its raw stream is passes of
// one 16-bit word (16 samples, the earliest in bit 15, low byte first) per
// enabled channel, in channel order. One LED with a brightness level; two
// threshold ranges ("1.8V to 3.6V", "3.6V to 5.0V").
//
// The bring-up of a real device (threshold bitstreams, clock and channel
// registers, LED protocol) is not part of this driver yet: Initialize refuses
// a real device with a DeviceError.

#include "kavro_interface/logic_analyzer_device.h"

#include <atomic>

namespace Varnel {

class Kavro16Device : public LogicAnalyzerDevice {
public:
    explicit Kavro16Device(std::shared_ptr<UsbDevice> usbDevice);
    // A simulated device with that serial.
    explicit Kavro16Device(uint64_t serial);
    ~Kavro16Device() override;

    void Initialize() override;
    [[nodiscard]] UsbConnectionSpeed GetUsbConnectionSpeed() const override;
    [[nodiscard]] LedType GetLedType() const override { return LedType::Single; }
    [[nodiscard]] DeviceSettings GetDeviceSettings() const override;
    // Settings without a rate or without an enabled channel are reported as
    // DeviceSetupFailureException to the error callbacks.
    void StartSampling(DeviceSettings& settings) override;
    void Stop() override;
    bool SendStartRecordingCommand() override;
    void HandleReadBuffer(Buffer buffer) override;
    void StopCallback(UsbDevice::ReadStreamError error) override;

    // LED brightness; nothing on a simulated device.
    void SetLed(uint8_t level);
    // Chooses the 3.6 V to 5.0 V range (true) or 1.8 V to 3.6 V (false).
    void SetLv33(bool highVoltage) { mHighVoltage.store(highVoltage); }
    [[nodiscard]] bool GetLv33() const { return mHighVoltage.load(); }

private:
    void FakeReadThread(std::vector<uint32_t> channels, uint32_t rateHz, uint32_t transferSize);

    std::atomic<bool> mHighVoltage{false};
    uint32_t mTransferSize = 512;
};

} // namespace Varnel
