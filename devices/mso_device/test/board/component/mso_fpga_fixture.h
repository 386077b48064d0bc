#pragma once

// The interface's MsoFpga against the fake board's register bank, with a
// poll clock that never waits, and a switch for the debug lines of the
// "mso.fpga" logger.

#include "board/mso_test_fixture.h"
#include "mso_device/board/component/mso_fpga.h"
#include "mso_device_testing/fake_mso_fpga.h"
#include "mso_device_testing/fake_poll_clock.h"

#include "varnel_base/varnel_log.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Varnel {

class MsoFpgaTest : public MsoBoardTest {
protected:
    using Writes = std::vector<std::pair<uint16_t, uint32_t>>;

    MsoFpgaTest() { Fpga().SetPollClock(mClock.Clock()); }

    MsoFpga& Fpga() { return mInterface->GetFpga(); }
    MsoTesting::FakeMsoFpga& Bank() { return mBoard.Fpga(); }

    // Lets the debug lines of the FPGA and the device through (a LogCapture
    // must exist, so that the logger does).
    static void LogDebugLines()
    {
        ApplyLoggerSettings({{"mso.fpga", LogLevels::Debug}, {"mso", LogLevels::Debug}});
    }
    ~MsoFpgaTest() override
    {
        if (Loggers::mso__fpga) {
            ApplyLoggerSettings({{"mso.fpga", LogLevels::Info}, {"mso", LogLevels::Info}});
        }
    }

    MsoTesting::FakePollClock mClock;
};

} // namespace Varnel
