/*
 * Programs the remote critical temperature setpoint and its hysteresis over I2C, one register per
 * transfer, between two writes of the configuration register.
 */
#include "mso_device/board/component/fancontroller_lm96063.h"

#include "varnel_base/varnel_log.h"

#include <array>
#include <utility>

namespace Varnel {

namespace {

void WriteByte(const I2cTransferFunction& transfer, uint8_t registerNumber, uint8_t value)
{
    const std::array<uint8_t, 1> data{value};
    WriteI2cRegister(transfer, registerNumber, data);
}

} // namespace

FanController_LM96063::FanController_LM96063(I2cTransferFunction transfer)
    : mTransfer(std::move(transfer))
{
}

void FanController_LM96063::SetRemoteTemperatureCriticalSetpoint(CriticalSetpoint setpoint)
{
    VARNEL_LOG_INFO(Loggers::mso, "Setting critical temperature setpoint to {} degrees C, hysteresis={} degrees C",
                    static_cast<unsigned>(setpoint.setpointCelsius), static_cast<unsigned>(setpoint.hysteresisCelsius));
    // 0x06 and 0x04 differ only in bit 1, which is therefore set while the two values change and
    // cleared by the last write. Both writes replace the whole register, so earlier configuration
    // bits are not kept.
    WriteByte(mTransfer, kConfiguration, 0x06);
    WriteByte(mTransfer, kCriticalHysteresis, setpoint.hysteresisCelsius);
    WriteByte(mTransfer, kRemoteCriticalSetpoint, setpoint.setpointCelsius);
    WriteByte(mTransfer, kConfiguration, 0x04);
}

} // namespace Varnel
