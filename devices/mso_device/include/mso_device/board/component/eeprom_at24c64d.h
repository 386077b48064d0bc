#pragma once

// Driver of the AT24C64D I2C EEPROM (8 KiB, 32-byte pages, 13-bit memory
// addresses sent as two bytes, high first) that holds the AFE board's
// metadata record. Owned by MsoDeviceInterface; called under the device
// core's interface mutex, no lock. Transfer failures pass through unchanged;
// a write that fails part way leaves the earlier pages written.

#include "mso_device/board/component/i2c_transfer.h"
#include "mso_device/board/component/poll_clock.h"

#include <gsl/span>

#include <chrono>
#include <cstdint>

namespace Varnel {

class Eeprom_AT24C64D {
public:
    static constexpr uint32_t EepromSize = 8192;
    static constexpr uint32_t PageSizeBytes = 32;
    static constexpr uint32_t kReadChunkBytes = 16;
    static constexpr std::chrono::milliseconds kWriteCycle{5};

    explicit Eeprom_AT24C64D(I2cTransferFunction transfer);

    // Replaces the clock whose pause gives each page its write cycle.
    void SetPollClock(PollClock clock);

    // Writes `data` from `begin_address` in chunks that never cross a page,
    // each followed by the 5 ms write cycle. Writing past the end of the
    // memory is a programming error (assertion).
    void Write(unsigned int begin_address, gsl::span<const unsigned char> data);
    // Fills `out` from `begin_address`, 16 bytes per transfer, no waits.
    void Read(unsigned int begin_address, gsl::span<unsigned char> out);

private:
    I2cTransferFunction mTransfer;
    PollClock mClock;
};

} // namespace Varnel
