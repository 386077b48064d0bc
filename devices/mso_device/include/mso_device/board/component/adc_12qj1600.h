#pragma once

// Driver of the ADC12QJ1600 converter whose samples reach the FPGA over
// JESD204: vendor-id check, register configuration, JESD lock and foreground
// calibration waits, JESD status and the timestamp input. It also holds the
// two built-in register sequences, their editing rules and the parser of the
// override file. The driver does not know how bytes reach the chip: it is
// given a register-read and a register-write function (the device interface
// builds them on the FPGA's SPI master with the chip-select framing).
//
// Owned by MsoDeviceInterface; no lock of its own, callers serialise its use
// with every other use of the FPGA. Failures throw DeviceError; the read and
// write functions' failures propagate unchanged.

#include "mso_device/board/component/poll_clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {

// One entry of a register list, written in list order (an address may repeat).
struct AdcRegisterValue {
    uint16_t mAddress = 0;
    uint8_t mValue = 0;

    friend bool operator==(const AdcRegisterValue&, const AdcRegisterValue&) = default;
};

// The ADC's JESD status register 0x208.
struct JesdStatus {
    bool mLinkUp = false;          // bit 6
    bool mSyncDeasserted = false;  // bit 5
    bool mRealigned = false;       // bit 4
    bool mAligned = false;         // bit 3
    bool mSpllLocked = false;      // bit 2
    bool mCpllLocked = false;      // bit 0

    friend bool operator==(const JesdStatus&, const JesdStatus&) = default;
};

// "JesdStatus(link_up=..., sync_status=asserted|de-asserted, ...)".
[[nodiscard]] std::string FormatJesdStatus(const JesdStatus& status);

// The built-in sequences (82 entries each), for an analog sample rate of
// 1 GS/s and of 1.6 GS/s; they differ only in registers 0x03D and 0x03E.
[[nodiscard]] const std::vector<AdcRegisterValue>& AdcRegisterSequence_1GSps();
[[nodiscard]] const std::vector<AdcRegisterValue>& AdcRegisterSequence_1_6GSps();

// Entries of register 0x030 take the code's low byte, of 0x031 its high byte.
void SetAdcFullScaleRange(std::vector<AdcRegisterValue>& values, uint16_t rangeCode);
// Whether the entry's register is one that newer AFE boards leave to the
// ADC: 0x062, 0x065, 0x068, 0x07A, 0x07C, 0x07E-0x081, 0x09D, 0x330-0x33F,
// 0x360-0x367.
[[nodiscard]] bool IsExcludedAdcRegister(const AdcRegisterValue& value);
// Erases the excluded entries, keeping the order of the rest; returns how
// many were erased.
std::size_t RemoveExcludedAdcRegisters(std::vector<AdcRegisterValue>& values);

// The register list of the file VARNEL_MSO_ADC_CONFIG names, which the
// bring-up writes in place of a built-in sequence; empty when the variable is
// not set. Logs "Using custom ADC configuration from {}". The file's faults
// throw as Adc_12qj1600::ParseConfigFile's do.
[[nodiscard]] std::optional<std::vector<AdcRegisterValue>> GetAdcConfigurationOverride();

class Adc_12qj1600 {
public:
    using ReadFunction = std::function<uint8_t(uint16_t address)>;
    using WriteFunction = std::function<void(uint16_t address, uint8_t value)>;

    static constexpr uint16_t kVendorId = 0x0451;
    static constexpr uint16_t kRegister205 = 0x205;

    // Calling an empty function throws std::bad_function_call.
    Adc_12qj1600(ReadFunction read, WriteFunction write);

    // Replaces the clock and pause of the lock and calibration waits.
    void SetPollClock(PollClock clock);

    // Checks the vendor id (DeviceError "Invalid ADC vendor id: {}{}", nothing
    // written), writes `values` in order (register 0x205 takes
    // `register205Value`; with VARNEL_MSO_ADC_1V set, 0x030 and 0x031 take
    // 0xFF), then waits up to 5 s, 1 ms apart, for both JESD PLLs to lock
    // (DeviceError "Failed to lock ADC").
    void Configure(const std::vector<AdcRegisterValue>& values, uint8_t register205Value);

    // Reads a register override file: one "address value" pair of hex
    // numbers per line ("0x" allowed, the rest of the line ignored), empty
    // lines skipped. A file that cannot be opened or read, a line that does
    // not hold two such numbers, or an address beyond the chip's 15 bits
    // throws DeviceError naming the file (and the line).
    [[nodiscard]] static std::vector<AdcRegisterValue> ParseConfigFile(const std::filesystem::path& path);

    [[nodiscard]] JesdStatus GetJesdStatus();
    // Waits up to 10 s, 0.5 ms apart, for register 0x06A bit 0. Throws
    // DeviceError "ADC failed to finish foreground calibration".
    void WaitForForegroundCalibration();
    void StartForegroundCalibration();
    void SetTimestampEnabled(bool enabled);

    [[nodiscard]] uint8_t ReadRegister(uint16_t address);
    void WriteRegister(uint16_t address, uint8_t value);
    void WriteRegister205(uint8_t value);

private:
    ReadFunction mRead;
    WriteFunction mWrite;
    PollClock mClock;
};

} // namespace Varnel
