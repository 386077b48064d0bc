/*
 * Gives register access to the MSO FPGA over I2C and builds on it SPI and system-monitor reads,
 * status decoding and register dumps. Device access here passes through ReadRegister and
 * WriteRegister. The SPI and monitor reads write a command to a register, then poll that same
 * register until its bit 16 reaches the finished state, and throw DeviceError when the wait runs
 * out. The bitstream version is cached after its first read; the other getters go to the device on
 * each call.
 */
#include "mso_device/board/component/mso_fpga.h"

#include "mso_device/board/component/register_field.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <chrono>
#include <utility>

namespace Varnel {

using Utilities::ClearField;
using Utilities::GetField;
using Utilities::IsFieldNonZero;
using Utilities::SetField;

namespace {

constexpr std::chrono::nanoseconds kSpiReadTimeout{100'000'000};
// Together with the interval below, this bounds the monitor wait at about one second of sleep.
constexpr uint32_t kSysmonPolls = 100;
constexpr std::chrono::milliseconds kSysmonPollInterval{10};

uint16_t Low16(uint32_t word)
{
    return static_cast<uint16_t>(GetField(word, 15, 0));
}

uint16_t High16(uint32_t word)
{
    return static_cast<uint16_t>(GetField(word, 31, 16));
}

} // namespace

MsoFpga::MsoFpga(I2cTransferFunction transfer)
    : mTransfer(std::move(transfer))
{
}

void MsoFpga::SetPollClock(PollClock clock)
{
    mClock = std::move(clock);
}

uint32_t MsoFpga::ReadRegister(uint16_t address)
{
    const std::array<uint8_t, 2> write{static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF)};
    std::array<uint8_t, 4> read{};
    mTransfer(write, read);
    // Addresses travel high byte first but data low byte first: a reply of 0x78, 0x56, 0x34, 0x12
    // is the value 0x12345678. WriteRegister uses the same two orders.
    const uint32_t value = static_cast<uint32_t>(read[0]) | (static_cast<uint32_t>(read[1]) << 8) |
                           (static_cast<uint32_t>(read[2]) << 16) | (static_cast<uint32_t>(read[3]) << 24);
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "FPGA ReadRegister 0x{:04X} = 0x{:08X}", address, value);
    return value;
}

void MsoFpga::WriteRegister(uint16_t address, uint32_t value)
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "FPGA WriteRegister 0x{:04x} = 0x{:08x} ({})", address, value, value);
    const std::array<uint8_t, 6> write{static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                                       static_cast<uint8_t>(value),         static_cast<uint8_t>(value >> 8),
                                       static_cast<uint8_t>(value >> 16),   static_cast<uint8_t>(value >> 24)};
    mTransfer(write, {});
}

// Starts an SPI read and returns the whole command register once bit 16 reads 0; the callers cut
// out the 8 or 16 data bits. There is no sleep between polls.
uint32_t MsoFpga::ReadSpi(uint32_t address, SpiAddressDataFormat format, SpiClockEdge edge,
                          SpiWireConfiguration wire)
{
    uint32_t word = 0;
    SetField(word, edge, 26);
    SetField(word, format, 25);
    SetField(word, wire, 24);
    // Bit 23 marks a read; WriteSpi requires it to be 0.
    SetField(word, true, 23);
    if (format == SpiAddressDataFormat::Address15Data8) {
        // With 8 data bits the 15-bit address fills bits 22 to 8; with 16 data bits the 7-bit
        // address fills bits 22 to 16. Address 0x12 in the second form contributes 0x120000.
        SetField(word, address, 22, 8);
    } else {
        SetField(word, address, 22, 16);
    }
    WriteRegister(FpgaRegisters::kSpiCommand, word);

    const PollClock::TimePoint start = mClock.Now();
    while (true) {
        const uint32_t value = ReadRegister(FpgaRegisters::kSpiCommand);
        if (!IsFieldNonZero(value, 16, 16)) {
            return value;
        }
        // Checked after the register read, so at least one poll is made and a finished result is
        // returned even when the deadline has passed.
        if (mClock.Now() - start > kSpiReadTimeout) {
            throw DeviceError("Timed out while waiting for FPGA SPI read transaction to complete");
        }
    }
}

uint8_t MsoFpga::ReadSpi_15BitAddress(uint16_t address, SpiClockEdge edge, SpiWireConfiguration wire)
{
    // A 16th address bit, placed from bit 8 upward, would land on the read flag at bit 23.
    VARNEL_ASSERT(( address & 0x8000 ) == 0, "Upper bit of address cannot be used");
    return static_cast<uint8_t>(ReadSpi(address, SpiAddressDataFormat::Address15Data8, edge, wire) & 0xFF);
}

uint16_t MsoFpga::ReadSpi_7BitAddress(uint8_t address, SpiClockEdge edge, SpiWireConfiguration wire)
{
    VARNEL_ASSERT(( address & 0x80 ) == 0, "Upper bit of address cannot be used");
    return Low16(ReadSpi(address, SpiAddressDataFormat::Address7Data16, edge, wire));
}

// Sends data as a ready-made frame, with address and value already packed into bits 22 to 0 by the
// caller, and returns without polling for completion.
void MsoFpga::WriteSpi(uint32_t data, SpiClockEdge edge, SpiWireConfiguration wire)
{
    VARNEL_ASSERT(( data & 0xFF000000 ) == 0, "Upper 8 bits of data cannot be used in WriteSpi");
    VARNEL_ASSERT(( data & ( 1 << 23 ) ) == 0, "R/W cannot be set when writing to SPI");
    uint32_t word = 0;
    SetField(word, edge, 26);
    SetField(word, wire, 24);
    SetField(word, data, 22, 0);
    WriteRegister(FpgaRegisters::kSpiCommand, word);
}

uint32_t MsoFpga::ReadSysmon(uint8_t address)
{
    uint32_t word = 0;
    // The address occupies bits 23 to 16 when written, so its lowest bit sits where the finished
    // flag is read back.
    SetField(word, address, 23, 16);
    WriteRegister(FpgaRegisters::kSystemMonitor, word);
    for (uint32_t poll = 0; poll < kSysmonPolls; ++poll) {
        const uint32_t value = ReadRegister(FpgaRegisters::kSystemMonitor);
        // Bit 16 has the opposite sense from ReadSpi: here, set means finished. The value is
        // returned whole, with that bit still in it.
        if (IsFieldNonZero(value, 16, 16)) {
            return value;
        }
        mClock.Sleep(kSysmonPollInterval);
    }
    throw DeviceError("Timed out while waiting for FPGA SYSMON read transaction to complete");
}

FpgaBitstreamVersion MsoFpga::GetFpgaBitstreamVersion()
{
    // A read that throws leaves the cache empty, so the next call tries again. A register value of
    // 0x0203 gives the fields 2 and 3.
    if (!mBitstreamVersion) {
        VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Getting hardware revision");
        const uint32_t value = ReadRegister(FpgaRegisters::kBitstreamVersion);
        mBitstreamVersion =
            FpgaBitstreamVersion{static_cast<uint8_t>(GetField(value, 15, 8)), static_cast<uint8_t>(GetField(value, 7, 0))};
    }
    return *mBitstreamVersion;
}

uint64_t MsoFpga::GetTimestamp()
{
    const uint64_t low = ReadRegister(FpgaRegisters::kTimestampLow);
    const uint64_t high = ReadRegister(FpgaRegisters::kTimestampHigh);
    // The halves are held in 64 bits because shifting a 32-bit value by 32 is undefined. High 1
    // and low 5 give 4294967301.
    return (high << 32) | low;
}

FpgaJesdStatus MsoFpga::GetJesdStatus()
{
    // One read supplies all fields, so they describe the same moment.
    const uint32_t value = ReadRegister(FpgaRegisters::kJesdStatus);
    FpgaJesdStatus status;
    status.mPowerGood = IsFieldNonZero(value, 0, 0);
    status.mInitDone = IsFieldNonZero(value, 1, 1);
    status.mSyncError = IsFieldNonZero(value, 2, 2);
    status.mLane0To3PllLocked = IsFieldNonZero(value, 3, 3);
    status.mLane4To7PllLocked = IsFieldNonZero(value, 4, 4);
    status.mSamplePllLocked = IsFieldNonZero(value, 5, 5);
    status.mSynced = static_cast<uint8_t>(GetField(value, 15, 8));
    status.mError = static_cast<uint8_t>(GetField(value, 23, 16));
    status.mLocked = static_cast<uint8_t>(GetField(value, 31, 24));
    return status;
}

std::pair<uint8_t, uint8_t> MsoFpga::GetJesdLockAndError()
{
    const uint32_t value = ReadRegister(FpgaRegisters::kJesdStatus);
    // Lock bits come first in the pair and error bits second, cut from the same positions as in
    // GetJesdStatus.
    return {static_cast<uint8_t>(GetField(value, 31, 24)), static_cast<uint8_t>(GetField(value, 23, 16))};
}

FpgaDdrStatus MsoFpga::GetDdrStatus()
{
    const uint32_t value = ReadRegister(FpgaRegisters::kDdrFifoStatus);
    FpgaDdrStatus status;
    status.mStatusBit11 = IsFieldNonZero(value, 11, 11);
    status.mStatusBit10 = IsFieldNonZero(value, 10, 10);
    status.mOccFifoUnderflow = IsFieldNonZero(value, 9, 9);
    status.mIccFifoOverflow = IsFieldNonZero(value, 8, 8);
    status.mStatusLowByte = static_cast<uint8_t>(GetField(value, 7, 0));
    return status;
}

std::array<uint16_t, 4> MsoFpga::GetAdcTimestampOffsets()
{
    const uint32_t first = ReadRegister(FpgaRegisters::kAdcTimestampOffsets01);
    const uint32_t second = ReadRegister(FpgaRegisters::kAdcTimestampOffsets23);
    // Each register carries two offsets, and the low half comes first in the result.
    return {Low16(first), High16(first), Low16(second), High16(second)};
}

std::array<uint16_t, 8> MsoFpga::GetJesdBerCounters()
{
    uint32_t control = ReadRegister(FpgaRegisters::kJesdControl);
    // Reading, changing and writing back keeps the other control bits. The clear touches only the
    // local copy, so the device sees a single write with bit 3 set, and this method leaves it set.
    ClearField(control, 3, 3);
    SetField(control, true, 3);
    WriteRegister(FpgaRegisters::kJesdControl, control);
    std::array<uint16_t, 8> counters{};
    for (std::size_t k = 0; k < 4; ++k) {
        // Word k holds counters 2k and 2k + 1, so k = 3 reads offset 12 for counters 6 and 7.
        const uint32_t value = ReadRegister(static_cast<uint16_t>(FpgaRegisters::kJesdBerCounters + 4 * k));
        counters[2 * k] = Low16(value);
        counters[2 * k + 1] = High16(value);
    }
    return counters;
}

std::vector<uint32_t> MsoFpga::ReadAllRegisters()
{
    std::vector<uint32_t> values;
    values.reserve(FpgaRegisters::kRegisterCount);
    for (std::size_t i = 0; i < FpgaRegisters::kRegisterCount; ++i) {
        // Registers lie 4 bytes apart from address 0, so index 3 of the result is the register at
        // address 12. PrintAllRegisters turns the index back into an address the same way.
        values.push_back(ReadRegister(static_cast<uint16_t>(4 * i)));
    }
    return values;
}

void MsoFpga::PrintAllRegisters()
{
    const std::vector<uint32_t> values = ReadAllRegisters();
    for (std::size_t i = 0; i < values.size(); ++i) {
        VARNEL_LOG_INFO(Loggers::mso, "MSO FPGA Register {:08x} = 0x{:08x}", 4 * i, values[i]);
    }
}

} // namespace Varnel
