#pragma once

// Kavro2FpgaDevice: the common driver of the FPGA models (Kavro 8 and the Pro
// models). On a simulated device a capture runs the base's simulated capture
// over the model's raw stream: repeating mix cycles of 16-sample digital
// words and packed 12-bit analog groups, laid out exactly as the FPGA sends
// them over the bus (16 bits wide on the Kavro 8, 32 on the Pro models), cut
// into transfer-sized buffers and paced to the capture's data rate.
//
// Digital channels of a simulated capture follow the simulation data of the
// protocol analyzers registered with the simulation provider, where one
// covers the channel, else random transitions.
//
// A real device is brought up from its board revision (EEPROM record "REV"
// at address 32): the revision chooses the ADC, the FPGA family and the FPGA
// image (a file of the firmware folder, see fpga_images.h); the image is
// loaded, the FPGA checked, the ADC and clocks brought up, and the
// calibration asked of the KavroCalibrationLoader in the injector.
// Environment: VARNEL_ENABLE_PROTOTYPE admits the Kavro 8 prototype
// revision 6; VARNEL_REVISION_OVERRIDE ("X.Y.Z") replaces the EEPROM's
// revision.
//
// Threads: StartSampling and Stop run on the caller's thread (one at a time);
// the simulation thread is the only producer of data callbacks while it runs.
// The simulation provider is guarded by its own mutex: it may be replaced
// while a capture runs, the running capture keeps the one it started with.
// The models' start and stop sequences run on the read stream's threads.

#include "kavro_interface/logic_analyzer_device.h"

#include "graph_data/calibration_data.h"
#include "task_executor/dependency_injector.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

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
    // The FPGA image's file name in the firmware folder.
    std::string mBitstreamFile;
    // "major.minor.0".
    std::string mVersion;
};

// The HMCAD1100's bring-up values.
struct Hmcad1100Settings {
    uint32_t mLvdsDrive = 0;
    uint32_t mLvdsTermination = 0;
    uint32_t mTestPattern = 0;  // 0-5, see SetTestPattenHmcad1100
    uint32_t mDigitalGain = 1;  // 0-12
    bool mTwosComplement = true;
    bool mMsbFirst = false;
    uint32_t mRegister50 = 0;
    uint32_t mRegister56 = 0;
    double mFullScaleTrimPercent = 0.0;

    // The defaults of a model; another type is an assertion failure.
    void SetDefault(DeviceType deviceType);
};

// The AD9637's bring-up values: register 0x15 = first | (second & 0xF) << 4.
struct Ad9637Settings {
    uint32_t mFirst = 1;
    uint32_t mSecond = 2;
    uint32_t mThird = 0;
};

// The instantaneous inputs of an FPGA type 1 board.
struct FpgaInputs {
    std::vector<int16_t> mAnalogCodes;  // per channel, sign-extended 12-bit
    std::vector<int32_t> mDigitalLevels;  // per channel, 0 or 1
};

// FPGA status registers 64 (A) and 74 (B), decoded.
struct FpgaStatus {
    bool mMasterFifoOverflow = false;
    bool mDigitalFifoOverflow = false;
    bool mAnalogFifoOverflow = false;
    bool mAnalogFsmError = false;
    bool mDigitalFsmError = false;
    bool mMainDcmLocked = false;  // FPGA type 0 only
    bool mSlowDcmLocked = false;  // FPGA type 0 only
    bool mSystemClockLocked = false;
    bool mStatusB0 = false;
    bool mBitslipAdc1 = false;
    bool mBitslipAdc2 = false;
    uint8_t mRawA = 0;
    uint8_t mRawB = 0;

    // One error line per set error flag; the second ADC's only when asked.
    void PrintErrors(bool includeSecondAdc) const;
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

    // A real device: ParseBoardRevision, CommonDeviceInit, the model's own
    // step, then FinishInitialization; a simulated one only the last.
    // Bring-up failures propagate.
    void Initialize() override;

    [[nodiscard]] uint32_t GetChannelCount() const { return mChannelCount; }
    [[nodiscard]] uint32_t GetDigitalBaseClock() const { return mDigitalBaseClockHz; }
    [[nodiscard]] uint32_t GetAnalogBaseClock() const { return mAnalogBaseClockHz; }

    [[nodiscard]] RevisionDetail GetBoardRevision() const { return mBoardRevision; }
    // Empty until a calibration was loaded.
    [[nodiscard]] std::shared_ptr<const Graph::Kavro2Device::Calibration> GetLoadedCalibration() const;

    // Reads and decodes the board revision. DeviceRevisionUnsupportedError
    // for a revision without an image for this model; std::runtime_error
    // for a malformed VARNEL_REVISION_OVERRIDE.
    [[nodiscard]] RevisionDetail ParseBoardRevision();
    // Image download, FPGA check and ADC bring-up of a real device.
    void CommonDeviceInit();
    // Asks the calibration loader (if any) and ends initialization.
    void FinishInitialization();
    // Register 127 written with 0xAA twice reads back 0xAA.
    [[nodiscard]] bool IsFpgaResponsive();
    [[nodiscard]] bool SupportsReadInputs() const { return mBoardRevision.mFpgaType == 1; }

    // Programs the capture registers from the settings and reads them back;
    // RecoverableException when they do not match.
    void SetCaptureParameters(const DeviceSettings& settings);
    // Analog bank and ADC power (Pro models).
    void SetBankPower(bool enabled, bool overrideUsb2PowerLimit);
    [[nodiscard]] FpgaStatus ReadFpgaStatus();
    // Reading register 25 clears the latched error flags.
    void ClearFpgaStatus();

    // ADC bring-up and clocking.
    void WriteAd9637Register(uint16_t address, uint16_t value);
    void InitHmcad1100(const Hmcad1100Settings& settings);
    void SetTestPattenHmcad1100(uint32_t pattern);
    void InitAds528x();
    // Exact table keys only: std::out_of_range otherwise, before any write.
    void SetAds528xDrive(int terminationOhms, double driveMilliamps);
    void SetAds528xEnabled(bool enabled);
    void SetAd9637Enabled(bool enabled);
    void ResetMainDcm();
    void InitAd9637(const Ad9637Settings& settings, uint8_t testMode);
    void ResetAd9637();
    void SetAd9637TestMode(uint8_t mode);
    // The test pattern of whichever ADC the board has.
    void SetAdcTestPattern(uint8_t pattern);
    // 0 off, 1 ADC test pattern, 2 test decimation (capture registers).
    void SetAdcTestMode(int mode);
    [[nodiscard]] int GetAdcTestMode() const { return mAdcTestMode; }
    // Powers the bank, reads the ADC codes and digital levels, powers it
    // down. std::runtime_error on an FPGA type 0 board.
    [[nodiscard]] FpgaInputs ReadInputs();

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
    // The capture of a real device, after StartCapture checked the settings.
    virtual void StartDeviceCapture(const DeviceSettings& settings, uint64_t bitRate, uint32_t transferSize) = 0;
    // The model's step after CommonDeviceInit on a real device.
    virtual void AfterCommonDeviceInit() {}
    [[nodiscard]] bool IsProModel() const;
    // Replaces the loaded calibration (null: none), as a finished load does.
    void SetLoadedCalibration(std::shared_ptr<const Graph::Kavro2Device::Calibration> calibration);

    // A real device: finds the endpoints 0x01, 0x81 and 0x82 (UsbUnknownError
    // "EP <address> not found") and creates the controller and FPGA command
    // objects over them, the Pro models' acknowledged ones when `pro`.
    void OpenUsbInterfaces(bool pro);

    DependencyInjector mInjector;
    RevisionDetail mBoardRevision;
    int mAdcTestMode = 0;

private:
    uint32_t mDigitalBaseClockHz;
    uint32_t mAnalogBaseClockHz;
    uint32_t mChannelCount;

    // Guards mCalibration.
    mutable std::mutex mCalibrationMutex;
    std::shared_ptr<const Graph::Kavro2Device::Calibration> mCalibration;

    // Guards mSimulationProvider.
    mutable std::mutex mSimulationProviderMutex;
    std::shared_ptr<Graph::SimulationProvider> mSimulationProvider;
};

} // namespace Varnel
