/*
 * Configures a power-management chip through a caller-supplied I2C transfer function, switches its
 * rails and reports its status. Register access goes through one-byte read and write helpers. Rail
 * switching works on cached copies of two enable registers, loaded on first use and written back
 * only when a bit changes. The initialization table is sent without touching those copies, while
 * overcurrent handling and status logging read the chip afresh each time.
 */
#include "mso_device/board/component/pmic_tps650864.h"

#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace Varnel {

namespace {

struct RegisterWrite {
    uint8_t address;
    uint8_t value;
};

// Rail enables off, then the regulators' voltages and controls.
constexpr std::array<RegisterWrite, 34> kInitialization{{
    {0xA0, 0x00}, {0xA1, 0x00},
    {0x20, 0xE8}, {0x21, 0x5A}, {0x23, 0x40}, {0x94, 0x28}, {0x96, 0x70}, {0x98, 0xA0},
    {0x92, 0xE8}, {0x93, 0x5A}, {0x24, 0x40}, {0x95, 0x28}, {0x97, 0x70}, {0x99, 0xA0},
    {0x9A, 0xAA}, {0x9B, 0xAA}, {0xAE, 0x50},
    {0x40, 0x55}, {0x41, 0x55}, {0x42, 0x15}, {0x22, 0x00},
    {0xA2, 0xFF}, {0xA3, 0x1F}, {0xA4, 0xFF}, {0xA5, 0xFF}, {0xA8, 0xFF}, {0xA9, 0xFF},
    {0xAA, 0xFF}, {0xAB, 0xFF}, {0xA6, 0xFF}, {0xA7, 0xFF}, {0xAC, 0xFF},
    {0x28, 0x0C}, {0x29, 0x0C},
}};

struct StatusRegister {
    std::string_view name;
    uint8_t address;
};

// LogStatus reads and prints these in table order, so reordering entries changes only the log.
constexpr std::array<StatusRegister, 16> kStatusRegisters{{
    {"DEVICEID1", 0x00},         {"DEVICEID2", 0x01},         {"I2C_RAIL_EN1", 0xA0}, {"I2C_RAIL_EN2", 0xA1},
    {"PMIC_STAT", 0x04},         {"TEMPHOT", 0xB5},           {"TEMPCRIT", 0xB4},     {"OC_STATUS", 0xB6},
    {"PWR_FAULT_STATUS1", 0xB2}, {"PWR_FAULT_STATUS2", 0xB3}, {"BUCK1CTRL", 0x20},    {"BUCK2CTRL", 0x21},
    {"BUCK3VID", 0x23},          {"BUCK4VID", 0x94},          {"BUCK5VID", 0x96},     {"BUCK6VID", 0x98},
}};

// Limits ClearOvercurrent to the three lowest bits; higher bits are neither reported nor written
// back.
constexpr uint8_t kOcStatusMask = 0x07;
constexpr uint8_t kVttBit = 3;

} // namespace

// Acts only if every bit of flag is present in bucks, and changes only the image in memory; the
// caller does the bus write. Enabling bit 1 turns 0x05 into 0x07, and disabling bit 0 turns 0x05
// into 0x04.
void EnableBuckIfBitfieldSet(Pmic_Tps650864::Buck flag, Pmic_Tps650864::Buck bucks, bool enable, uint8_t& image,
                             uint8_t bit)
{
    if ((static_cast<uint8_t>(flag) & static_cast<uint8_t>(bucks)) != static_cast<uint8_t>(flag)) {
        return;
    }
    VARNEL_LOG_DEBUG(Loggers::mso, "{} PMIC Buck: {}", enable ? "Enabling" : "Disabling", flag);
    image = static_cast<uint8_t>(enable ? (image | (1U << bit)) : (image & ~(1U << bit)));
}

Pmic_Tps650864::Pmic_Tps650864(I2cTransferFunction transfer)
    : mTransfer(std::move(transfer))
{
}

void Pmic_Tps650864::WriteRegister(uint8_t address, uint8_t value)
{
    VARNEL_LOG_DEBUG(Loggers::mso, "PMIC Setting register address={:#x} to value={:#x}", address, value);
    const std::array<uint8_t, 1> data{value};
    WriteI2cRegister(mTransfer, address, data);
}

uint8_t Pmic_Tps650864::ReadRegister(uint8_t address)
{
    uint8_t value = 0;
    // One transfer sends the register address and then reads a single byte back.
    mTransfer(gsl::span<const uint8_t>(&address, 1), gsl::span<uint8_t>(&value, 1));
    return value;
}

// Reads the chip only while the cache is empty. A read that throws leaves it empty, so the next
// call tries again.
void Pmic_Tps650864::LazyLoadRegister(uint8_t address, std::optional<uint8_t>& cache)
{
    if (cache) {
        return;
    }
    cache = ReadRegister(address);
    VARNEL_LOG_INFO(Loggers::mso, "PMIC Lazy load register address={:#x} value={:#x}", address, *cache);
}

void Pmic_Tps650864::Initialize()
{
    VARNEL_LOG_DEBUG(Loggers::mso, "Initializing PMIC");
    // Entries go out one by one in table order, so moving a line in the table changes the bus
    // sequence; an exception stops the remainder.
    for (const RegisterWrite& write : kInitialization) {
        WriteRegister(write.address, write.value);
    }
}

// Bucks not named in the set keep their state. Enabling BUCK1 and BUCK3 on an image of 0x00 gives
// 0x05, written in one transfer; repeating the call changes nothing and writes nothing.
void Pmic_Tps650864::SetBucksEnabled(Buck bucks, bool enable)
{
    LazyLoadRegister(kRailEnable1, mRailEnable1);
    LazyLoadRegister(kRailEnable2, mRailEnable2);
    // The caches are edited in place, so the old values are kept to tell whether a write is due.
    const uint8_t before1 = *mRailEnable1;
    const uint8_t before2 = *mRailEnable2;

    // The position in this array is the bit number in the first enable register, so the order must
    // not change.
    constexpr std::array<Buck, 6> kBucks{Buck::BUCK1, Buck::BUCK2, Buck::BUCK3,
                                         Buck::BUCK4, Buck::BUCK5, Buck::BUCK6};
    for (uint8_t bit = 0; bit < kBucks.size(); ++bit) {
        EnableBuckIfBitfieldSet(kBucks[bit], bucks, enable, *mRailEnable1, bit);
    }
    if (*mRailEnable1 != before1) {
        WriteRegister(kRailEnable1, *mRailEnable1);
    }
    EnableBuckIfBitfieldSet(Buck::VTT, bucks, enable, *mRailEnable2, kVttBit);
    if (*mRailEnable2 != before2) {
        WriteRegister(kRailEnable2, *mRailEnable2);
    }
}

void Pmic_Tps650864::ClearOvercurrent()
{
    // Only flags seen set are written back, so one that rises after this read is not cleared
    // unlogged. A status of 0x0A is masked to 0x02, and 0x02 is written.
    const uint8_t bits = ReadRegister(kOcStatus) & kOcStatusMask;
    if (bits == 0) {
        VARNEL_LOG_DEBUG(Loggers::mso, "Checked PMIC OC bits, none were set");
        return;
    }
    VARNEL_LOG_INFO(Loggers::mso, "PMIC OC bits were asserted ({:#x}). Clearing.", bits);
    // A 1 clears a flag.
    WriteRegister(kOcStatus, bits);
}

void Pmic_Tps650864::LogStatus()
{
    VARNEL_LOG_DEBUG(Loggers::mso, "PMIC Status:");
    for (const StatusRegister& status : kStatusRegisters) {
        const uint8_t value = ReadRegister(status.address);
        VARNEL_LOG_DEBUG(Loggers::mso, "  PMIC Register {} (0x{:x}) = 0x{:x}", status.name, status.address, value);
    }
}

} // namespace Varnel
