/*
 * Drives the 16-channel Kavro16 logic analyzer, real or simulated, from bitstream load to capture.
 * Initialize() asks the voltage mode provider, loads the matching FPGA image and starts the LED
 * fade. StartSampling() checks the settings, ends the previous capture, programs the clock and
 * channel registers and opens the read stream; SendStartSequence() and SendStopSequence() hold the
 * commands that begin and end the data flow. mHighVoltage ties the parts together, choosing both
 * the image and the threshold reported in the settings. With mIsSimulation set, Initialize(),
 * SetLv33(), SetLed() and StartSampling() leave the hardware alone.
 */
#include "kavro_interface/kavro16_device.h"

#include "kavro_interface/fpga_images.h"
#include "kavro_interface/simulated_streams.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Varnel {
namespace {

constexpr uint32_t kClock100MHz = 100'000'000;
constexpr uint32_t kClock160MHz = 160'000'000;

// The LED's fade pattern, 64 brightness steps.
constexpr std::array<uint8_t, 64> kFadePattern = {
    0,   1,   2,   6,   10,  15,  22,  29,  38,  47,  57,  68,  79,  91,  103, 116,
    128, 141, 153, 165, 177, 189, 199, 209, 218, 227, 234, 241, 246, 250, 253, 255,
    255, 254, 252, 249, 245, 239, 232, 225, 216, 207, 197, 186, 174, 162, 150, 138,
    125, 113, 100, 88,  76,  65,  54,  45,  35,  27,  20,  14,  9,   5,   2,   0};

// Process-wide hook that tells the voltage mode of a device, with the lock that guards it.
struct VoltageModeProvider {
    std::mutex mutex;
    std::function<bool(DeviceId)> provider;
};

VoltageModeProvider& VoltageMode()
{
    // A function-local static is built on first use and thread-safely, so the hook can be set
    // before other globals are ready.
    static VoltageModeProvider instance;
    return instance;
}

} // namespace

Kavro16SampleRateSettings::Kavro16SampleRateSettings(uint32_t originalSampleRateHz, uint8_t clockDivider)
    : mOriginalSampleRateHz(originalSampleRateHz), mClockDivider(clockDivider)
{
    // StartSampling() writes the clock select register as "100 MHz or not", so any third value
    // would silently run from the 160 MHz clock.
    if (originalSampleRateHz != kClock100MHz && originalSampleRateHz != kClock160MHz) {
        VARNEL_FAIL("Invalid Kavro16SampleRateSettings original_sample_rate {}", originalSampleRateHz);
    }
}

const std::map<uint32_t, Kavro16SampleRateSettings>& Kavro16Device::SampleRateSettings()
{
    // Each key equals clock / (divider + 1): 32 MHz is 160 MHz / (4 + 1) and 500 kHz is 100 MHz /
    // (199 + 1). A new entry must keep that relation, with a divider that fits in 8 bits.
    static const std::map<uint32_t, Kavro16SampleRateSettings> table = {
        {100'000'000, {kClock100MHz, 0}}, {80'000'000, {kClock160MHz, 1}}, {50'000'000, {kClock100MHz, 1}},
        {40'000'000, {kClock160MHz, 3}},  {32'000'000, {kClock160MHz, 4}}, {25'000'000, {kClock100MHz, 3}},
        {16'000'000, {kClock160MHz, 9}},  {12'500'000, {kClock100MHz, 7}}, {10'000'000, {kClock100MHz, 9}},
        {8'000'000, {kClock160MHz, 19}},  {5'000'000, {kClock100MHz, 19}}, {4'000'000, {kClock100MHz, 24}},
        {2'000'000, {kClock100MHz, 49}},  {1'000'000, {kClock100MHz, 99}}, {500'000, {kClock100MHz, 199}},
    };
    return table;
}

void Kavro16Device::SetVoltageModeProvider(std::function<bool(DeviceId)> provider)
{
    VoltageModeProvider& mode = VoltageMode();
    std::lock_guard lock(mode.mutex);
    mode.provider = std::move(provider);
}

void Kavro16Device::ApplyVoltageModeProvider()
{
    VoltageModeProvider& mode = VoltageMode();
    std::lock_guard lock(mode.mutex);
    // The provider runs with the mutex held, so it must not call SetVoltageModeProvider(), which
    // takes the same non-recursive lock. With no provider set, mHighVoltage keeps its value.
    if (mode.provider) {
        mHighVoltage.store(mode.provider(mDeviceId));
    }
}

Kavro16Device::Kavro16Device(std::shared_ptr<UsbDevice> usbDevice) : LogicAnalyzerDevice(std::move(usbDevice))
{
    OpenFx2Device({kCommandOutAddress, kCommandInAddress, kStreamInAddress}, DeviceType::Kavro16, "Kavro16");
    mFpgaFeatures = std::make_unique<FpgaDeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
}

Kavro16Device::Kavro16Device(uint64_t serial) : LogicAnalyzerDevice(DeviceId{serial, DeviceType::Kavro16})
{
    ApplyVoltageModeProvider();
}

Kavro16Device::~Kavro16Device()
{
    // Stopping belongs here and not in the base destructor: once this destructor has finished,
    // virtual calls no longer reach this class and its stop sequence.
    Stop();
}

void Kavro16Device::Initialize()
{
    // Must precede LoadBitstream(), which picks the image from mHighVoltage.
    ApplyVoltageModeProvider();
    if (!mIsSimulation) {
        LoadBitstream(true);
        FadeLed();
    }
    SetDeviceState(DSReady{});
}

UsbConnectionSpeed Kavro16Device::GetUsbConnectionSpeed() const
{
    return mUsbDevice ? mUsbDevice->GetUsbConnectionSpeed() : UsbConnectionSpeed::USB_HIGH_SPEED;
}

DeviceSettings Kavro16Device::GetDeviceSettings() const
{
    ModelSettingsOptions options;
    options.mUsbSpeed = static_cast<uint32_t>(GetUsbConnectionSpeed());
    options.mKavro16ThresholdSelection = mHighVoltage.load() ? 1 : 0;
    return MakeModelDeviceSettings(DeviceType::Kavro16, mDeviceId, mIsSimulation, options);
}

void Kavro16Device::LoadBitstream(bool reportProgress)
{
    // Read once, so that the image and the log line agree even if the flag changes meanwhile.
    const bool high = mHighVoltage.load();
    const std::vector<uint8_t> image = LoadFpgaImage(high ? kKavro16HighVoltageImage : kKavro16LowVoltageImage);
    VARNEL_LOG_INFO(Loggers::device, "Kavro16 loading {} voltage bitstream", high ? "high" : "low");
    std::function<void(bool, double)> progress = [this, reportProgress](bool done, double fraction) {
        if (reportProgress) {
            ReportInitializationProgress(done, fraction);
        }
    };
    mFpgaFeatures->DownloadBitstream(image, std::move(progress), 0.0);
}

void Kavro16Device::SetLv33(bool highVoltage)
{
    if (mHighVoltage.load() == highVoltage) {
        return;
    }
    // Stored before the load because LoadBitstream() reads the flag to choose the image.
    mHighVoltage.store(highVoltage);
    if (mIsSimulation) {
        return;
    }
    try {
        LoadBitstream(false);
        FadeLed();
    } catch (const RecoverableException& error) {
        VARNEL_LOG_INFO(Loggers::main, "SetLv33 failed: {}", error.what());
    }
}

void Kavro16Device::SendCommand(const uint8_t* bytes, uint32_t length)
{
    std::vector<uint8_t> command(bytes, bytes + length);
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), length, false, nullptr);
}

void Kavro16Device::SetupLed(bool first, bool second, double repeatFrequency)
{
    // Written as a negated range test so that NaN is refused too. The range also keeps the results
    // small enough for their fields: the prescaler is at most 40 and the period stays below 31250.
    if (!(repeatFrequency >= 0.05 && repeatFrequency <= 50.0)) {
        VARNEL_FAIL("Invalid repeat_frequency {}", std::to_string(repeatFrequency));
    }
    const auto prescaler = static_cast<uint8_t>(static_cast<uint32_t>(std::floor(2.0 / repeatFrequency)));
    // At 10 Hz the prescaler is floor(0.2) = 0 and the period 62500 / 1 / 10 = 6250, sent as 0x6A,
    // 0x18. At 1 Hz they are 2 and 20833.
    const auto period = static_cast<uint16_t>(std::floor(62500.0 / (prescaler + 1) / repeatFrequency));
    const uint8_t command[6] = {kLedTimerCommand,
                                static_cast<uint8_t>(first ? 1 : 0),
                                static_cast<uint8_t>(period & 0xFF),
                                static_cast<uint8_t>(period >> 8),
                                prescaler,
                                static_cast<uint8_t>(second ? 1 : 0)};
    SendCommand(command, sizeof(command));
}

void Kavro16Device::SetLedData(const uint8_t* data, uint32_t length)
{
    if (length != 64) {
        VARNEL_FAIL("Led data must be 64 bytes long.");
    }
    // The 64 steps go out as two 35-byte packets, each with a 3-byte header (command, offset,
    // count) and 32 steps.
    for (uint8_t offset : {uint8_t{0}, uint8_t{32}}) {
        std::array<uint8_t, 35> command{};
        command[0] = kLedDataCommand;
        command[1] = offset;
        command[2] = 32;
        std::copy_n(data + offset, 32, command.begin() + 3);
        SendCommand(command.data(), static_cast<uint32_t>(command.size()));
    }
}

void Kavro16Device::FadeLed()
{
    try {
        SetLedData(kFadePattern.data(), static_cast<uint32_t>(kFadePattern.size()));
        SetupLed(true, true, 10.0);
    } catch (const RecoverableException& error) {
        VARNEL_LOG_INFO(Loggers::main, "Failed to set Kavro16 LED fade. {}", error.what());
    }
}

void Kavro16Device::SetLed(uint8_t level)
{
    if (mIsSimulation) {
        return;
    }
    try {
        // Both timer flags are cleared before the level is written, so the fade set up by
        // FadeLed() does not compete with the constant value.
        SetupLed(false, false, 1.0);
        mFpgaFeatures->WriteRegister(kLedLevelRegister, level);
    } catch (const RecoverableException& error) {
        VARNEL_LOG_INFO(Loggers::main, "Failed to set Kavro16 LED constant value. {}", error.what());
    }
}

void Kavro16Device::StartSampling(DeviceSettings& settings)
{
    const SampleRateOption option = settings.GetSampleRateOption();
    const uint32_t rate = option.IsSet() && option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    std::vector<uint32_t> digital;
    std::vector<uint32_t> analog;
    settings.GetEnabledChannels(digital, analog);
    const auto& table = SampleRateSettings();
    const auto entry = table.find(rate);
    const char* refusal = nullptr;
    if (rate == 0) {
        refusal = "no sample rate chosen";
    } else if (entry == table.end()) {
        refusal = "invalid sample rate";
    } else if (digital.empty()) {
        refusal = "no channel enabled";
    }
    // A refused request returns before the Stop() below and before any register is written.
    if (refusal != nullptr) {
        RefuseCapture(refusal);
        return;
    }
    Stop();
    const uint64_t bitRate = settings.GetRequiredBitRate();
    if (mIsSimulation) {
        // Whole passes of one word per channel, so every buffer decodes alone.
        const uint32_t passBytes = 2 * static_cast<uint32_t>(digital.size());
        const uint32_t ideal = ComputeTransferSize(bitRate);
        // Rounds down to whole passes: 3 channels make 6-byte passes, so an ideal size of 4096
        // becomes 682 * 6 = 4092. The max() covers an ideal size below one pass, which would round
        // to 0.
        mTransferSize = std::max(passBytes, ideal / passBytes * passBytes);
        StartSimulatedCapture("Fake Kavro16 USB Device", mTransferSize,
                              SimulationPacing::ByteRate(uint64_t{rate} * digital.size() / 8),
                              [digital, rate] {
                                  std::vector<SimulatedDigitalChannel> channels;
                                  for (uint32_t channel : digital) {
                                      channels.emplace_back(channel, rate);
                                  }
                                  return std::make_unique<Kavro16SimulatedStream>(std::move(channels));
                              });
        return;
    }

    // About 1/30 s of data in whole 4 KiB, at least 4 KiB.
    mTransferSize = static_cast<uint32_t>(std::max<uint64_t>(1, bitRate / 983'040) * 4096);
    const Kavro16SampleRateSettings& clock = entry->second;
    // One bit per channel: channels 0, 3 and 8 give 0x0109, written below as low byte 0x09 and
    // high byte 0x01. Channels from 16 up have no bit and are skipped.
    uint16_t mask = 0;
    for (uint32_t channel : digital) {
        if (channel < 16) {
            mask = static_cast<uint16_t>(mask | (1u << channel));
        }
    }
    // The device is told to stop before its clock and mask change, so the registers are not
    // rewritten under a running stream.
    SendCommand(&kStopCommand, 1);
    mFpgaFeatures->WriteRegister(kControlRegister, 4);
    mFpgaFeatures->WriteRegister(kClockSelectRegister, clock.mOriginalSampleRateHz == kClock100MHz ? 0 : 4);
    mFpgaFeatures->WriteRegister(kClockDividerRegister, clock.mClockDivider);
    mFpgaFeatures->WriteRegister(kChannelMaskLowRegister, static_cast<uint8_t>(mask & 0xFF));
    mFpgaFeatures->WriteRegister(kChannelMaskHighRegister, static_cast<uint8_t>(mask >> 8));
    // Pulses bit 3 while bit 2 stays set, after the clock and mask are in place.
    mFpgaFeatures->WriteRegister(kControlRegister, 12);
    mFpgaFeatures->WriteRegister(kControlRegister, 4);
    StartReadStream(mTransferSize, ReadStreamMemoryBudget(static_cast<double>(bitRate)));
}

void Kavro16Device::SendStartSequence()
{
    SendCommand(&kStartCommand, 1);
    // 0x24 keeps the bit 2 that StartSampling() left set and adds bit 5; SendStopSequence() clears
    // the whole register.
    mFpgaFeatures->WriteRegister(kControlRegister, 0x24);
}

void Kavro16Device::SendStopSequence()
{
    SendCommand(&kStopCommand, 1);
    mFpgaFeatures->WriteRegister(kControlRegister, 0);
}

} // namespace Varnel
