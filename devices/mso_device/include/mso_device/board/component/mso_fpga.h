#pragma once

// The MSO's FPGA as the host drives it: a bank of 32-bit registers reached
// over I2C (address 0x55 on channel 1 of the firmware's I2C bridge), the
// FPGA's SPI master in front of the converter chips, its system monitor,
// status reads, and the setters of the analog acquisition, the analog
// trigger, the digital inputs, the test patterns and the link bring-up.
//
// Owned by MsoDeviceInterface. Takes no lock and is not safe for concurrent
// use: callers run under the device core's interface mutex or on its mailbox
// thread during bring-up. An SPI read must not interleave with any other
// register-4 access.
//
// The host keeps images of registers 448 (channel enables) and 64
// (acquisition control) and of the 24 pattern-generator enables, so a partial
// update of those registers writes without reading. Argument checks are
// assertions (their callers validate outside input first); device failures
// and time-outs throw DeviceError; transfer failures propagate unchanged.

#include "mso_device/board/component/i2c_transfer.h"
#include "mso_device/board/component/poll_clock.h"
#include "varnel_base/reflected_enum.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace Varnel {

namespace MsoConstants {
inline constexpr int64_t MinTriggerBufferSamples = 8;
inline constexpr int64_t MaxTriggerBufferIndex = 281474976694271;  // 2^48 - 16385
inline constexpr int64_t MaxTriggerBufferSamples_Xilinx = 1073725440;
inline constexpr int64_t MinTriggerBufferIndex_Xilinx = -1073725440;
inline constexpr uint64_t MaxTimeoutSamples = 140737488355320;  // 0x7FFFFFFFFFF8
inline constexpr uint64_t MaxInitialMaskCountSamples = 140737488355320;
inline constexpr uint64_t MaxMaskCountSamples = 140737488355320;
inline constexpr uint64_t MaxHoldoffSamples = 34359738360;  // 0x7FFFFFFF8
// The largest source pulse width of the analog trigger, samples: the FPGA's
// field is 32 bits and its largest value is reserved.
inline constexpr int64_t MaxTriggerPulseWidthSamples = 4294967294;
inline constexpr uint32_t MinGlitchFilterLength = 5;
inline constexpr uint32_t MaxGlitchFilterLength = 250000;
} // namespace MsoConstants

namespace FpgaConstants {
inline constexpr uint32_t MinSamplesPerPacket_Xilinx = 256;
inline constexpr uint32_t MaxSamplesPerPacket_Xilinx = 7680;
inline constexpr uint32_t SamplesPerPacketMultiple_WithStats = 256;
inline constexpr int32_t SmartCableCount = 5;
inline constexpr int32_t SmartCableDigitalChannelCount = 4;
} // namespace FpgaConstants

// Register byte addresses (all registers are 32 bits wide, at multiples of 4).
namespace FpgaRegisters {
inline constexpr uint16_t kBitstreamVersion = 0;
inline constexpr uint16_t kSpiCommand = 4;  // read: bit 16 busy, low bits the data
inline constexpr uint16_t kJesdControl = 8;
inline constexpr uint16_t kJesdStatus = 12;
inline constexpr uint16_t kJesdBerCounters = 16;  // 16, 20, 24, 28
inline constexpr uint16_t kGpifControl = 32;
inline constexpr uint16_t kGpifFlushTimeout = 36;
inline constexpr uint16_t kTestDataSize = 48;
inline constexpr uint16_t kTestDataControl = 52;
inline constexpr uint16_t kAcquisitionControl = 64;  // host image
inline constexpr uint16_t kScopeConfigurationIds = 68;  // 68, 72, 76, 80
inline constexpr uint16_t kDownsampleRatio = 84;
inline constexpr uint16_t kTriggerBufferStart = 88;
inline constexpr uint16_t kTriggerBufferEnd = 92;
inline constexpr uint16_t kDownsampleScale = 96;
inline constexpr uint16_t kTriggerBufferHigh = 100;
inline constexpr uint16_t kSamplesPerChunk = 104;
inline constexpr uint16_t kDdrFifoStatus = 108;
inline constexpr uint16_t kTriggerControl = 112;
inline constexpr uint16_t kNormalTimeout = 116;
inline constexpr uint16_t kMaskCount = 120;
inline constexpr uint16_t kHysteresis = 124;
inline constexpr uint16_t kInitialMaskCount = 128;
inline constexpr uint16_t kAutoTimeout = 132;
inline constexpr uint16_t kTimeoutHigh = 136;
inline constexpr uint16_t kMaskCountHigh = 140;
inline constexpr uint16_t kTriggerHoldoff = 144;
inline constexpr uint16_t kDerivedInitialHoldoff = 148;
inline constexpr uint16_t kSoftwareTriggerLow = 152;
inline constexpr uint16_t kSoftwareTriggerHigh = 156;
inline constexpr uint16_t kPulseMin = 160;
inline constexpr uint16_t kPulseMax = 164;
inline constexpr uint16_t kLinkSetup = 192;
inline constexpr uint16_t kTimestampLow = 200;
inline constexpr uint16_t kTimestampHigh = 204;
inline constexpr uint16_t kSmartCableInitialHoldoff = 208;
inline constexpr uint16_t kForceTrigger = 212;
inline constexpr uint16_t kAdcTimestampOffsets01 = 228;
inline constexpr uint16_t kAdcTimestampOffsets23 = 232;
inline constexpr uint16_t kJesdBerTestControl = 252;
inline constexpr uint16_t kSystemMonitor = 256;
inline constexpr uint16_t kTimestampReset = 260;
inline constexpr uint16_t kSmartCableConfigurationIds = 384;  // + 4 * port
inline constexpr uint16_t kDerivedConfigurationId = 404;
inline constexpr uint16_t kSmartCableInstrumentIds = 408;  // + 4 * port
inline constexpr uint16_t kDerivedThresholds = 432;        // + 4 * channel
inline constexpr uint16_t kChannelEnables = 448;           // host image
inline constexpr uint16_t kPatternGeneratorEnables = 452;
inline constexpr uint16_t kDdrCalibrationStatus = 512;
inline constexpr uint16_t kDdrSize = 516;
// Digital test pattern words, each + 4 * slot.
inline constexpr uint16_t kPatternSamplesOn = 528;
inline constexpr uint16_t kPatternSamplesOff = 624;
inline constexpr uint16_t kPatternStartDelay = 720;
inline constexpr uint16_t kPatternCounts = 816;
inline constexpr uint16_t kPatternAllHigh = 912;
inline constexpr uint16_t kPatternAllLow = 1008;
// The bank that the register dump covers: 0, 4, ..., 1100.
inline constexpr uint16_t kLastRegister = 1100;
inline constexpr std::size_t kRegisterCount = kLastRegister / 4 + 1;

// Ends of the digital filter registers: smart cables 288..364, derived
// channels 368..380.
inline constexpr uint16_t DigitalConfiguration_SmartCable_END = 368;
inline constexpr uint16_t DigitalConfiguration_DigitalDerived_END = 384;

// (channel + port * 4 + 72) * 4, port 0..4 and channel 0..3 (assertions).
[[nodiscard]] uint16_t CalculateDigitalConfigurationAddress_SmartCable(int32_t port, int32_t channel);
// (channel + 92) * 4, channel 0..3 (assertions).
[[nodiscard]] uint16_t CalculateDigitalConfigurationAddress_DigitalDerived(int32_t channel);
} // namespace FpgaRegisters

// Settings of the FPGA's SPI master per chip; only the bit values matter
// (the ADC and the amplifiers use clock edge 0, the DAC 1; the ADC and the
// DAC use wire configuration 0, the amplifiers 1).
enum class SpiClockEdge : uint8_t { Edge0 = 0, Edge1 = 1 };
enum class SpiWireConfiguration : uint8_t { Wire0 = 0, Wire1 = 1 };
// The chip's address and data widths of an SPI read.
enum class SpiAddressDataFormat : uint8_t { Address15Data8 = 0, Address7Data16 = 1 };

VARNEL_REFLECTED_ENUM(DownsampleMode, uint32_t, Drop = 0, Average = 1, MinMax = 2);

// What the FPGA does when its DDR trigger buffer overflows (the instruments
// choose it).
VARNEL_REFLECTED_ENUM(DdrOverflowBehavior, uint8_t, FinishWaveform = 0, AbortWaveform = 1);

// Register 0: bits 15..8 major, 7..0 minor.
struct FpgaBitstreamVersion {
    uint8_t mMajor = 0;
    uint8_t mMinor = 0;

    friend bool operator==(const FpgaBitstreamVersion&, const FpgaBitstreamVersion&) = default;
};

// Register 12; the bitmaps hold one bit per JESD lane.
struct FpgaJesdStatus {
    bool mPowerGood = false;          // bit 0
    bool mInitDone = false;           // bit 1
    bool mSyncError = false;          // bit 2
    bool mLane0To3PllLocked = false;  // bit 3
    bool mLane4To7PllLocked = false;  // bit 4
    bool mSamplePllLocked = false;    // bit 5
    uint8_t mSynced = 0;              // bits 15..8
    uint8_t mError = 0;               // bits 23..16
    uint8_t mLocked = 0;              // bits 31..24

    friend bool operator==(const FpgaJesdStatus&, const FpgaJesdStatus&) = default;
};

// Register 108.
struct FpgaDdrStatus {
    bool mStatusBit11 = false;
    bool mStatusBit10 = false;
    bool mOccFifoUnderflow = false;  // bit 9
    bool mIccFifoOverflow = false;   // bit 8
    uint8_t mStatusLowByte = 0;      // bits 7..0

    friend bool operator==(const FpgaDdrStatus&, const FpgaDdrStatus&) = default;
};

// One digital input's glitch filter.
struct DigitalChannelConfiguration {
    bool mInvert = false;
    uint32_t mPulseWidth = 0;  // samples: 5 or a multiple of 10, 5..250000
};

// Ticks of 8 samples, rounded up; a count that is not a multiple of 8 logs a
// warning.
[[nodiscard]] int64_t SamplesToTicks(int64_t samples);
// Rounded down to a multiple of 10, then clamped to 5..250000.
[[nodiscard]] uint32_t QuantizeGlitchFilterLength(uint32_t length);
// The pattern slot port * 4 + channel of a smart-cable channel (port 0..4,
// channel 0..3; assertions). Derived digital channels use slots 20..23.
[[nodiscard]] int32_t PatternGenerator_SmartCableOffset(int32_t smart_cable_port, int32_t channel);

class MsoFpga {
public:
    VARNEL_REFLECTED_ENUM(TriggerMode, uint8_t, Normal = 0b00, Auto = 0b01, OneShot = 0b10, FreeRun = 0b11);
    VARNEL_REFLECTED_ENUM(TriggerType, uint8_t,
                          RisingEdge = 0b01,
                          FallingEdge = 0b10,
                          EitherEdge = 0b11,
                          PositivePulse = 0b100,
                          NegativePulse = 0b101,
                          EitherPulse = 0b110);
    VARNEL_REFLECTED_ENUM(Trigger_PulseType, uint8_t, MinPulse = 0b00, MaxPulse = 0b01, MinMaxPulse = 0b10,
                          Interval = 0b11);
    VARNEL_REFLECTED_ENUM(AdcResolution, uint8_t, Bits9 = 0, Bits12 = 1);
    // The DDR size codes for 1500, 3000 and 6000 MB.
    VARNEL_REFLECTED_ENUM(DdrSize, uint8_t, Ddr1500MB = 15, Ddr3000MB = 30, Ddr6000MB = 60);

    struct AnalogChannelConfiguration {
        bool mAnalogStatsEnabled = false;
        uint32_t mDownsampleRatio = 1;  // samples combined into one (1 = none)
        DownsampleMode mDownsampleMode = DownsampleMode::Drop;
        int64_t mPreTriggerLength = 0;   // samples kept before the trigger
        int64_t mPostTriggerLength = 0;  // samples kept after the trigger
        uint32_t mSamplesPerChunk = 0;
        DdrOverflowBehavior mDdrOverflowBehavior = DdrOverflowBehavior::FinishWaveform;
    };

    struct AnalogTriggerConfiguration {
        bool mTriggerEnabled = false;
        int16_t mTriggerThreshold = 0;  // ADC code
        int16_t mTriggerHysteresisFalling = 0;
        int16_t mTriggerHysteresisRising = 0;
        TriggerMode mTriggerMode = TriggerMode::Normal;
        TriggerType mTriggerType = TriggerType::RisingEdge;
        Trigger_PulseType mTriggerPulseType = Trigger_PulseType::MinPulse;
        uint32_t mTriggerPulseMin = 0;
        uint32_t mTriggerPulseMax = 0;
        uint8_t mTriggerChannel = 0;  // analog channel 0..3
        uint64_t mTriggerInitialMaskCountSamples = 0;
        uint64_t mTriggerMaskCountSamples = 0;
        uint64_t mTriggerHoldoffSamples = 0;
        uint64_t mTriggerNormal_TimeoutSamples = 0;
        uint64_t mTriggerAuto_TimeoutSamples = 0;
    };

    // One pattern-generator slot; the sample counts must be multiples of 10.
    struct DigitalTestPatternConfiguration {
        uint64_t mSamplesOn = 0;
        uint64_t mSamplesOff = 0;
        uint64_t mStartDelaySamples = 0;
        uint16_t mFirstCount = 0;      // 10 bits
        uint16_t mSecondCount = 1023;  // 10 bits
        uint32_t mAllHighSamples = 10;
        uint32_t mAllLowSamples = 10;
    };

    // The FPGA's generated test data (at most one generator on).
    struct TestDataConfiguration {
        bool mTestPatternEnabled = false;
        bool mDataObjectEnabled = false;
        uint32_t mFreq = 1;  // 20 bits
        uint32_t mSize = 16384;

        friend bool operator==(const TestDataConfiguration&, const TestDataConfiguration&) = default;
    };

    static constexpr double MinHoldoffSeconds = 0.0;
    static constexpr double MaxHoldoffSeconds = 0.67108863;
    static constexpr std::size_t kSmartCableSlotCount = 20;
    static constexpr std::size_t kDerivedSlotCount = 4;
    // Register-12 lane bitmaps of a locked JESD link.
    static constexpr uint8_t kSyncedLanesTwoChannels = 0x5A;
    static constexpr uint8_t kSyncedLanesFourChannels = 0xFF;

    // `transfer` reaches the FPGA's I2C address (the device interface hands
    // in its transfer to address word 0x5501).
    explicit MsoFpga(I2cTransferFunction transfer);

    // Replaces the clock and pause of the poll loops.
    void SetPollClock(PollClock clock);

    // --- Register access ----------------------------------------------------

    // One I2C transaction: the address big-endian, the value little-endian.
    [[nodiscard]] uint32_t ReadRegister(uint16_t address);
    void WriteRegister(uint16_t address, uint32_t value);

    // --- SPI master and system monitor --------------------------------------

    // An SPI read from a chip with 15-bit addresses (bit 15 clear, an
    // assertion) and 8-bit data. Throws DeviceError "Timed out while waiting
    // for FPGA SPI read transaction to complete" when the busy bit stays set
    // for more than 100 ms.
    [[nodiscard]] uint8_t ReadSpi_15BitAddress(uint16_t address, SpiClockEdge edge, SpiWireConfiguration wire);
    // The same for 7-bit addresses (bit 7 clear) and 16-bit data.
    [[nodiscard]] uint16_t ReadSpi_7BitAddress(uint8_t address, SpiClockEdge edge, SpiWireConfiguration wire);
    // Writes the caller's 23-bit address-and-data payload (assertions: bits
    // 31..24 and the R/W bit 23 clear). No completion poll.
    void WriteSpi(uint32_t data, SpiClockEdge edge, SpiWireConfiguration wire);
    // One read of the system monitor: the whole register-256 word once its
    // bit 16 is set. Throws DeviceError "Timed out while waiting for FPGA
    // SYSMON read transaction to complete" after 100 polls 10 ms apart.
    [[nodiscard]] uint32_t ReadSysmon(uint8_t address);

    // --- Status and diagnostics ---------------------------------------------

    // Reads register 0 on the first call only.
    [[nodiscard]] FpgaBitstreamVersion GetFpgaBitstreamVersion();
    [[nodiscard]] uint64_t GetTimestamp();
    [[nodiscard]] FpgaJesdStatus GetJesdStatus();
    // Register 12's lock bitmap, then its error bitmap.
    [[nodiscard]] std::pair<uint8_t, uint8_t> GetJesdLockAndError();
    [[nodiscard]] FpgaDdrStatus GetDdrStatus();
    [[nodiscard]] std::array<uint16_t, 4> GetAdcTimestampOffsets();
    // Latches the counters (register 8 bit 3) and reads the eight of them.
    [[nodiscard]] std::array<uint16_t, 8> GetJesdBerCounters();
    // The 276 registers 0, 4, ..., 1100 in that order.
    [[nodiscard]] std::vector<uint32_t> ReadAllRegisters();
    // Reads the same registers and logs each one on the "mso" logger.
    void PrintAllRegisters();

    // --- Analog acquisition and trigger ---------------------------------------

    void DisableAnalogChannels();
    // Channel 0 first; keeps the digital enables of register 448.
    void SetAnalogChannelEnabled(const std::array<bool, 4>& enabled);
    // Checks the limits (assertions) and writes registers 84 to 104 and 64.
    void SetAnalogChannelConfiguration(const AnalogChannelConfiguration& config,
                                       bool allow_sample_count_to_exceed_ddr);
    // Checks the limits (assertions) and writes registers 116 to 164, 112 last.
    void SetAnalogTriggerConfiguration(const AnalogTriggerConfiguration& config);
    void DisableAnalogTrigger();
    void ForceTrigger();
    void SetSoftwareTrigger(uint64_t timestamp);
    void SetConfigurationIds(uint32_t id0, uint32_t id1, uint32_t id2, uint32_t id3);

    // --- Link bring-up --------------------------------------------------------

    // Resets the images of registers 448 and 64 and writes them, the DDR
    // size and register 192.
    void InitializeRegisters(DdrSize size, uint8_t analogChannelCount);
    void ResetTimestamp();
    // Polls register 512 every 1 ms until the DDR PLL is locked and the
    // calibration passed. Throws DeviceError "Failed to lock and calibrate
    // DDR" after 2 s.
    void WaitForDdrReady();
    // The flush timeout must fit 31 bits of 10 ns ticks (an assertion).
    void EnableGpif(uint64_t flushTimeoutNs);
    [[nodiscard]] uint64_t GetGpifFlushTimeout();
    // Resets the JESD transceivers until every used lane is synchronised:
    // at most 11 attempts of 2 s, `afterFailedAttempt` (may be empty) after
    // each failed one. Throws DeviceError "Failed to reset JESD trasceivers".
    // The channel count must be 2 or 4 (an assertion). Sync errors after the
    // lock are ignored when VARNEL_IGNORE_JESD_SYNC_ERRORS is set.
    void ResetJesdPhyTransceivers(int32_t channel_count, AdcResolution resolution,
                                  const std::function<void()>& afterFailedAttempt);
    void SetJesdBerLaneMask();
    // Mode true writes 3 to register 252, false 5.
    void StartJesdBerTest(bool mode);
    void StopJesdBerTest();

    // --- Digital inputs and test patterns ---------------------------------------

    // Bits 20..23 of register 448; keeps the other bits.
    void SetEnabledDigitalDerivedChannels(const std::array<bool, 4>& enabled);
    // Bits port*4 .. port*4+3 of register 448 (port 0..4, an assertion).
    void SetEnabledSmartCableDigitalChannels(int32_t port, const std::array<bool, 4>& enabled);
    void SetDigitalDerivedConfigurationId(uint32_t id);
    // A port above 4 throws std::out_of_range "invalid array<T, N> subscript"
    // (as do the thresholds for a channel above 3) and writes nothing.
    void SetSmartCableConfigurationId(uint8_t port, uint32_t id);
    void SetSmartCableInstrumentId(uint8_t port, uint8_t instrumentId);
    void SetDigitalDerivedThresholds(uint8_t channel, int16_t firstCode, int16_t secondCode);
    // Writes the glitch filter at `address` (pulse width checked by assertion).
    void InternalSetDigitalConfiguration(uint16_t address, const DigitalChannelConfiguration& config);
    void SetSmartCableDigitalConfiguration(uint8_t port, uint8_t channel, const DigitalChannelConfiguration& config);
    void SetDigitalDerivedConfiguration(uint8_t channel, const DigitalChannelConfiguration& config);
    void SetDigitalDerivedInitialHoldoffSamples(int64_t samples);
    // 0 to 0.67108863 s (assertions), written in 100 MHz ticks rounded up.
    void SetDigitalSmartCableInitialHoldoffSeconds(double seconds);

    // Writes register 452 from the 24 pattern-generator enables.
    void WritePatternGeneratorEnables();
    // A slot port*4+channel outside 0..19 throws std::out_of_range
    // "invalid array<T, N> subscript" and writes nothing.
    void SetPatternGeneratorEnabled(int32_t port, int32_t channel, bool enabled);
    void SetPatternGeneratorEnables(const std::array<bool, kSmartCableSlotCount>& smartCable,
                                    const std::array<bool, kDerivedSlotCount>& derived);
    void SetSmartCableDigitalTestPattern(int32_t port, int32_t channel, const DigitalTestPatternConfiguration& config);
    // Channel 0..3 (an assertion): slots 20..23.
    void SetDerivedDigitalTestPattern(uint8_t channel, const DigitalTestPatternConfiguration& config);
    void SetTestDataConfiguration(TestDataConfiguration config);
    [[nodiscard]] TestDataConfiguration GetTestDataConfiguration();

private:
    // Writes the command word, then polls register 4 until its busy bit
    // clears; returns the last value read.
    uint32_t ReadSpi(uint32_t address, SpiAddressDataFormat format, SpiClockEdge edge, SpiWireConfiguration wire);

    std::optional<FpgaBitstreamVersion> mBitstreamVersion;
    uint32_t mChannelEnables = 0;      // image of register 448
    uint32_t mAcquisitionControl = 0;  // image of register 64
    std::array<bool, kSmartCableSlotCount + kDerivedSlotCount> mPatternGeneratorEnables{};
    I2cTransferFunction mTransfer;
    PollClock mClock;
};

// Writes the six words of one pattern slot at `offset` = 4 * slot (the
// sample counts must be multiples of 10, assertions).
void SetDigitalTestPattern(MsoFpga& fpga, uint32_t offset, const MsoFpga::DigitalTestPatternConfiguration& config);

} // namespace Varnel
