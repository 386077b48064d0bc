/*
 * Holds what the FPGA-based Kavro models share: bring-up, capture checks, the simulated capture
 * and ADC full-scale trimming. A derived class opens its interfaces through OpenUsbInterfaces(),
 * then Initialize() reads the board revision and runs the common setup. Its StartSampling() calls
 * StartCapture(), which refuses unusable settings, stops the old capture and either hands over to
 * the model's StartDeviceCapture() or builds an AnalyzerDrivenStream. Calibration and simulation
 * provider are shared pointers, each swapped under its own mutex.
 */
#include "kavro_interface/kavro2_fpga_device.h"

#include "kavro_interface/simulated_streams.h"
#include "analyzer_simulation.h"

#include "base_device/device_error.h"
#include "varnel_base/varnel_log.h"

#include <cmath>
#include <memory>
#include <utility>

namespace Varnel {
namespace {

// A simulated FPGA-model capture: the model's stream, its digital channels
// driven by the protocol analyzers of the simulation provider.
class AnalyzerDrivenStream : public SimulatedStream {
public:
    AnalyzerDrivenStream(const DeviceSettings& settings, uint32_t gpifWidthBits, uint32_t transferSize,
                         std::shared_ptr<Graph::SimulationProvider> provider)
        : mStream(MakeFpgaSimulatedStream(settings, gpifWidthBits)),
          mAnalyzers(std::move(provider), DigitalRateOf(settings))
    {
        const uint64_t cycleBytes = mStream->CycleBytes();
        // Rounds up to whole cycles so the analyzers cover the full buffer: 4096 bytes at 48 per
        // cycle are 86 cycles, and with 32 samples per cycle 2752 samples. CycleBytes() must not
        // be 0 here; StartCapture() refuses such settings beforehand.
        const uint64_t samplesPerBuffer =
            mStream->DigitalSamplesPerCycle() * ((transferSize + cycleBytes - 1) / cycleBytes);
        mAnalyzers.Attach(mStream->DigitalChannels(), samplesPerBuffer);
    }

    void Fill(uint8_t* out, std::size_t size) override { mStream->Fill(out, size); }
    void BufferDelivered() override { mAnalyzers.BufferDelivered(); }

private:
    static uint32_t DigitalRateOf(const DeviceSettings& settings)
    {
        const SampleRateOption option = settings.GetSampleRateOption();
        return option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    }

    // Declared before mAnalyzers, which is attached to this stream's channels: members are
    // destroyed in reverse order, so the analyzers go first.
    std::unique_ptr<FpgaSimulatedStream> mStream;
    AnalyzerSimulation mAnalyzers;
};

} // namespace

Kavro2FpgaDevice::Kavro2FpgaDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice,
                                   uint32_t digitalBaseClockHz, uint32_t analogBaseClockHz, uint32_t channelCount)
    : LogicAnalyzerDevice(std::move(usbDevice)),
      mInjector(std::move(injector)),
      mDigitalBaseClockHz(digitalBaseClockHz),
      mAnalogBaseClockHz(analogBaseClockHz),
      mChannelCount(channelCount)
{
}

Kavro2FpgaDevice::Kavro2FpgaDevice(DependencyInjector injector, DeviceId deviceId, uint32_t digitalBaseClockHz,
                                   uint32_t analogBaseClockHz, uint32_t channelCount)
    : LogicAnalyzerDevice(deviceId),
      mInjector(std::move(injector)),
      mDigitalBaseClockHz(digitalBaseClockHz),
      mAnalogBaseClockHz(analogBaseClockHz),
      mChannelCount(channelCount)
{
}

// Does not call Stop(); the model classes do so in their own destructors, while their stop
// sequences can still be reached.
Kavro2FpgaDevice::~Kavro2FpgaDevice() = default;

void Kavro2FpgaDevice::Initialize()
{
    if (!mIsSimulation) {
        // SupportsAdcFullScale() depends on this value, so its answer for a real device counts
        // only from here on.
        mBoardRevision = ParseBoardRevision();
        VARNEL_LOG_INFO(Loggers::device, "Hardware revision: {}", mBoardRevision.mVersion);
        CommonDeviceInit();
        AfterCommonDeviceInit();
    }
    FinishInitialization();
}

bool Kavro2FpgaDevice::IsProModel() const
{
    return mDeviceId.mDeviceType == DeviceType::KavroPro8 || mDeviceId.mDeviceType == DeviceType::KavroPro16;
}

std::shared_ptr<const Graph::Kavro2Device::Calibration> Kavro2FpgaDevice::GetLoadedCalibration() const
{
    std::lock_guard lock(mCalibrationMutex);
    // Hands out a shared pointer to const data, so a caller keeps a consistent calibration even if
    // SetLoadedCalibration() replaces it afterwards.
    return mCalibration;
}

void Kavro2FpgaDevice::SetLoadedCalibration(std::shared_ptr<const Graph::Kavro2Device::Calibration> calibration)
{
    std::lock_guard lock(mCalibrationMutex);
    mCalibration = std::move(calibration);
}

void Kavro2FpgaDevice::StartCapture(const DeviceSettings& settings, uint32_t gpifWidthBits)
{
    if (!settings.GetSampleRateOption().IsSet()) {
        RefuseCapture("no sample rate chosen");
        return;
    }
    const uint64_t bitRate = settings.GetRequiredBitRate();
    // Also keeps a zero rate out of the update-rate arithmetic below.
    if (bitRate == 0) {
        RefuseCapture("no channel enabled");
        return;
    }
    const uint32_t transferSize = ComputeTransferSize(bitRate);
    const uint64_t bytesPerSecond = bitRate / 8;
    const double updateRate = static_cast<double>(bytesPerSecond) / static_cast<double>(transferSize);
    VARNEL_LOG_DEBUG(Loggers::device, "Transfer size is: {}", transferSize);
    VARNEL_LOG_DEBUG(Loggers::device, "bandwidth requirement is: {}", bytesPerSecond);
    VARNEL_LOG_DEBUG(Loggers::device, "expected update rate: {}/s", std::lround(updateRate));
    VARNEL_LOG_DEBUG(Loggers::device, "expected chunk duration: {} ms", std::lround(1000.0 / updateRate));

    // A capture that was never stopped ends first: one capture at a time.
    Stop();
    if (!mIsSimulation) {
        StartDeviceCapture(settings, bitRate, transferSize);
        return;
    }
    // Builds a throwaway stream just to learn the cycle size, because AnalyzerDrivenStream divides
    // by it.
    if (MakeFpgaSimulatedStream(settings, gpifWidthBits)->CycleBytes() == 0) {
        RefuseCapture("the chosen rates give no sample stream");
        return;
    }
    std::shared_ptr<Graph::SimulationProvider> provider;
    {
        std::lock_guard lock(mSimulationProviderMutex);
        // Copied under the lock and then captured by the lambda, so a later
        // SetSimulationProvider() affects the next capture and not this one.
        provider = mSimulationProvider;
    }
    StartSimulatedCapture("Fake Kavro2 USB Device", transferSize, SimulationPacing::ByteRate(bytesPerSecond),
                          [settings, gpifWidthBits, transferSize, provider] {
                              return std::make_unique<AnalyzerDrivenStream>(settings, gpifWidthBits, transferSize,
                                                                            provider);
                          });
}

void Kavro2FpgaDevice::SetSimulationProvider(std::shared_ptr<Graph::SimulationProvider> provider)
{
    std::lock_guard lock(mSimulationProviderMutex);
    mSimulationProvider = std::move(provider);
}

} // namespace Varnel

namespace Varnel {
namespace {

constexpr uint16_t kFullScaleCodeCount = 64;

double FullScaleTableEntry(uint16_t code)
{
    // Codes 0 to 63 run from -10 to 9.6875 percent in steps of 0.3125; code 32 is exactly 0.
    return code * 0.3125 - 10.0;
}

} // namespace

void Kavro2FpgaDevice::OpenUsbInterfaces(bool pro)
{
    // The feature objects below are built from the endpoint members, so the endpoints are opened
    // first.
    OpenEndpoints();
    if (pro) {
        mControllerFeatures = std::make_unique<Fx3DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
        mFpgaFeatures = std::make_unique<ProFpgaDeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    } else {
        mControllerFeatures = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
        mFpgaFeatures = std::make_unique<FpgaDeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    }
}

bool Kavro2FpgaDevice::SupportsAdcFullScale() const
{
    return mBoardRevision.mAdcType == RevisionDetail::AdcType::HMCAD1100;
}

void Kavro2FpgaDevice::SetAdcFullScale(double percent)
{
    // mFpgaFeatures is null until OpenUsbInterfaces() has run, and WriteAdcRegister() dereferences
    // it unchecked.
    if (mIsSimulation || !SupportsAdcFullScale() || !mFpgaFeatures) {
        return;
    }
    WriteAdcRegister(0x55, FullScalePercentToCode(percent));
}

uint16_t Kavro2FpgaDevice::FullScalePercentToCode(double percent)
{
    // The first entry not below the value, then the nearer of it and the
    // entry before (the lower on a tie). NaN is below no entry: code 0.
    uint16_t code = 0;
    // For 0.1 the loop stops at code 33 (0.3125); code 32 (0) is nearer, 0.1 away against 0.2125,
    // and is returned. For 12 it runs to 64, one past the table, which becomes 63. Values at or
    // below -10 stop at code 0, where there is no earlier entry to compare.
    while (code < kFullScaleCodeCount && FullScaleTableEntry(code) < percent) {
        ++code;
    }
    if (code == 0) {
        return 0;
    }
    if (code == kFullScaleCodeCount) {
        return kFullScaleCodeCount - 1;
    }
    const double above = FullScaleTableEntry(code) - percent;
    const double below = percent - FullScaleTableEntry(code - 1);
    return below <= above ? code - 1 : code;
}

double Kavro2FpgaDevice::FullScaleCodeToPercent(uint16_t code)
{
    return FullScaleTableEntry(code);
}

void Kavro2FpgaDevice::WriteAdcRegister(uint16_t address, uint16_t value)
{
    // Splits the value into bytes: 0x0140 is sent as 0x40 in register 4 and 0x01 in register 5.
    // Just the low 8 bits of the address are used.
    RegisterWrites writes{{3, static_cast<uint8_t>(address)},
                          {4, static_cast<uint8_t>(value & 0xFF)},
                          {5, static_cast<uint8_t>(value >> 8)}};
    mFpgaFeatures->WriteRegisters(writes, "WriteAdcRegister");
}

} // namespace Varnel
