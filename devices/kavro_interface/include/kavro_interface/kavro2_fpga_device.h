#pragma once

// Kavro2FpgaDevice: the common driver of the FPGA models (Kavro 8 and the Pro
// models). On a simulated device a capture runs FakeReadThread, which
// produces the model's raw stream: repeating mix cycles of 16-sample digital
// words and packed 12-bit analog groups, laid out exactly as the FPGA sends
// them over the bus (16 bits wide on the Kavro 8, 32 on the Pro models), cut
// into transfer-sized buffers and paced to the capture's data rate.
//
// Digital channels of a simulated capture follow the simulation data of the
// protocol analyzers registered with the simulation provider, where one
// covers the channel, else random transitions.
//
// The FPGA bring-up of a real device (board revision, bitstream, converter
// and clocks) is not part of this driver yet: Initialize refuses a real
// device with a DeviceError.
//
// Threads: StartSampling and Stop run on the caller's thread (one at a time);
// the simulation thread is the only producer of data callbacks while it runs.
// The simulation provider is guarded by its own mutex: it may be replaced
// while a capture runs, the running capture keeps the one it started with.

#include "kavro_interface/logic_analyzer_device.h"

#include "task_executor/dependency_injector.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace Varnel::Graph {
class SimulationProvider;
} // namespace Varnel::Graph

namespace Varnel {

// What the board revision decides: the ADC on the board, the FPGA family
// (0: clock managers; 1: PLLs and SERDES) and the FPGA image to load.
struct RevisionDetail {
    enum class AdcType : uint32_t { HMCAD1100 = 0, AD9637 = 1, ADS528x = 2 };

    AdcType mAdcType = AdcType::HMCAD1100;
    uint32_t mFpgaType = 0;
    std::span<const uint8_t> mBitstream;
    // "major.minor.0".
    std::string mVersion;
};

class Kavro2FpgaDevice : public LogicAnalyzerDevice {
public:
    // A real device.
    Kavro2FpgaDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice, uint32_t digitalBaseClockHz,
                     uint32_t analogBaseClockHz, uint32_t channelCount);
    // A simulated device; the id carries the model.
    Kavro2FpgaDevice(DependencyInjector injector, DeviceId deviceId, uint32_t digitalBaseClockHz,
                     uint32_t analogBaseClockHz, uint32_t channelCount);
    ~Kavro2FpgaDevice() override;

    // A simulated device becomes ready at once; a real one throws DeviceError.
    void Initialize() override;
    void Stop() override;
    bool SendStartRecordingCommand() override;
    // Passes the buffer to the data callbacks.
    void HandleReadBuffer(Buffer buffer) override;
    // Reports a stream error to the error callbacks.
    void StopCallback(UsbDevice::ReadStreamError error) override;

    [[nodiscard]] uint32_t GetChannelCount() const { return mChannelCount; }
    [[nodiscard]] uint32_t GetDigitalBaseClock() const { return mDigitalBaseClockHz; }
    [[nodiscard]] uint32_t GetAnalogBaseClock() const { return mAnalogBaseClockHz; }

    [[nodiscard]] RevisionDetail GetBoardRevision() const { return mBoardRevision; }

    // Replaces the provider whose analyzers drive the digital channels of the
    // next simulated capture; null drops it.
    void SetSimulationProvider(std::shared_ptr<Graph::SimulationProvider> provider);

    // Whether the board's ADC has a full-scale trim (the HMCAD1100).
    [[nodiscard]] bool SupportsAdcFullScale() const;
    // On a real device with an HMCAD1100: ADC register 0x55 = the trim's
    // code; otherwise nothing.
    void SetAdcFullScale(double percent);
    // The HMCAD1100 trim table: code i is i * 0.3125 - 10 percent, 0-63.
    // The nearest code, the lower one on a tie, clamped to the table.
    [[nodiscard]] static uint16_t FullScalePercentToCode(double percent);
    [[nodiscard]] static double FullScaleCodeToPercent(uint16_t code);

    // One register write over the FPGA's serial port to the ADC:
    // (3, address), (4, value bits 0-7), (5, value bits 8-15).
    void WriteAdcRegister(uint16_t address, uint16_t value);

protected:
    // The capture of the models' StartSampling: the transfer size from the
    // required bit rate, then on a simulated device the simulation thread
    // with bus width `gpifWidthBits`. Settings that give no stream (no rate
    // option, no active channel, an empty mix cycle) are reported as
    // DeviceSetupFailureException to the error callbacks and start nothing.
    void StartCapture(const DeviceSettings& settings, uint32_t gpifWidthBits);
    // A real device: finds the endpoints 0x01, 0x81 and 0x82 (UsbUnknownError
    // "EP <address> not found") and creates the controller and FPGA command
    // objects over them, the Pro models' acknowledged ones when `pro`.
    void OpenUsbInterfaces(bool pro);
    // The simulation thread body: runs until interrupted.
    void FakeReadThread(uint32_t gpifWidthBits, uint32_t transferSize);

    DependencyInjector mInjector;
    RevisionDetail mBoardRevision;

private:
    uint32_t mDigitalBaseClockHz;
    uint32_t mAnalogBaseClockHz;
    uint32_t mChannelCount;

    // The running simulated capture, written before its thread starts.
    std::optional<DeviceSettings> mCaptureSettings;
    uint32_t mTransferSize = 0;

    // Guards mSimulationProvider.
    mutable std::mutex mSimulationProviderMutex;
    std::shared_ptr<Graph::SimulationProvider> mSimulationProvider;
};

} // namespace Varnel
