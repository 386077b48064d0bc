#include "kavro_interface/kavro_student_device.h"

#include "kavro_interface/simulated_streams.h"

#include "base_device/device_error.h"

#include <memory>
#include <utility>

namespace Varnel {

KavroStudentDevice::KavroStudentDevice(std::shared_ptr<UsbDevice> usbDevice)
    : LogicAnalyzerDevice(std::move(usbDevice))
{
    OpenFx2Device({kCommandOutAddress, kCommandInAddress, kStreamInAddress}, DeviceType::Kavro4, "Kavro Student");
}

KavroStudentDevice::KavroStudentDevice(uint64_t serial) : LogicAnalyzerDevice(DeviceId{serial, DeviceType::Kavro4})
{
}

KavroStudentDevice::~KavroStudentDevice()
{
    Stop();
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
        RefuseCapture("invalid sample rate");
        return;
    }
    Stop();
    mAnalogEnabled = analog;
    mDigitalSampleRate = digitalRate;
    mAnalogSampleRate = analogRate;
    const uint64_t bitRate = settings.GetRequiredBitRate();
    mTransferSize = ComputeTransferSize(bitRate);

    if (mIsSimulation) {
        // Two digital samples a byte; with the analog input every other byte
        // is an analog sample.
        StartSimulatedCapture("Fake Kavro4 USB Device", mTransferSize,
                              SimulationPacing::SampleRate(digitalRate, analog ? 1 : 2),
                              [analogRate] { return std::make_unique<Kavro4SimulatedStream>(analogRate); });
        return;
    }
    if (!CheckConnectionBeforeCapture()) {
        return;
    }
    mRateByte = mAnalogEnabled ? 0 : static_cast<uint8_t>(48'000'000 / mDigitalSampleRate);
    StartReadStream(mTransferSize, ReadStreamMemoryBudget(static_cast<double>(bitRate)));
}

void KavroStudentDevice::SendStartSequence()
{
    uint8_t command[2] = {kStartCommand, mRateByte};
    mUsbDevice->Write(mCommandOutEndpoint, command, 2, false, "start");
}

void KavroStudentDevice::SendStopSequence()
{
    uint8_t command[1] = {kStopCommand};
    mUsbDevice->Write(mCommandOutEndpoint, command, 1, false, "stop");
}

} // namespace Varnel
