/*
 * Programs the clock generator over an I2C transfer function supplied by the owner. Initialize
 * writes four register tables in a fixed order, reading most registers back, and waits for the
 * chip's calibration between the third and the fourth. An error leaves the chip partly programmed,
 * so a retry has to run Initialize from its start.
 */
#include "mso_device/board/component/clockgen_5p49v6975.h"

#include "base_device/device_error.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

namespace Varnel {

namespace {

// One step of a table; the tables are worked through from first to last, so their order is part of
// the set-up.
struct RegisterValue {
    uint8_t address;
    uint8_t value;
};

// Written masked and verified.
const std::vector<RegisterValue> kTableA{{0x12, 0x95}, {0x13, 0x9E}};
// Written without read-back.
const std::vector<RegisterValue> kTableB{{0x06, 0x00}, {0x07, 0x00}, {0x08, 0x00}};
// Written and verified; 0x1C comes twice, its last write starts the
// calibration.
const std::vector<RegisterValue> kTableC{
    {0x1C, 0x1F}, {0x03, 0x00}, {0x04, 0x00}, {0x05, 0x00}, {0x09, 0xFF}, {0x0A, 0xFD}, {0x0B, 0x00}, {0x0C, 0x00},
    {0x0D, 0xB6}, {0x0E, 0xB4}, {0x0F, 0x92}, {0x10, 0x64}, {0x11, 0x4C}, {0x12, 0xFD}, {0x13, 0xFE}, {0x14, 0x00},
    {0x15, 0x03}, {0x16, 0x8C}, {0x17, 0x01}, {0x18, 0x90}, {0x19, 0x00}, {0x1A, 0x00}, {0x1B, 0x00}, {0x1D, 0xFF},
    {0x1E, 0xF0}, {0x1F, 0x80}, {0x20, 0x00}, {0x21, 0x0C}, {0x22, 0x00}, {0x23, 0x00}, {0x24, 0x00}, {0x25, 0x00},
    {0x26, 0x00}, {0x27, 0x00}, {0x28, 0x00}, {0x29, 0x00}, {0x2A, 0x00}, {0x2B, 0x00}, {0x2C, 0x01}, {0x2D, 0x00},
    {0x2E, 0x00}, {0x2F, 0x00}, {0x30, 0x00}, {0x31, 0x0C}, {0x32, 0x00}, {0x33, 0x00}, {0x34, 0x00}, {0x35, 0x00},
    {0x36, 0x00}, {0x37, 0x00}, {0x38, 0x00}, {0x39, 0x00}, {0x3A, 0x00}, {0x3B, 0x00}, {0x3C, 0x00}, {0x3D, 0x00},
    {0x3E, 0x00}, {0x3F, 0x00}, {0x40, 0x80}, {0x41, 0x00}, {0x42, 0x00}, {0x43, 0x00}, {0x44, 0x00}, {0x45, 0x00},
    {0x46, 0x00}, {0x47, 0x00}, {0x48, 0x00}, {0x49, 0x00}, {0x4A, 0x00}, {0x4B, 0x00}, {0x4C, 0x00}, {0x4D, 0x00},
    {0x4E, 0x00}, {0x4F, 0x00}, {0x50, 0x80}, {0x51, 0x00}, {0x52, 0x00}, {0x53, 0x00}, {0x54, 0x00}, {0x55, 0x00},
    {0x56, 0x00}, {0x57, 0x00}, {0x58, 0x00}, {0x59, 0x00}, {0x5A, 0x00}, {0x5B, 0x00}, {0x5C, 0x00}, {0x5D, 0x00},
    {0x5E, 0x00}, {0x5F, 0x00}, {0x60, 0x7B}, {0x61, 0x05}, {0x62, 0x7B}, {0x63, 0x05}, {0x64, 0xBB}, {0x65, 0x04},
    {0x66, 0xBB}, {0x67, 0x04}, {0x68, 0xFF}, {0x69, 0x64}, {0x1C, 0x9F},
};
// Written and verified after the calibration.
const std::vector<RegisterValue> kTableD{{0x68, 0x07}, {0x69, 0x64}};

constexpr uint8_t kDeviceId = 0x00;
constexpr uint8_t kFullMaskBit = 0x80;
constexpr uint8_t kCalibrationDoneBit = 0x04;

} // namespace

ClockGen_5P49V6975::ClockGen_5P49V6975(I2cTransferFunction transfer)
    : mTransfer(std::move(transfer))
{
}

void ClockGen_5P49V6975::SetPollClock(PollClock clock)
{
    mClock = std::move(clock);
}

void ClockGen_5P49V6975::WriteRegister(uint8_t address, uint8_t value)
{
    const std::array<uint8_t, 1> data{value};
    WriteI2cRegister(mTransfer, address, data);
}

// Address and answer go in one transfer, so no other access can come between them at this level.
uint8_t ClockGen_5P49V6975::ReadRegister(uint8_t address)
{
    uint8_t value = 0;
    mTransfer(gsl::span<const uint8_t>(&address, 1), gsl::span<uint8_t>(&value, 1));
    return value;
}

// The bits outside the mask are written as 0, not preserved, and are ignored in the comparison:
// 0x95 with mask 0x03 writes 0x01 and checks just the two lowest bits.
void ClockGen_5P49V6975::WriteAndVerify(uint8_t address, uint8_t value, uint8_t mask)
{
    const uint8_t expected = value & mask;
    WriteRegister(address, expected);
    const uint8_t unmasked = ReadRegister(address);
    const uint8_t actual = unmasked & mask;
    if (actual != expected) {
        throw DeviceError(fmt::format(
            "Versaclock WriteRegister verification failed: reg={:#02x}, expected={:#02x}, actual={:#02x} "
            "(unmasked={:#02x})",
            address, expected, actual, unmasked));
    }
}

// The status is read at least once, and again after each pause before the deadline is looked at.
void ClockGen_5P49V6975::WaitForCalibration()
{
    const PollClock::TimePoint deadline = mClock.Now() + kCalibrationTimeout;
    while ((ReadRegister(kCalibrationStatus) & kCalibrationDoneBit) == 0) {
        if (mClock.Now() >= deadline) {
            throw DeviceError("Versaclock failed to finish calibration");
        }
        mClock.Sleep(kCalibrationPollInterval);
    }
}

void ClockGen_5P49V6975::Initialize()
{
    VARNEL_LOG_DEBUG(Loggers::mso, "Initializing Versaclock ClockGen");
    // Bit 7 of register 0x00 decides whether the first table is written whole or only in its two
    // lowest bits. The mask applies to that table alone; the third one writes 0x12 and 0x13 again
    // in full.
    const uint8_t mask = (ReadRegister(kDeviceId) & kFullMaskBit) != 0 ? 0xFF : 0x03;
    for (const RegisterValue& entry : kTableA) {
        WriteAndVerify(entry.address, entry.value, mask);
    }
    // These go through the plain write, so a value that did not take is not noticed here.
    for (const RegisterValue& entry : kTableB) {
        WriteRegister(entry.address, entry.value);
    }
    for (const RegisterValue& entry : kTableC) {
        WriteAndVerify(entry.address, entry.value, 0xFF);
    }
    // Must stay between the two loops: the last entry above starts the calibration, and the table
    // below changes 0x68 from the 0xFF it was started with to 0x07.
    WaitForCalibration();
    for (const RegisterValue& entry : kTableD) {
        WriteAndVerify(entry.address, entry.value, 0xFF);
    }
}

} // namespace Varnel
