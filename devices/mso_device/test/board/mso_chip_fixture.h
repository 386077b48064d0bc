#pragma once

// The interface against the fake board, with every wait of the interface
// and its components on a clock that never waits, and helpers to read the
// traces of the board's chips.

#include "board/mso_test_fixture.h"

#include "mso_device_testing/fake_mso_chips.h"
#include "mso_device_testing/fake_mso_fpga.h"
#include "mso_device_testing/fake_poll_clock.h"
#include "varnel_base/varnel_log.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace Varnel {

class MsoChipTest : public MsoBoardTest {
protected:
    using Bytes = std::vector<uint8_t>;

    MsoChipTest() { mInterface->SetPollClock(mClock.Clock()); }

    // The bytes written to the chip at (channel, address), in order, reads
    // (one register byte and a read count) included.
    std::vector<Bytes> WritesTo(uint8_t channel, uint8_t address, bool withReads = false) const
    {
        std::vector<Bytes> writes;
        for (const MsoTesting::FakeI2cTransfer& transfer : mBoard.I2cTransfers()) {
            if (transfer.channel == channel && transfer.address == address &&
                (withReads || transfer.readCount == 0)) {
                writes.push_back(transfer.write);
            }
        }
        return writes;
    }

    std::size_t TransferCount(uint8_t channel, uint8_t address) const
    {
        return WritesTo(channel, address, true).size();
    }

    MsoTesting::FakePollClock mClock;
};

} // namespace Varnel
