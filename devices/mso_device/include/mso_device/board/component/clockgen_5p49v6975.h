#pragma once

// Driver of the 5P49V6975 programmable clock generator (I2C channel 2,
// address 0x6A): loads the board's fixed register configuration, checks
// every verified write by reading the register back, starts the chip's
// calibration and waits for it. Owned by MsoDeviceInterface; called under
// the device core's interface mutex, no lock.

#include "mso_device/board/component/i2c_transfer.h"
#include "mso_device/board/component/poll_clock.h"

#include <chrono>
#include <cstdint>

namespace Varnel {

class ClockGen_5P49V6975 {
public:
    static constexpr uint8_t kCalibrationStatus = 0x99;  // bit 2: calibration done
    static constexpr std::chrono::milliseconds kCalibrationTimeout{300};
    static constexpr std::chrono::milliseconds kCalibrationPollInterval{5};

    explicit ClockGen_5P49V6975(I2cTransferFunction transfer);

    // Replaces the clock and pause of the calibration wait.
    void SetPollClock(PollClock clock);

    // 108 register writes and 105 read-backs, then the calibration wait.
    // Throws DeviceError "Versaclock WriteRegister verification failed: ..."
    // for a read-back that differs (initialisation stops there) and
    // "Versaclock failed to finish calibration" 300 ms into the wait.
    // Transfer failures pass through unchanged.
    void Initialize();

private:
    void WriteRegister(uint8_t address, uint8_t value);
    uint8_t ReadRegister(uint8_t address);
    // Writes value & mask and compares the masked read-back.
    void WriteAndVerify(uint8_t address, uint8_t value, uint8_t mask);
    void WaitForCalibration();

    I2cTransferFunction mTransfer;
    PollClock mClock;
};

} // namespace Varnel
