#include "kavro_interface/kavro_device.h"

#include "kavro_interface/simulated_streams.h"
#include "simulation_pacing.h"

#include "base_device/device_error.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace Varnel {
namespace {

constexpr uint32_t kBaseClockHz = 48'000'000;
constexpr uint32_t kLowestDeviceRateHz = 200'000;

uint32_t CountKavroEndpoints(UsbDevice& usbDevice)
{
    uint32_t count = 0;
    for (const UsbEndpoint& endpoint : usbDevice.GetEndpoints()) {
        const uint8_t address = endpoint.Address();
        if (address == LogicAnalyzerDevice::kCommandOutAddress || address == LogicAnalyzerDevice::kCommandInAddress ||
            address == LogicAnalyzerDevice::kStreamInAddress || address == LogicAnalyzerDevice::kStreamOutAddress) {
            ++count;
        }
    }
    return count;
}

} // namespace

KavroDevice::KavroDevice(std::shared_ptr<UsbDevice> usbDevice) : LogicAnalyzerDevice(std::move(usbDevice))
{
    const uint32_t count = CountKavroEndpoints(*mUsbDevice);
    if (count != 4) {
        throw RecoverableException(fmt::format("Incorrect endpoint count {}", count));
    }
    mCommandOutEndpoint = Detail::FindEndpoint(kCommandOutAddress, *mUsbDevice);
    mCommandInEndpoint = Detail::FindEndpoint(kCommandInAddress, *mUsbDevice);
    mStreamInEndpoint = Detail::FindEndpoint(kStreamInAddress, *mUsbDevice);
    mControllerFeatures = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    uint8_t id[8] = {};
    mControllerFeatures->ReadEeprom(8, id, 8);
    uint64_t serial = 0;
    for (int i = 7; i >= 0; --i) {
        serial = (serial << 8) | id[i];
    }
    mDeviceId = DeviceId{serial, DeviceType::Kavro};
    VARNEL_LOG_INFO(Loggers::device, "Kavro Device ID: {:#x}", serial);
}

KavroDevice::KavroDevice(uint64_t serial) : LogicAnalyzerDevice(DeviceId{serial, DeviceType::Kavro}) {}

KavroDevice::~KavroDevice()
{
    KavroDevice::Stop();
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
    if (rate >= kLowestDeviceRateHz && kBaseClockHz % rate == 0 && kBaseClockHz / rate - 1 <= 255) {
        divider = 1;
    } else if (rate == 100'000 || rate == 50'000 || rate == 25'000) {
        divider = kLowestDeviceRateHz / rate;
    }
    if (divider == 0) {
        VARNEL_LOG_ERROR(Loggers::device, "invalid sample rate {}", rate);
        NotifyError(mDeviceId, KavroError{KavroErrorCode::DeviceSetupFailureException, "invalid sample rate"});
        return;
    }
    Stop();
    mLowSpeedDivider = divider;
    mRateByte = static_cast<uint8_t>(kBaseClockHz / (rate * divider) - 1);
    mTransferSize = ComputeTransferSize(uint64_t{static_cast<uint32_t>(rate * divider * 8)});

    if (mIsSimulation) {
        // The simulated stream is produced at the capture's rate directly.
        const uint32_t transferSize = ComputeTransferSize(uint64_t{rate} * 8);
        StartSimulationThread("Fake Kavro USB Device",
                              [this, rate, transferSize] { RunSimulation(rate, transferSize); });
        return;
    }
    const auto budget = static_cast<uint64_t>(static_cast<double>(settings.GetRequiredBitRate()) * 0.125 * 120);
    StartReadStream(mTransferSize, budget);
}

void KavroDevice::RunSimulation(uint32_t rateHz, uint32_t transferSize)
{
    KavroSimulatedStream stream;
    Detail::SimulationPacing pacing(rateHz);
    while (true) {
        std::shared_ptr<uint8_t[]> data = AllocateBuffer(transferSize);
        stream.Fill(data.get(), transferSize);
        ThrowIfInterrupted();
        NotifyData(mDeviceId, Buffer{std::move(data), transferSize});
        if (const auto deadline = pacing.Delivered(transferSize)) {
            SleepUntil(*deadline);
        }
    }
}

void KavroDevice::Stop()
{
    if (mIsSimulation) {
        StopSimulationThread();
    } else {
        StopReadStream();
    }
}

bool KavroDevice::SendStartRecordingCommand()
{
    uint8_t command[2] = {kStartCommand, mRateByte};
    try {
        mUsbDevice->Write(mCommandOutEndpoint, command, 2, false, nullptr);
    } catch (const RecoverableException&) {
        VARNEL_LOG_ERROR(Loggers::device, "Failed to send start command to device.");
        return false;
    }
    return true;
}

void KavroDevice::HandleReadBuffer(Buffer buffer)
{
    const uint32_t divider = mLowSpeedDivider;
    if (divider > 1 && buffer.data) {
        // Keep every divider-th sample at the front of the buffer.
        const uint64_t kept = std::min<uint64_t>(mTransferSize, buffer.size) / divider;
        uint8_t* bytes = buffer.data.get();
        for (uint64_t i = 1; i < kept; ++i) {
            bytes[i] = bytes[i * divider];
        }
        buffer.size /= divider;
    }
    NotifyData(mDeviceId, buffer);
}

void KavroDevice::StopCallback(UsbDevice::ReadStreamError error)
{
    uint8_t command[1] = {kStopCommand};
    try {
        mUsbDevice->Write(mCommandOutEndpoint, command, 1, false, nullptr);
    } catch (const RecoverableException&) {
        if (error == UsbDevice::ReadStreamError::None) {
            error = UsbDevice::ReadStreamError::Unknown;
        }
        VARNEL_LOG_ERROR(Loggers::device,
                         "Failed to send the stop command to the device. the device might not be responding.");
    }
    if (error == UsbDevice::ReadStreamError::None) {
        return;
    }
    const KavroErrorCode code = ToKavroErrorCode(error);
    VARNEL_LOG_ERROR(Loggers::device, "Streaming error: {} {}", error, code);
    NotifyError(mDeviceId, KavroError{code, {}});
}

} // namespace Varnel
