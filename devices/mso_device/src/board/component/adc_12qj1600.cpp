/*
 * Brings up the ADC through two register access functions handed in by the owner, and supplies the
 * register lists for it. A caller picks a built-in list or the one from the override file, may
 * adjust its full-scale range or strip registers, and passes it to Configure, which checks the
 * chip's identity, writes the list in order and waits for the PLLs to lock. The built-in lists end
 * by starting a foreground calibration, which Configure does not wait for;
 * WaitForForegroundCalibration does that. Failures and time-outs are thrown as DeviceError.
 */
#include "mso_device/board/component/adc_12qj1600.h"

#include "mso_device/board/component/register_field.h"

#include "base_device/device_error.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ios>
#include <sstream>
#include <utility>

namespace Varnel {

using Utilities::IsFieldNonZero;

namespace {

constexpr uint16_t kVendorIdLow = 0x00C;
constexpr uint16_t kVendorIdHigh = 0x00D;
constexpr uint16_t kFullScaleLow = 0x030;
constexpr uint16_t kFullScaleHigh = 0x031;
constexpr uint16_t kTimestampControl = 0x03B;
constexpr uint16_t kCalibrationStatus = 0x06A;
constexpr uint16_t kCalibrationStart = 0x06C;
constexpr uint16_t kTimestampInput = 0x160;
constexpr uint16_t kJesdStatusRegister = 0x208;
constexpr uint16_t kHighestAddress = 0x7FFF;  // the chip's 15-bit addresses

constexpr std::chrono::seconds kLockTimeout{5};
constexpr std::chrono::milliseconds kLockPollInterval{1};
constexpr std::chrono::seconds kCalibrationTimeout{10};
constexpr std::chrono::microseconds kCalibrationPollInterval{500};

// The 1 GS/s sequence; the 1.6 GS/s one differs in entries 15 and 16.
const std::vector<AdcRegisterValue> kSequence1GSps{
    {0x000, 0x30}, {0x200, 0x00}, {0x05C, 0x01}, {0x061, 0x00}, {0x002, 0x00}, {0x010, 0x00}, {0x029, 0x80},
    {0x02A, 0x00}, {0x02B, 0x15}, {0x030, 0x00}, {0x031, 0xA0}, {0x037, 0x4B}, {0x03B, 0x00}, {0x03C, 0x01},
    {0x03D, 0x05}, {0x03E, 0x0A}, {0x03F, 0x4A}, {0x048, 0x00}, {0x057, 0x82}, {0x058, 0x00}, {0x059, 0x00},
    {0x05D, 0x41}, {0x05C, 0x00}, {0x065, 0x01}, {0x068, 0x61}, {0x06B, 0x00}, {0x06E, 0x88}, {0x07A, 0x00},
    {0x07C, 0x00}, {0x07E, 0x00}, {0x07F, 0x00}, {0x080, 0x00}, {0x081, 0x00}, {0x09D, 0x00}, {0x04F, 0x17},
    {0x160, 0x00}, {0x201, 0x0E}, {0x202, 0x1F}, {0x203, 0x01}, {0x204, 0x02}, {0x205, 0x00}, {0x206, 0x00},
    {0x207, 0x00}, {0x209, 0x03}, {0x20F, 0x00}, {0x210, 0x00}, {0x211, 0xF2}, {0x213, 0x0F}, {0x29A, 0x0F},
    {0x29B, 0x04}, {0x29C, 0x1B}, {0x2C1, 0x1F}, {0x2C2, 0x3F}, {0x2C4, 0x00}, {0x330, 0x00}, {0x331, 0x00},
    {0x332, 0x00}, {0x333, 0x00}, {0x334, 0x00}, {0x335, 0x00}, {0x336, 0x00}, {0x337, 0x00}, {0x338, 0x00},
    {0x339, 0x00}, {0x33A, 0x00}, {0x33B, 0x00}, {0x33C, 0x00}, {0x33D, 0x00}, {0x33E, 0x00}, {0x33F, 0x00},
    {0x360, 0x00}, {0x361, 0x00}, {0x362, 0x00}, {0x363, 0x00}, {0x364, 0x00}, {0x365, 0x00}, {0x366, 0x00},
    {0x367, 0x00}, {0x061, 0x01}, {0x200, 0x01}, {0x06C, 0x00}, {0x06C, 0x01},
};

// The two entries are replaced by position, counted from 0, so an entry inserted ahead of them in
// the 1 GS/s list would make this overwrite the wrong registers.
std::vector<AdcRegisterValue> MakeSequence1_6GSps()
{
    std::vector<AdcRegisterValue> sequence = kSequence1GSps;
    sequence[14] = {0x03D, 0x00};
    sequence[15] = {0x03E, 0x10};
    return sequence;
}

[[noreturn]] void ThrowInvalidLine(const std::filesystem::path& path, std::size_t lineNumber, const std::string& line)
{
    throw DeviceError(
        fmt::format("Invalid line in ADC config file: {} ({}, line {})", line, path.string(), lineNumber));
}

} // namespace

std::string FormatJesdStatus(const JesdStatus& status)
{
    return fmt::format("JesdStatus(link_up={}, sync_status={}, realigned={}, aligned={}, spll_locked={}, "
                       "cpll_locked={})",
                       status.mLinkUp, status.mSyncDeasserted ? "de-asserted" : "asserted", status.mRealigned,
                       status.mAligned, status.mSpllLocked, status.mCpllLocked);
}

const std::vector<AdcRegisterValue>& AdcRegisterSequence_1GSps()
{
    return kSequence1GSps;
}

// Built once, on the first call. The list is shared and const, so a caller that wants to adjust it
// works on a copy.
const std::vector<AdcRegisterValue>& AdcRegisterSequence_1_6GSps()
{
    static const std::vector<AdcRegisterValue> sequence = MakeSequence1_6GSps();
    return sequence;
}

// Splits the code over the two registers: 0xC350 puts 0x50 in the low one and 0xC3 in the high
// one. Only entries already in the list change; nothing is added.
void SetAdcFullScaleRange(std::vector<AdcRegisterValue>& values, uint16_t rangeCode)
{
    for (AdcRegisterValue& entry : values) {
        if (entry.mAddress == kFullScaleLow) {
            entry.mValue = static_cast<uint8_t>(rangeCode & 0xFF);
        } else if (entry.mAddress == kFullScaleHigh) {
            entry.mValue = static_cast<uint8_t>(rangeCode >> 8);
        }
    }
}

bool IsExcludedAdcRegister(const AdcRegisterValue& value)
{
    const uint16_t address = value.mAddress;
    const auto within = [address](uint16_t first, uint16_t last) { return address >= first && address <= last; };
    return address == 0x062 || address == 0x065 || address == 0x068 || address == 0x07A || address == 0x07C ||
           within(0x07E, 0x081) || address == 0x09D || within(0x330, 0x33F) || within(0x360, 0x367);
}

// Keeps the order of the remaining entries, which the chip's set-up depends on. Of the 82 entries
// of the 1 GS/s list 33 go and 49 stay.
std::size_t RemoveExcludedAdcRegisters(std::vector<AdcRegisterValue>& values)
{
    return std::erase_if(values, IsExcludedAdcRegister);
}

// Without the variable the result is empty and the caller uses its own list. A file that is
// missing or malformed throws rather than falling back to that.
std::optional<std::vector<AdcRegisterValue>> GetAdcConfigurationOverride()
{
    const std::optional<std::string> path = Utilities::GetEnvironmentVariable("VARNEL_MSO_ADC_CONFIG");
    if (!path) {
        return std::nullopt;
    }
    VARNEL_LOG_INFO(Loggers::mso, "Using custom ADC configuration from {}", *path);
    return Adc_12qj1600::ParseConfigFile(*path);
}

Adc_12qj1600::Adc_12qj1600(ReadFunction read, WriteFunction write)
    : mRead(std::move(read))
    , mWrite(std::move(write))
{
}

// Lock and calibration waits both take their time and their pauses from this clock.
void Adc_12qj1600::SetPollClock(PollClock clock)
{
    mClock = std::move(clock);
}

void Adc_12qj1600::Configure(const std::vector<AdcRegisterValue>& values, uint8_t register205Value)
{
    VARNEL_LOG_DEBUG(Loggers::mso, "Configuring ADC");
    // Only the presence of the variable counts, not its value. It wins over a range set with
    // SetAdcFullScaleRange, since the two bytes are replaced as they are written.
    const bool oneVoltMode = Utilities::GetEnvironmentVariable("VARNEL_MSO_ADC_1V").has_value();
    if (oneVoltMode) {
        VARNEL_LOG_INFO(Loggers::mso, "Force ADC 1V mode enabled");
    }

    // The identity is checked before the first write, so a wrong chip or a dead bus gets no
    // configuration. Low 0x34 and high 0x12 would give 0x1234.
    const uint8_t low = ReadRegister(kVendorIdLow);
    const uint8_t high = ReadRegister(kVendorIdHigh);
    const uint16_t vendorId = static_cast<uint16_t>((high << 8) | low);
    VARNEL_LOG_INFO(Loggers::mso, "ADC Vendor ID: {:04x}", vendorId);
    if (vendorId != kVendorId) {
        throw DeviceError(fmt::format("Invalid ADC vendor id: {}{}", vendorId,
                                      vendorId == 0 ? ". Likely a general failure in reading from ADC MISO." : ""));
    }

    // The order and the repeats matter: the built-in lists write 0x061 and 0x200 as 0 first and as
    // 1 near the end, and 0x06C as 0 and then 1. Do not sort the list or merge its duplicates.
    for (const AdcRegisterValue& entry : values) {
        uint8_t value = entry.mValue;
        // The caller's value replaces the one in the list; a list without this register leaves it
        // unwritten.
        if (entry.mAddress == kRegister205) {
            value = register205Value;
        }
        if (oneVoltMode && (entry.mAddress == kFullScaleLow || entry.mAddress == kFullScaleHigh)) {
            value = 0xFF;
        }
        WriteRegister(entry.mAddress, value);
    }

    const PollClock::TimePoint start = mClock.Now();
    while (true) {
        const JesdStatus status = GetJesdStatus();
        VARNEL_LOG_INFO(LoggerHandle{}, "ADC {}", FormatJesdStatus(status));
        // Only the two PLL bits decide; the link and alignment bits are just logged.
        if (status.mSpllLocked && status.mCpllLocked) {
            VARNEL_LOG_INFO(LoggerHandle{}, "ADC Locked");
            return;
        }
        if (mClock.Now() - start > kLockTimeout) {
            throw DeviceError("Failed to lock ADC");
        }
        mClock.Sleep(kLockPollInterval);
    }
}

std::vector<AdcRegisterValue> Adc_12qj1600::ParseConfigFile(const std::filesystem::path& path)
{
    // The override file is outside input: every fault in it is refused with
    // an error, never an assertion.
    std::ifstream file(path);
    if (!file.is_open()) {
        throw DeviceError(fmt::format("Failed to open ADC config file: {}", path.string()));
    }
    std::vector<AdcRegisterValue> values;
    std::string line;
    // Blank lines count too, so the number in an error matches the line in an editor.
    for (std::size_t lineNumber = 1; std::getline(file, line); ++lineNumber) {
        // A file written on Windows ends its lines with "\r\n".
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        std::istringstream iss(line);
        uint16_t address = 0;
        // Not a uint8_t, because the stream would read that as a single character instead of a hex
        // number. Each line holds an address and a value, with or without 0x, and a number above
        // 0xFFFF fails the extraction.
        uint16_t value = 0;
        iss >> std::hex >> address >> value;
        if (!iss || address > kHighestAddress) {
            ThrowInvalidLine(path, lineNumber, line);
        }
        VARNEL_LOG_DEBUG(Loggers::mso, "ADC override: 0x{:04x} = 0x{:02x}", address, value);
        values.push_back({address, static_cast<uint8_t>(value & 0xFF)});
    }
    // A read error (a directory, say) is not the end of an empty file.
    if (file.bad()) {
        throw DeviceError(fmt::format("Failed to read ADC config file: {}", path.string()));
    }
    VARNEL_LOG_INFO(Loggers::mso, "Loaded {} ADC register values from {}", values.size(), path.string());
    return values;
}

// All flags come from one read and so belong to the same moment. A value of 0x6D means link up,
// sync de-asserted, aligned and both PLLs locked, but not realigned; 0x05 is already enough for
// Configure.
JesdStatus Adc_12qj1600::GetJesdStatus()
{
    const uint8_t value = ReadRegister(kJesdStatusRegister);
    JesdStatus status;
    status.mLinkUp = IsFieldNonZero(value, 6, 6);
    status.mSyncDeasserted = IsFieldNonZero(value, 5, 5);
    status.mRealigned = IsFieldNonZero(value, 4, 4);
    status.mAligned = IsFieldNonZero(value, 3, 3);
    status.mSpllLocked = IsFieldNonZero(value, 2, 2);
    status.mCpllLocked = IsFieldNonZero(value, 0, 0);
    return status;
}

// The status is read before the time is checked, so a calibration that ends during the last pause
// still counts as finished.
void Adc_12qj1600::WaitForForegroundCalibration()
{
    const PollClock::TimePoint start = mClock.Now();
    while (true) {
        if (IsFieldNonZero(ReadRegister(kCalibrationStatus), 0, 0)) {
            return;
        }
        if (mClock.Now() - start > kCalibrationTimeout) {
            throw DeviceError("ADC failed to finish foreground calibration");
        }
        mClock.Sleep(kCalibrationPollInterval);
    }
}

// The 0 comes first because the register may still hold the 1 from the end of a built-in list, and
// writing 1 again would then change nothing.
void Adc_12qj1600::StartForegroundCalibration()
{
    WriteRegister(kCalibrationStart, 0x00);
    WriteRegister(kCalibrationStart, 0x01);
}

// The control register gets 0x03 when enabled and 0x02 when disabled, so bit 1 is set either way.
// The built-in lists write 0 to both registers, so this has to be called after Configure.
void Adc_12qj1600::SetTimestampEnabled(bool enabled)
{
    const uint8_t flag = enabled ? 1 : 0;
    WriteRegister(kTimestampInput, flag);
    WriteRegister(kTimestampControl, static_cast<uint8_t>(0x02 | flag));
}

uint8_t Adc_12qj1600::ReadRegister(uint16_t address)
{
    return mRead(address);
}

void Adc_12qj1600::WriteRegister(uint16_t address, uint8_t value)
{
    mWrite(address, value);
}

// Changes the register on a configured chip; the next Configure with a list that contains it
// writes its own argument instead.
void Adc_12qj1600::WriteRegister205(uint8_t value)
{
    WriteRegister(kRegister205, value);
}

} // namespace Varnel
