/*
 * Plays the FPGA as a bank of 32-bit registers, some with behaviour of their own, together with
 * the ADC behind its SPI register. Transfer decodes an access, records it and passes it to Read or
 * Write. A write to the SPI command register runs RunSpiCommand, and the host gets the result by
 * polling that register until the busy bit clears. Queued reads come before the modelled values.
 */
#include "mso_device_testing/fake_mso_fpga.h"

namespace Varnel::MsoTesting {

namespace {

constexpr uint16_t kSpiCommand = 4;
constexpr uint16_t kTimestampLow = 200;
constexpr uint16_t kTimestampHigh = 204;
constexpr uint16_t kSystemMonitor = 256;
constexpr uint16_t kTimestampReset = 260;
constexpr uint32_t kBusyBit = 1U << 16;

constexpr uint16_t kAdcCalibrationStatus = 0x06A;
constexpr uint16_t kAdcCalibrationStart = 0x06C;

bool Bit(uint32_t word, int bit)
{
    return ((word >> bit) & 1U) != 0;
}

} // namespace

FakeAdc12qj1600::FakeAdc12qj1600()
{
    mRegisters[0x00C] = 0x51;
    mRegisters[0x00D] = 0x04;
    mRegisters[0x208] = 0x7D;  // link up, sync de-asserted, aligned, both PLLs locked
}

uint8_t FakeAdc12qj1600::Read(uint16_t address)
{
    mReads.push_back(address);
    auto& queue = mQueuedReads[address];
    if (!queue.empty()) {
        const uint8_t value = queue.front();
        queue.pop_front();
        return value;
    }
    return mRegisters[address];
}

void FakeAdc12qj1600::Write(uint16_t address, uint8_t value)
{
    mWrites.push_back({address, value});
    mRegisters[address] = value;
    if (address == kAdcCalibrationStart) {
        // Only the value 1 starts a calibration, which is complete at once; any other value clears
        // the status. With mCalibrationCompletes off the status stays 0.
        const bool started = value == 1;
        mRegisters[kAdcCalibrationStatus] = started && mCalibrationCompletes ? 1 : 0;
    }
}

std::vector<uint8_t> FakeMsoFpga::Transfer(const std::vector<uint8_t>& write, uint16_t readCount)
{
    if (write.size() < 2) {
        throw FakeFirmwareFailure{2, 0, "FPGA: no register address"};
    }
    // The register address comes high byte first but the data low byte first: 00 70 01 00 00 00
    // writes 1 to register 112.
    const uint16_t address = static_cast<uint16_t>((write[0] << 8) | write[1]);
    if (mFailingRegisters.count(address) != 0) {
        throw FakeFirmwareFailure{};
    }
    if (write.size() == 2 && readCount == 4) {
        const uint32_t value = Read(address);
        mAccesses.push_back({false, address, value});
        return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                static_cast<uint8_t>(value >> 24)};
    }
    if (write.size() == 6 && readCount == 0) {
        const uint32_t value = static_cast<uint32_t>(write[2]) | (static_cast<uint32_t>(write[3]) << 8) |
                               (static_cast<uint32_t>(write[4]) << 16) | (static_cast<uint32_t>(write[5]) << 24);
        mAccesses.push_back({true, address, value});
        Write(address, value);
        return {};
    }
    throw FakeFirmwareFailure{2, 0, "FPGA: malformed register access"};
}

uint32_t FakeMsoFpga::Read(uint16_t address)
{
    auto& queue = mQueuedReads[address];
    // A queued value bypasses the model, so it does not advance the busy counters below.
    if (!queue.empty()) {
        const uint32_t value = queue.front();
        queue.pop_front();
        return value;
    }
    switch (address) {
    case kSpiCommand:
        if (mSpiStuckBusy || mSpiBusyRemaining > 0) {
            // With two busy reads left, the busy bit is set twice and the third read is clean of
            // it. The result is already in the low bits meanwhile.
            mSpiBusyRemaining -= mSpiBusyRemaining > 0 ? 1 : 0;
            return mSpiResult | kBusyBit;
        }
        return mSpiResult;
    case kTimestampLow:
        return static_cast<uint32_t>(mTimestamp);
    case kTimestampHigh:
        return static_cast<uint32_t>(mTimestamp >> 32);
    case kSystemMonitor:
        if (mSysmonBusyRemaining > 0) {
            --mSysmonBusyRemaining;
            // Bit 16 works the other way round here: it is clear while the conversion runs and set
            // once the value is ready.
            return mSysmonValue & ~kBusyBit;
        }
        return mSysmonValue | kBusyBit;
    default:
        return mRegisters[address];
    }
}

void FakeMsoFpga::Write(uint16_t address, uint32_t value)
{
    mRegisters[address] = value;
    if (address == kSpiCommand) {
        RunSpiCommand(value);
    } else if (address == kSystemMonitor) {
        mSysmonBusyRemaining = mSysmonBusyReads;
    } else if (address == kTimestampReset && value == 1) {
        mTimestamp = 0;
    }
}

void FakeMsoFpga::RunSpiCommand(uint32_t word)
{
    mSpiWords.push_back(word);
    // Stored in step with mSpiWords, so an index names the same SPI word in both lists.
    mSpiSelects.push_back(mChipSelects ? mChipSelects() : 0);
    // Bits 24 to 26 all clear address the ADC. Bit 23 marks a read, the 15 bits from bit 8 hold
    // the register and the low byte the data, so 0x00820800 reads ADC register 0x208.
    const bool toAdc = !Bit(word, 26) && !Bit(word, 24) && !Bit(word, 25);
    const auto adcAddress = static_cast<uint16_t>((word >> 8) & 0x7FFF);
    if (Bit(word, 23)) {
        mSpiResult = toAdc ? mAdc.Read(adcAddress) : 0;
        // Only reads make the register busy; a write leaves the last result and the busy count as
        // they were.
        mSpiBusyRemaining = mSpiBusyReads;
    } else if (toAdc) {
        mAdc.Write(adcAddress, static_cast<uint8_t>(word & 0xFF));
    }
}

std::vector<std::pair<uint16_t, uint32_t>> FakeMsoFpga::Writes() const
{
    std::vector<std::pair<uint16_t, uint32_t>> writes;
    for (const FakeRegisterAccess& access : mAccesses) {
        if (access.mWrite) {
            writes.emplace_back(access.mAddress, access.mValue);
        }
    }
    return writes;
}

std::vector<uint32_t> FakeMsoFpga::WritesTo(uint16_t address) const
{
    std::vector<uint32_t> values;
    for (const FakeRegisterAccess& access : mAccesses) {
        if (access.mWrite && access.mAddress == address) {
            values.push_back(access.mValue);
        }
    }
    return values;
}

std::size_t FakeMsoFpga::ReadCount(uint16_t address) const
{
    std::size_t count = 0;
    for (const FakeRegisterAccess& access : mAccesses) {
        count += !access.mWrite && access.mAddress == address ? 1 : 0;
    }
    return count;
}

// Clears the records only: register values, queued reads and busy counters of the FPGA and its ADC
// carry on.
void FakeMsoFpga::ClearTrace()
{
    mAccesses.clear();
    mSpiWords.clear();
    mSpiSelects.clear();
    mAdc.mWrites.clear();
    mAdc.mReads.clear();
}

} // namespace Varnel::MsoTesting
