#pragma once

// Kavro2FpgaDevice: the common driver of the FPGA models (Kavro 8 and the Pro
// models). On a simulated device a capture runs FakeReadThread, which
// produces the model's raw stream: repeating mix cycles of 16-sample digital
// words and packed 12-bit analog groups, laid out exactly as the FPGA sends
// them over the bus (16 bits wide on the Kavro 8, 32 on the Pro models), cut
// into transfer-sized buffers and paced to the capture's data rate.
//
// The FPGA bring-up of a real device (board revision, bitstream, converter
// and clocks) is not part of this driver yet: Initialize refuses a real
// device with a DeviceError.
//
// Threads: StartSampling and Stop run on the caller's thread (one at a time);
// the simulation thread is the only producer of data callbacks while it runs.

#include "kavro_interface/logic_analyzer_device.h"

#include "task_executor/dependency_injector.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Varnel {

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

protected:
    // The capture of the models' StartSampling: the transfer size from the
    // required bit rate, then on a simulated device the simulation thread
    // with bus width `gpifWidthBits`. Settings that give no stream (no rate
    // option, no active channel, an empty mix cycle) are reported as
    // DeviceSetupFailureException to the error callbacks and start nothing.
    void StartCapture(const DeviceSettings& settings, uint32_t gpifWidthBits);
    // The simulation thread body: runs until interrupted.
    void FakeReadThread(uint32_t gpifWidthBits, uint32_t transferSize);

    DependencyInjector mInjector;

private:
    uint32_t mDigitalBaseClockHz;
    uint32_t mAnalogBaseClockHz;
    uint32_t mChannelCount;

    // The running simulated capture, written before its thread starts.
    std::optional<DeviceSettings> mCaptureSettings;
    uint32_t mTransferSize = 0;
};

} // namespace Varnel
