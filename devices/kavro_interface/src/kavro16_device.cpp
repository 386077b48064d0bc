#include "kavro_interface/kavro16_device.h"

#include "kavro_interface/simulated_streams.h"
#include "simulation_pacing.h"

#include "base_device/device_error.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <utility>

namespace Varnel {

Kavro16Device::Kavro16Device(std::shared_ptr<UsbDevice> usbDevice) : LogicAnalyzerDevice(std::move(usbDevice)) {}

Kavro16Device::Kavro16Device(uint64_t serial) : LogicAnalyzerDevice(DeviceId{serial, DeviceType::Kavro16}) {}

Kavro16Device::~Kavro16Device()
{
    Kavro16Device::Stop();
}

void Kavro16Device::Initialize()
{
    if (!mIsSimulation) {
        throw DeviceError("Kavro16 bring-up is not available in this build");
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

void Kavro16Device::StartSampling(DeviceSettings& settings)
{
    const SampleRateOption option = settings.GetSampleRateOption();
    const uint32_t rate = option.IsSet() && option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    std::vector<uint32_t> digital;
    std::vector<uint32_t> analog;
    settings.GetEnabledChannels(digital, analog);
    const char* refusal = nullptr;
    if (rate == 0) {
        refusal = "no sample rate chosen";
    } else if (digital.empty()) {
        refusal = "no channel enabled";
    } else if (!mIsSimulation) {
        refusal = "Kavro16 capture is not available in this build";
    }
    if (refusal != nullptr) {
        VARNEL_LOG_ERROR(Loggers::device, "Capture of device {:#x} not started: {}", mDeviceId.mDeviceId, refusal);
        NotifyError(mDeviceId, KavroError{KavroErrorCode::DeviceSetupFailureException, refusal});
        return;
    }
    Stop();
    // Whole passes of one word per channel, so every buffer decodes alone.
    const uint32_t passBytes = 2 * static_cast<uint32_t>(digital.size());
    const uint32_t ideal = ComputeTransferSize(settings.GetRequiredBitRate());
    mTransferSize = std::max(passBytes, ideal / passBytes * passBytes);
    const uint32_t transferSize = mTransferSize;
    StartSimulationThread("Fake Kavro16 USB Device",
                          [this, digital = std::move(digital), rate, transferSize]() mutable {
                              FakeReadThread(std::move(digital), rate, transferSize);
                          });
}

void Kavro16Device::FakeReadThread(std::vector<uint32_t> channels, uint32_t rateHz, uint32_t transferSize)
{
    std::vector<SimulatedDigitalChannel> simulated;
    for (uint32_t channel : channels) {
        simulated.emplace_back(channel, rateHz);
    }
    Kavro16SimulatedStream stream(std::move(simulated));
    Detail::SimulationPacing pacing(uint64_t{rateHz} * channels.size() / 8);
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

void Kavro16Device::Stop()
{
    if (mIsSimulation) {
        StopSimulationThread();
        return;
    }
    StopReadStream();
}

bool Kavro16Device::SendStartRecordingCommand()
{
    return false;
}

void Kavro16Device::HandleReadBuffer(Buffer buffer)
{
    NotifyData(mDeviceId, buffer);
}

void Kavro16Device::StopCallback(UsbDevice::ReadStreamError error)
{
    if (error != UsbDevice::ReadStreamError::None) {
        NotifyError(mDeviceId, KavroError{ToKavroErrorCode(error), {}});
    }
}

void Kavro16Device::SetLed(uint8_t /*level*/)
{
    // The LED protocol of a real device is not part of this driver yet.
}

} // namespace Varnel
