#pragma once

// The small chips of the fake MSO board (fake_mso_board.h), each emulating
// what the host drivers rely on and keeping a trace of what it was sent.
// They run under the fake board's mutex; tests change their state only while
// no transfer runs.

#include "mso_device_testing/fake_mso_board.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace Varnel::MsoTesting {

// A TCA6416A IO expander: registers 0-7 (input, output, polarity,
// configuration port pairs; output and configuration start at 0xFF), a
// register pointer that toggles within its pair after each byte.
class FakeTca6416a : public FakeI2cChip {
public:
    FakeTca6416a();
    std::vector<uint8_t> Transfer(const std::vector<uint8_t>& write, uint16_t readCount) override;

    [[nodiscard]] uint16_t Outputs() const;        // registers 2 and 3
    [[nodiscard]] uint16_t Configuration() const;  // registers 6 and 7 (bit 1 = input)
    // Pins that are outputs driven low.
    [[nodiscard]] uint16_t DrivenLowPins() const;

    std::array<uint8_t, 8> mRegisters{};
    // A read of one of these registers is answered with an I2C NAK.
    std::set<uint8_t> mFailingReads;
    // A write of one of these registers (first register of the pair) fails,
    // and so does the write attempt of each of these numbers (0 the first).
    std::set<uint8_t> mFailingWrites;
    std::set<std::size_t> mFailingWriteAttempts;
    // Written transfers (register then data), and the registers read, in order.
    std::vector<std::vector<uint8_t>> mWrites;
    std::vector<uint8_t> mReads;

private:
    uint8_t mPointer = 0;
    std::size_t mWriteAttempts = 0;
};

// The power-management IC: a register chip whose OC_STATUS (0xB6) clears the
// bits written as 1.
class FakePmicTps650864 : public FakeRegisterChip {
public:
    std::vector<uint8_t> Transfer(const std::vector<uint8_t>& write, uint16_t readCount) override;
};

// The 8 KiB AT24C64D: two address bytes, then data written within the
// 32-byte page of the address (wrapping inside it, as the chip does), or a
// sequential read. Erased memory reads 0xFF.
class FakeEepromAt24c64d : public FakeI2cChip {
public:
    struct PageWrite {
        uint16_t mAddress = 0;
        std::size_t mSize = 0;
        friend bool operator==(const PageWrite&, const PageWrite&) = default;
    };

    FakeEepromAt24c64d();
    std::vector<uint8_t> Transfer(const std::vector<uint8_t>& write, uint16_t readCount) override;

    std::vector<uint8_t> mMemory;
    std::vector<PageWrite> mPageWrites;
    std::vector<std::size_t> mReadSizes;
};

// The 5P49V6975 clock generator: 256 registers; register 0x99 reports the
// calibration done (bit 2) after `mCalibrationPendingReads` reads without
// it, or never with `mCalibrationNeverDone`.
class FakeClockGen5p49v6975 : public FakeI2cChip {
public:
    std::vector<uint8_t> Transfer(const std::vector<uint8_t>& write, uint16_t readCount) override;

    std::array<uint8_t, 256> mRegisters{};
    // A read of the register returns this in place of what it holds.
    std::map<uint8_t, uint8_t> mReadOverrides;
    uint32_t mCalibrationPendingReads = 0;
    bool mCalibrationNeverDone = false;
    std::vector<std::pair<uint8_t, uint8_t>> mWrites;
    std::vector<uint8_t> mReads;

private:
    uint8_t mPointer = 0;
};

// The 1 MiB SPI flash behind the firmware's SPI transfer: write enable
// (needed by every program and erase, cleared by them), status with the busy
// bit, read, page program (clears bits only, wraps inside its page), sector,
// 32 KiB block and chip erase.
class FakeSpiFlash : public FakeSpiChip {
public:
    struct Command {
        uint8_t mOpcode = 0;
        uint32_t mAddress = 0;  // commands with an address
        std::size_t mLength = 0;  // bytes read or programmed
        friend bool operator==(const Command&, const Command&) = default;
    };

    FakeSpiFlash();
    std::vector<uint8_t> Transfer(uint8_t target, const std::vector<uint8_t>& write, uint16_t readCount) override;

    [[nodiscard]] std::vector<Command> CommandsWith(uint8_t opcode) const;

    std::vector<uint8_t> mMemory;
    // Status reads that report busy after each program or erase.
    uint32_t mBusyReads = 0;
    bool mStuckBusy = false;
    // Busy for good once this many programs and erases were done.
    std::optional<std::size_t> mStuckBusyAfter;
    // A program of this address leaves the byte as it was.
    std::optional<uint32_t> mStuckByte;
    // Reads deliver no bytes.
    bool mEmptyReads = false;
    std::vector<Command> mCommands;  // status reads and write enables left out
    std::vector<uint8_t> mTargets;

private:
    bool mWriteEnabled = false;
    uint32_t mBusyRemaining = 0;
    std::size_t mWriteOperations = 0;
};

} // namespace Varnel::MsoTesting
