/*
 * Models the registers and memories of the board's I2C and SPI chips so that host drivers can run
 * against them. A Transfer takes the address or opcode from the first written bytes, applies the
 * rest to the stored state and returns the bytes read. The models record what reached them, and
 * several can be told to fail, to stay busy or to answer with chosen values. Failures are thrown
 * as FakeFirmwareFailure, which the caller has to turn into an error reply.
 */
#include "mso_device_testing/fake_mso_chips.h"

#include <algorithm>

namespace Varnel::MsoTesting {

namespace {

constexpr uint8_t kPmicOcStatus = 0xB6;
constexpr uint8_t kClockCalibrationStatus = 0x99;
constexpr uint32_t kFlashSize = 0x100000;
constexpr uint32_t kFlashPage = 256;

// The lower register is the low byte: 0x34 followed by 0x12 gives 0x1234.
uint16_t Pair(const std::array<uint8_t, 8>& registers, std::size_t first)
{
    return static_cast<uint16_t>(registers[first] | (registers[first + 1] << 8));
}

// The address follows the opcode with its top byte first, so 03 01 02 03 means 0x010203. The write
// must hold at least four bytes.
uint32_t FlashAddress(const std::vector<uint8_t>& write)
{
    return (static_cast<uint32_t>(write[1]) << 16) | (static_cast<uint32_t>(write[2]) << 8) | write[3];
}

} // namespace

// Starts with all pins as inputs and all output bits high, so DrivenLowPins is zero until the host
// configures a pin.
FakeTca6416a::FakeTca6416a()
{
    mRegisters[2] = mRegisters[3] = 0xFF;
    mRegisters[6] = mRegisters[7] = 0xFF;
}

std::vector<uint8_t> FakeTca6416a::Transfer(const std::vector<uint8_t>& write, uint16_t readCount)
{
    if (!write.empty()) {
        mPointer = static_cast<uint8_t>(write[0] & 0x07);
        if (write.size() > 1) {
            // Attempts count from 0 and include failed ones, so a test can fail the nth write
            // whatever its register. A failed write is neither recorded nor stored.
            const std::size_t attempt = mWriteAttempts++;
            if (mFailingWrites.count(mPointer) != 0 || mFailingWriteAttempts.count(attempt) != 0) {
                throw FakeFirmwareFailure{};
            }
            mWrites.push_back(write);
            for (std::size_t i = 1; i < write.size(); ++i) {
                mRegisters[mPointer] = write[i];
                // The pointer alternates within a register pair and does not run on: three bytes
                // from register 6 go to 6, 7 and 6.
                mPointer ^= 1;
            }
        }
    }
    std::vector<uint8_t> read;
    for (uint16_t i = 0; i < readCount; ++i) {
        if (mFailingReads.count(mPointer) != 0) {
            throw FakeFirmwareFailure{};
        }
        mReads.push_back(mPointer);
        read.push_back(mRegisters[mPointer]);
        mPointer ^= 1;
    }
    return read;
}

uint16_t FakeTca6416a::Outputs() const
{
    return Pair(mRegisters, 2);
}

uint16_t FakeTca6416a::Configuration() const
{
    return Pair(mRegisters, 6);
}

uint16_t FakeTca6416a::DrivenLowPins() const
{
    // A pin is driven low when both its configuration bit and its output bit are 0. Configuration
    // 0xFFFC with outputs 0xFFFE gives 0x0001: pins 0 and 1 are outputs, and only pin 0 is low.
    return static_cast<uint16_t>(~Configuration() & ~Outputs());
}

std::vector<uint8_t> FakePmicTps650864::Transfer(const std::vector<uint8_t>& write, uint16_t readCount)
{
    const uint8_t before = mRegisters[kPmicOcStatus];
    std::vector<uint8_t> read = FakeRegisterChip::Transfer(write, readCount);
    // Writing a 1 clears that status bit. The base class has already stored the written byte, so
    // the value from before is needed: 0x0C with 0x04 written leaves 0x08.
    if (write.size() == 2 && write[0] == kPmicOcStatus) {
        mRegisters[kPmicOcStatus] = static_cast<uint8_t>(before & ~write[1]);
    }
    return read;
}

FakeEepromAt24c64d::FakeEepromAt24c64d()
    : mMemory(8192, 0xFF)
{
}

std::vector<uint8_t> FakeEepromAt24c64d::Transfer(const std::vector<uint8_t>& write, uint16_t readCount)
{
    // No address is remembered between transfers, so reads have to send both address bytes too.
    if (write.size() < 2) {
        throw FakeFirmwareFailure{2, 0, "EEPROM: no address"};
    }
    const auto address = static_cast<uint16_t>(((write[0] & 0x1F) << 8) | write[1]);
    if (write.size() > 2) {
        const std::size_t count = write.size() - 2;
        mPageWrites.push_back({address, count});
        for (std::size_t i = 0; i < count; ++i) {
            // A write wraps inside its 32-byte page: four bytes at 0x001E go to 0x1E, 0x1F, 0x00
            // and 0x01, so a driver must split at page borders. Reads run on across pages.
            const uint16_t target = static_cast<uint16_t>((address & ~0x1F) | ((address + i) & 0x1F));
            mMemory[target] = write[2 + i];
        }
    }
    std::vector<uint8_t> read;
    if (readCount > 0) {
        mReadSizes.push_back(readCount);
    }
    for (uint16_t i = 0; i < readCount; ++i) {
        read.push_back(mMemory[(address + i) % mMemory.size()]);
    }
    return read;
}

std::vector<uint8_t> FakeClockGen5p49v6975::Transfer(const std::vector<uint8_t>& write, uint16_t readCount)
{
    if (!write.empty()) {
        mPointer = write[0];
        for (std::size_t i = 1; i < write.size(); ++i) {
            mWrites.emplace_back(mPointer, write[i]);
            mRegisters[mPointer++] = write[i];
        }
    }
    std::vector<uint8_t> read;
    for (uint16_t i = 0; i < readCount; ++i, ++mPointer) {
        mReads.push_back(mPointer);
        if (mPointer == kClockCalibrationStatus) {
            // Decided before the countdown: with two pending reads the status gives 0x00 twice and
            // then 0x04.
            const bool done = !mCalibrationNeverDone && mCalibrationPendingReads == 0;
            mCalibrationPendingReads -= mCalibrationPendingReads > 0 ? 1 : 0;
            read.push_back(done ? 0x04 : 0x00);
            continue;
        }
        // An override changes what is read but not the stored register.
        const auto overridden = mReadOverrides.find(mPointer);
        read.push_back(overridden != mReadOverrides.end() ? overridden->second : mRegisters[mPointer]);
    }
    return read;
}

FakeSpiFlash::FakeSpiFlash()
    : mMemory(kFlashSize, 0xFF)
{
}

std::vector<FakeSpiFlash::Command> FakeSpiFlash::CommandsWith(uint8_t opcode) const
{
    std::vector<Command> commands;
    std::copy_if(mCommands.begin(), mCommands.end(), std::back_inserter(commands),
                 [opcode](const Command& command) { return command.mOpcode == opcode; });
    return commands;
}

std::vector<uint8_t> FakeSpiFlash::Transfer(uint8_t target, const std::vector<uint8_t>& write, uint16_t readCount)
{
    mTargets.push_back(target);
    if (write.empty()) {
        return std::vector<uint8_t>(readCount, 0xFF);
    }
    const uint8_t opcode = write[0];
    const auto erase = [this](uint32_t address, uint32_t size) {
        // Rounds down to the block that holds the address: 0x1234 with a size of 4096 erases
        // 0x1000 to 0x1FFF.
        const uint32_t begin = address / size * size;
        std::fill_n(mMemory.begin() + begin, std::min(size, kFlashSize - begin), 0xFF);
    };
    // A finished write or erase drops the write enable, so the host must send 0x06 before each
    // one. It also starts the busy answers that opcode 0x05 counts down.
    const auto finishWrite = [this] {
        mWriteEnabled = false;
        mBusyRemaining = mBusyReads;
        ++mWriteOperations;
    };
    switch (opcode) {
    case 0x06:
        mWriteEnabled = true;
        return {};
    case 0x05: {
        const bool busy = mStuckBusy || mBusyRemaining > 0 ||
                          (mStuckBusyAfter && mWriteOperations >= *mStuckBusyAfter);
        mBusyRemaining -= mBusyRemaining > 0 ? 1 : 0;
        return std::vector<uint8_t>(readCount, busy ? 0x01 : 0x00);
    }
    case 0xC7:
        mCommands.push_back({opcode, 0, 0});
        // Without write enable the command is recorded but changes nothing; the other erases and
        // the page write do the same.
        if (mWriteEnabled) {
            erase(0, kFlashSize);
            finishWrite();
        }
        return {};
    case 0x03:
    case 0x02:
    case 0x20:
    case 0x52:
        break;
    default:
        // Commands the host drivers do not use answer like an idle bus.
        return std::vector<uint8_t>(readCount, 0xFF);
    }
    if (write.size() < 4) {
        throw FakeFirmwareFailure{2, 0, "SPI flash: short command"};
    }
    const uint32_t address = FlashAddress(write) % kFlashSize;
    switch (opcode) {
    case 0x03: {
        mCommands.push_back({opcode, address, readCount});
        if (mEmptyReads) {
            return {};
        }
        std::vector<uint8_t> read;
        for (uint16_t i = 0; i < readCount; ++i) {
            read.push_back(mMemory[(address + i) % kFlashSize]);
        }
        return read;
    }
    case 0x02:
        mCommands.push_back({opcode, address, write.size() - 4});
        if (mWriteEnabled) {
            for (std::size_t i = 4; i < write.size(); ++i) {
                // Bytes past the end of a 256-byte page wrap to its start: three bytes at 0x1FE go
                // to 0x1FE, 0x1FF and 0x100.
                const uint32_t target = (address & ~(kFlashPage - 1)) | ((address + (i - 4)) & (kFlashPage - 1));
                if (mStuckByte != target) {
                    // Programming can only turn ones into zeros: 0xF0 written over 0x3C leaves
                    // 0x30, so new data needs an erase first.
                    mMemory[target] &= write[i];
                }
            }
            finishWrite();
        }
        return {};
    case 0x20:
        mCommands.push_back({opcode, address, 0});
        if (mWriteEnabled) {
            erase(address, 4096);
            finishWrite();
        }
        return {};
    case 0x52:
        mCommands.push_back({opcode, address, 0});
        if (mWriteEnabled) {
            erase(address, 32768);
            finishWrite();
        }
        return {};
    default:
        return {};
    }
}

} // namespace Varnel::MsoTesting
