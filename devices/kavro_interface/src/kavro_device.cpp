/*
 * Runs the Kavro logic analyzer, which derives its sample rate from a 48 MHz clock and delivers
 * one byte per sample. StartSampling() turns the wanted rate into a rate byte and a software
 * divider, and SendStartSequence() sends that byte. For rates the device is not run at, it samples
 * at 200 kHz and HandleReadBuffer() thins each buffer before passing it on.
 */
#include "kavro_interface/kavro_device.h"

#include "kavro_interface/simulated_streams.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace Varnel {
namespace {

constexpr uint32_t kBaseClockHz = 48'000'000;
constexpr uint32_t kLowestDeviceRateHz = 200'000;

} // namespace

KavroDevice::KavroDevice(std::shared_ptr<UsbDevice> usbDevice) : LogicAnalyzerDevice(std::move(usbDevice))
{
    OpenFx2Device({kCommandOutAddress, kCommandInAddress, kStreamInAddress, kStreamOutAddress}, DeviceType::Kavro,
                  "Kavro");
}

KavroDevice::KavroDevice(uint64_t serial) : LogicAnalyzerDevice(DeviceId{serial, DeviceType::Kavro}) {}

KavroDevice::~KavroDevice()
{
    Stop();
}

UsbConnectionSpeed KavroDevice::GetUsbConnectionSpeed() const
{
    return mUsbDevice ? mUsbDevice->GetUsbConnectionSpeed() : UsbConnectionSpeed::USB_HIGH_SPEED;
}

DeviceSettings KavroDevice::GetDeviceSettings() const
{
    ModelSettingsOptions options;
    options.mUsbSpeed = static_cast<uint32_t>(GetUsbConnectionSpeed());
    return MakeModelDeviceSettings(DeviceType::Kavro, mDeviceId, mIsSimulation, options);
}

uint32_t KavroDevice::ComputeTransferSize(uint64_t requiredBitRate)
{
    const auto bytesPerSecond = static_cast<uint32_t>(requiredBitRate / 8);
    if (bytesPerSecond < 200'000) {
        return 4096;
    }
    // 16 MB/s gives 83 blocks, 339,968 bytes. At 24 MB/s the result is 125, the upper clamp.
    const auto multiplier = static_cast<uint32_t>(bytesPerSecond / 1'000'000.0 * 5.2100840336134455);
    // Rates come from the model's table, which keeps the multiplier in range;
    // clamp rather than fail for anything else.
    return std::clamp<uint32_t>(multiplier, 1, 125) * 4096;
}

void KavroDevice::StartSampling(DeviceSettings& settings)
{
    const SampleRateOption option = settings.GetSampleRateOption();
    const uint32_t rate = option.IsSet() && option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    uint32_t divider = 0;
    // The device is run at 200 kHz or more, at rates that divide 48 MHz evenly. The three lower
    // rates are reached by dropping samples: 25 kHz gets divider 200,000 / 25,000 = 8.
    if (rate >= kLowestDeviceRateHz && kBaseClockHz % rate == 0 && kBaseClockHz / rate - 1 <= 255) {
        divider = 1;
    } else if (rate == 100'000 || rate == 50'000 || rate == 25'000) {
        divider = kLowestDeviceRateHz / rate;
    }
    if (divider == 0) {
        RefuseCapture("invalid sample rate");
        return;
    }
    Stop();
    mLowSpeedDivider = divider;
    // 24 MHz gives 48 / 24 - 1 = 1; 25 kHz with divider 8 gives 48,000,000 / 200,000 - 1 = 239.
    mRateByte = static_cast<uint8_t>(kBaseClockHz / (rate * divider) - 1);
    mTransferSize = ComputeTransferSize(uint64_t{static_cast<uint32_t>(rate * divider * 8)});

    if (mIsSimulation) {
        // The simulated stream is produced at the capture's rate directly,
        // one byte a sample.
        StartSimulatedCapture("Fake Kavro USB Device", ComputeTransferSize(uint64_t{rate} * 8),
                              SimulationPacing::ByteRate(rate),
                              [] { return std::make_unique<KavroSimulatedStream>(); });
        return;
    }
    StartReadStream(mTransferSize, ReadStreamMemoryBudget(static_cast<double>(settings.GetRequiredBitRate())));
}

void KavroDevice::SendStartSequence()
{
    uint8_t command[2] = {kStartCommand, mRateByte};
    mUsbDevice->Write(mCommandOutEndpoint, command, 2, false, nullptr);
}

void KavroDevice::HandleReadBuffer(Buffer buffer)
{
    const uint32_t divider = mLowSpeedDivider;
    if (divider > 1 && buffer.data) {
        // Keep every divider-th sample at the front of the buffer.
        const uint64_t kept = std::min<uint64_t>(mTransferSize, buffer.size) / divider;
        uint8_t* bytes = buffer.data.get();
        // Compacting in place works because the read index is always ahead of the write index;
        // sample 0 is already in position. With divider 8, a full 4096-byte buffer keeps 512
        // samples, taken from bytes 0, 8, 16 and so on.
        for (uint64_t i = 1; i < kept; ++i) {
            bytes[i] = bytes[i * divider];
        }
        buffer.size /= divider;
    }
    NotifyData(mDeviceId, buffer);
}

void KavroDevice::SendStopSequence()
{
    uint8_t command[1] = {kStopCommand};
    mUsbDevice->Write(mCommandOutEndpoint, command, 1, false, nullptr);
}

} // namespace Varnel
