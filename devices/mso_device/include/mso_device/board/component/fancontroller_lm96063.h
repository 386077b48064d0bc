#pragma once

// Driver of an LM96063 fan controller and temperature sensor: the critical
// temperature set-up of its remote sensor. Owned by MsoDeviceInterface (two
// instances); called under the device core's interface mutex, no lock.
// Transfer failures pass through unchanged.

#include "mso_device/board/component/i2c_transfer.h"

#include <cstdint>

namespace Varnel {

class FanController_LM96063 {
public:
    struct CriticalSetpoint {
        uint8_t setpointCelsius = 0;
        uint8_t hysteresisCelsius = 0;
    };

    static constexpr uint8_t kConfiguration = 0x03;
    static constexpr uint8_t kRemoteCriticalSetpoint = 0x19;
    static constexpr uint8_t kCriticalHysteresis = 0x21;

    explicit FanController_LM96063(I2cTransferFunction transfer);

    // Four two-byte writes: [0x03, 0x06], [0x21, hysteresis], [0x19,
    // setpoint], [0x03, 0x04].
    void SetRemoteTemperatureCriticalSetpoint(CriticalSetpoint setpoint);

private:
    I2cTransferFunction mTransfer;
};

} // namespace Varnel
