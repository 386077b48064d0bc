#pragma once

// The MSO's FPGA register bank as the fake board answers it on I2C channel 1,
// address 0x55 (two address bytes then four value bytes read, or six bytes
// written), with the ADC behind its SPI master.
//
// Registers hold what was last written (unset ones read 0) unless a read is
// queued for them. On top of that:
// - 4, the SPI master: a read command (bit 23) with clock edge 0, wire
//   configuration 0 and 15-bit addressing reads the ADC; a write command
//   with edge 0 and wire 0 writes it (other chips are only traced). Each
//   command word is traced with the select lines driven at that moment
//   (`mChipSelects`, the board's chip-select expander). The
//   busy bit 16 reads set `mSpiBusyReads` times after each read command, or
//   always with `mSpiStuckBusy`.
// - 200/204 read the timestamp counter; writing 1 to 260 resets it.
// - 256, the system monitor: reads give `mSysmonValue` with bit 16 clear
//   `mSysmonBusyReads` times after each request, then with bit 16 set.
// - Any access to a register in `mFailingRegisters` is answered with a
//   firmware error (an I2C NAK).
//
// Runs under the fake board's mutex; tests change its state only while no
// transfer runs.

#include "mso_device/board/component/adc_12qj1600.h"
#include "mso_device_testing/fake_mso_board.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace Varnel::MsoTesting {

// The ADC12QJ1600's register file: vendor id 0x0451 at 0x00C/0x00D, JESD
// status 0x208 with both PLLs locked; writing 1 to 0x06C completes the
// foreground calibration (0x06A bit 0) unless `mCalibrationCompletes` is off.
class FakeAdc12qj1600 {
public:
    FakeAdc12qj1600();

    uint8_t Read(uint16_t address);
    void Write(uint16_t address, uint8_t value);

    std::map<uint16_t, uint8_t> mRegisters;  // unset registers read 0
    // Values read before the register's own, per address.
    std::map<uint16_t, std::deque<uint8_t>> mQueuedReads;
    bool mCalibrationCompletes = true;
    std::vector<AdcRegisterValue> mWrites;
    std::vector<uint16_t> mReads;
};

struct FakeRegisterAccess {
    bool mWrite = false;
    uint16_t mAddress = 0;
    uint32_t mValue = 0;

    friend bool operator==(const FakeRegisterAccess&, const FakeRegisterAccess&) = default;
};

class FakeMsoFpga : public FakeI2cChip {
public:
    std::vector<uint8_t> Transfer(const std::vector<uint8_t>& write, uint16_t readCount) override;

    // The register writes so far as {address, value}, in order.
    [[nodiscard]] std::vector<std::pair<uint16_t, uint32_t>> Writes() const;
    [[nodiscard]] std::vector<uint32_t> WritesTo(uint16_t address) const;
    [[nodiscard]] std::size_t ReadCount(uint16_t address) const;
    void ClearTrace();

    std::map<uint16_t, uint32_t> mRegisters;
    std::map<uint16_t, std::deque<uint32_t>> mQueuedReads;
    uint64_t mTimestamp = 0;
    uint32_t mSpiBusyReads = 0;
    bool mSpiStuckBusy = false;
    uint32_t mSysmonBusyReads = 0;
    uint32_t mSysmonValue = 0;
    std::set<uint16_t> mFailingRegisters;
    // Every register access, and every SPI command word written to 4 with
    // the pins driven low on the chip-select expander then.
    std::vector<FakeRegisterAccess> mAccesses;
    std::vector<uint32_t> mSpiWords;
    std::vector<uint16_t> mSpiSelects;
    std::function<uint16_t()> mChipSelects;
    FakeAdc12qj1600 mAdc;

private:
    uint32_t Read(uint16_t address);
    void Write(uint16_t address, uint32_t value);
    void RunSpiCommand(uint32_t word);

    uint32_t mSpiResult = 0;
    uint32_t mSpiBusyRemaining = 0;
    uint32_t mSysmonBusyRemaining = 0;
};

} // namespace Varnel::MsoTesting
