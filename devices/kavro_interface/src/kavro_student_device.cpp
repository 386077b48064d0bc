#include "kavro_interface/kavro_student_device.h"

#include "kavro_interface/simulated_streams.h"

#include "base_device/device_error.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <utility>

namespace Varnel {

KavroStudentDevice::KavroStudentDevice(std::shared_ptr<UsbDevice> usbDevice)
    : LogicAnalyzerDevice(std::move(usbDevice))
{
    uint32_t count = 0;
    for (const UsbEndpoint& endpoint : mUsbDevice->GetEndpoints()) {
        const uint8_t address = endpoint.Address();
        if (address == kCommandOutAddress || address == kCommandInAddress || address == kStreamInAddress) {
            ++count;
        }
    }
    if (count != 3) {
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
    mDeviceId = DeviceId{serial, DeviceType::Kavro4};
    VARNEL_LOG_INFO(Loggers::device, "Kavro Student Device ID: {:#x}", serial);
}

KavroStudentDevice::KavroStudentDevice(uint64_t serial) : LogicAnalyzerDevice(DeviceId{serial, DeviceType::Kavro4})
{
}

KavroStudentDevice::~KavroStudentDevice()
{
    KavroStudentDevice::Stop();
}

UsbConnectionSpeed KavroStudentDevice::GetUsbConnectionSpeed() const
{
    return mUsbDevice ? mUsbDevice->GetUsbConnectionSpeed() : UsbConnectionSpeed::USB_HIGH_SPEED;
}

void KavroStudentDevice::SetLedColor(uint8_t red, uint8_t green, uint8_t blue)
{
    if (mIsSimulation) {
        return;
    }
    std::string reason;
    if (!IsConnectedTest(&reason)) {
        throw RecoverableException("Device unresponsive. Error: " + reason);
    }
    uint8_t command[4] = {kLedCommand, red, green, blue};
    mUsbDevice->Write(mCommandOutEndpoint, command, 4, false, nullptr);
}

DeviceSettings KavroStudentDevice::GetDeviceSettings() const
{
    ModelSettingsOptions options;
    options.mUsbSpeed = static_cast<uint32_t>(GetUsbConnectionSpeed());
    return MakeModelDeviceSettings(DeviceType::Kavro4, mDeviceId, mIsSimulation, options);
}

void KavroStudentDevice::StartSampling(DeviceSettings& settings)
{
    const SampleRateOption option = settings.GetSampleRateOption();
    const uint32_t digitalRate = option.IsSet() && option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    const bool analog = settings.EnabledAnalogChannelCount() > 0;
    const uint32_t analogRate = analog ? option.AnalogSampleRateHz() : 0;
    if (digitalRate == 0 || 24'000'000 % digitalRate != 0 || (analog && analogRate == 0)) {
        VARNEL_LOG_ERROR(Loggers::device, "invalid sample rate {}", digitalRate);
        NotifyError(mDeviceId, KavroError{KavroErrorCode::DeviceSetupFailureException, "invalid sample rate"});
        return;
    }
    Stop();
    mAnalogEnabled = analog;
    mDigitalSampleRate = digitalRate;
    mAnalogSampleRate = analogRate;
    const uint64_t bitRate = settings.GetRequiredBitRate();
    mTransferSize = ComputeTransferSize(bitRate);

    if (mIsSimulation) {
        StartSimulationThread("Fake Kavro4 USB Device", [this] { FakeReadThread(); });
        return;
    }
    std::string reason;
    if (!IsConnectedTest(&reason)) {
        VARNEL_LOG_ERROR(Loggers::device, "StartSampling failed on first connection test. error: {}", reason);
        NotifyError(mDeviceId, KavroError{KavroErrorCode::DeviceSetupFailureException, {}});
        return;
    }
    mRateByte = mAnalogEnabled ? 0 : static_cast<uint8_t>(48'000'000 / mDigitalSampleRate);
    const auto budget = static_cast<uint64_t>(static_cast<double>(bitRate) * 0.125 * 120);
    StartReadStream(mTransferSize, budget);
}

void KavroStudentDevice::FakeReadThread()
{
    Kavro4SimulatedStream stream(mAnalogEnabled ? mAnalogSampleRate : 0);
    const auto start = std::chrono::steady_clock::now();
    uint64_t samples = 0;
    while (true) {
        std::shared_ptr<uint8_t[]> data = AllocateBuffer(mTransferSize);
        stream.Fill(data.get(), mTransferSize);
        NotifyData(mDeviceId, Buffer{std::move(data), mTransferSize});
        ThrowIfInterrupted();
        samples += stream.SamplesIn(mTransferSize);
        SleepUntil(start + std::chrono::milliseconds(samples * 1000 / mDigitalSampleRate));
    }
}

void KavroStudentDevice::Stop()
{
    if (mIsSimulation) {
        StopSimulationThread();
        return;
    }
    if (mReadStreamId) {
        VARNEL_LOG_DEBUG(Loggers::device, "Stopping Device!");
    }
    StopReadStream();
}

bool KavroStudentDevice::SendStartRecordingCommand()
{
    uint8_t command[2] = {kStartCommand, mRateByte};
    try {
        mUsbDevice->Write(mCommandOutEndpoint, command, 2, false, "start");
    } catch (const RecoverableException&) {
        VARNEL_LOG_ERROR(Loggers::device, "Failed to send start command to device.");
        return false;
    }
    return true;
}

void KavroStudentDevice::HandleReadBuffer(Buffer buffer)
{
    NotifyData(mDeviceId, buffer);
}

void KavroStudentDevice::StopCallback(UsbDevice::ReadStreamError error)
{
    uint8_t command[1] = {kStopCommand};
    try {
        mUsbDevice->Write(mCommandOutEndpoint, command, 1, false, "stop");
    } catch (const RecoverableException&) {
        VARNEL_LOG_ERROR(Loggers::device, "Failed to send stop command to device.");
    }
    if (error == UsbDevice::ReadStreamError::None) {
        return;
    }
    const KavroErrorCode code = ToKavroErrorCode(error);
    VARNEL_LOG_ERROR(Loggers::device, "Got error: {} {}", error, code);
    NotifyError(mDeviceId, KavroError{code, {}});
}

} // namespace Varnel
