#pragma once

// Kavro16Device: the 16-channel digital model. Its raw stream is passes of
// one 16-bit word (16 samples, the earliest in bit 15, low byte first) per
// enabled channel, in channel order. One LED, at a constant level or playing
// a 64-step brightness pattern; two threshold ranges ("1.8V to 3.6V",
// "3.6V to 5.0V"), each with its own FPGA image.
//
// A real device is brought up by loading the FPGA image of the threshold
// (Initialize, SetLv33); a capture programs the sampling clock, divider and
// channel mask and runs the bulk read stream. A simulated device sends
// nothing over USB.
//
// Threads: construction, Initialize, StartSampling, Stop, SetLed and SetLv33
// run on the caller's thread, one at a time; the start and stop sequences on
// the read stream's threads.

#include "kavro_interface/logic_analyzer_device.h"

#include <atomic>
#include <functional>
#include <map>

namespace Varnel {

// A rate of the Kavro16: clock / (divider + 1).
struct Kavro16SampleRateSettings {
    // Clocks other than 100 MHz and 160 MHz are an assertion failure.
    Kavro16SampleRateSettings(uint32_t originalSampleRateHz, uint8_t clockDivider);

    uint32_t mOriginalSampleRateHz;
    uint8_t mClockDivider;
};

class Kavro16Device : public LogicAnalyzerDevice {
public:
    static constexpr uint8_t kStartCommand = 0x01;
    static constexpr uint8_t kStopCommand = 0x02;
    static constexpr uint8_t kLedDataCommand = 0x7A;
    static constexpr uint8_t kLedTimerCommand = 0x7B;
    // FPGA registers.
    static constexpr uint8_t kChannelMaskLowRegister = 1;
    static constexpr uint8_t kClockSelectRegister = 4;
    static constexpr uint8_t kLedLevelRegister = 5;
    static constexpr uint8_t kChannelMaskHighRegister = 6;
    static constexpr uint8_t kClockDividerRegister = 11;
    static constexpr uint8_t kControlRegister = 15;

    // A real device: needs the endpoints 0x01, 0x81 and 0x82
    // (RecoverableException "Incorrect endpoint count <n>") and reads the id.
    explicit Kavro16Device(std::shared_ptr<UsbDevice> usbDevice);
    // A simulated device with that serial.
    explicit Kavro16Device(uint64_t serial);
    // Stops a running capture while the model's stop sequence still exists.
    ~Kavro16Device() override;

    // A real device loads the image of the threshold and plays the LED fade;
    // their failures propagate.
    void Initialize() override;
    [[nodiscard]] UsbConnectionSpeed GetUsbConnectionSpeed() const override;
    [[nodiscard]] LedType GetLedType() const override { return LedType::Single; }
    [[nodiscard]] DeviceSettings GetDeviceSettings() const override;
    // Settings without a rate of the table or without an enabled channel are
    // reported as DeviceSetupFailureException to the error callbacks. USB
    // failures while programming a real device propagate.
    void StartSampling(DeviceSettings& settings) override;

    // LED brightness; nothing on a simulated device.
    void SetLed(uint8_t level);
    // Chooses the 3.6 V to 5.0 V range (true) or 1.8 V to 3.6 V (false); a
    // real device loads the matching image when the choice changes.
    void SetLv33(bool highVoltage);
    [[nodiscard]] bool GetLv33() const { return mHighVoltage.load(); }

    // Sends the threshold's FPGA image, reporting initialization progress
    // when asked. DeviceError when the image cannot be read.
    void LoadBitstream(bool reportProgress);
    // The LED timer: both flags set play the pattern. The repeat frequency
    // must lie in 0.05-50 Hz (assertion failure otherwise).
    void SetupLed(bool first, bool second, double repeatFrequency);
    // A 64-step pattern, sent as two halves (a length other than 64 is an
    // assertion failure).
    void SetLedData(const uint8_t* data, uint32_t length);
    // Plays the fade pattern at 10 Hz; USB failures are logged.
    void FadeLed();

    // Process-wide: chooses each device's threshold at Initialize and at the
    // construction of a simulated device; empty for none.
    static void SetVoltageModeProvider(std::function<bool(DeviceId)> provider);

    // The rate table: rate -> clock and divider.
    [[nodiscard]] static const std::map<uint32_t, Kavro16SampleRateSettings>& SampleRateSettings();

protected:
    // The start command, then FPGA control register 0x24.
    void SendStartSequence() override;
    // The stop command, then FPGA control register 0.
    void SendStopSequence() override;

private:
    void ApplyVoltageModeProvider();
    void SendCommand(const uint8_t* bytes, uint32_t length);

    std::atomic<bool> mHighVoltage{false};
    uint32_t mTransferSize = 512;
};

} // namespace Varnel
