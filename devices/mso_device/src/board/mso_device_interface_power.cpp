// MsoDeviceInterface's power and housekeeping: the wall-power test, the
// power rails and smart-cable expanders of the first bring-up stage, the
// firmware's monitoring and fan control switches, and the status LED.

#include "mso_device/board/mso_device_interface.h"

#include "board/timed_scope.h"

#include "varnel_base/varnel_log.h"

namespace Varnel {

namespace {

using Direction = IoExpander_TCA6416A::Direction;
using Buck = Pmic_Tps650864::Buck;

// The on value is 2, not 1; Initialize sends 0 to switch VSys off.
constexpr uint8_t kSwitchOn = 2;
constexpr uint8_t kVccoEnablePin = 9;
constexpr uint8_t kLedColorRegister = 2;

} // namespace

// Applies the same test as the first bring-up stage, but answers false where that stage throws,
// and switches nothing.
bool MsoDeviceInterface::WallPowerIsAvailable()
{
    const std::optional<PdoData> pdo = GetPdState();
    if (!pdo) {
        VARNEL_LOG_CRITICAL(Loggers::mso, "MSO not plugged into a fixed power supply");
        return false;
    }
    VARNEL_LOG_INFO(Loggers::mso, "MSO power supply: output={}V, max_current: {}A", pdo->outputVoltage,
                    pdo->maxCurrentAmps);
    return IsSufficientWallPower(*pdo);
}

// VSys goes on before the PMIC is initialized. BUCK6 and VTT are left to
// InitializeFinalDvtPowerRails, which needs expander A first.
void MsoDeviceInterface::InitializePowerRails()
{
    SendVSysEnable(kSwitchOn);
    mPmic.LogStatus();
    mPmic.Initialize();
    // The list is the switch-on sequence, with BUCK4 ahead of BUCK3; sorting it would change the
    // power-up order.
    for (const Buck rail : {Buck::BUCK1, Buck::BUCK2, Buck::BUCK4, Buck::BUCK3, Buck::BUCK5}) {
        mPmic.SetBucksEnabled(rail, true);
    }
    mPmic.LogStatus();
}

void MsoDeviceInterface::InitalizeSmartCableExpanderA()
{
    VARNEL_LOG_INFO(Loggers::mso, "Programming Smart Cable IO Expander A");
    IoExpander_TCA6416A::Values values{};
    values[11] = true;
    IoExpander_TCA6416A::Directions directions{};
    for (uint8_t pin = 0; pin < IoExpander_TCA6416A_Constants::PinCount; ++pin) {
        directions[pin] = pin < 8 ? Direction::Input : Direction::Output;
    }
    // Levels are loaded before the directions, so pins 8 and up start driving with the intended
    // value: pin 11 high, the others low.
    mSmartCableIoExpanderA.SetValues(values);
    mSmartCableIoExpanderA.SetDirections(directions);
}

void MsoDeviceInterface::InitializeFinalDvtPowerRails()
{
    VARNEL_LOG_DEBUG(Loggers::mso, "Enabling VCCO 3.3V");
    mSmartCableIoExpanderA.SetValue(kVccoEnablePin, true);
    mPmic.SetBucksEnabled(Buck::BUCK6, true);
    mPmic.SetBucksEnabled(Buck::VTT, true);
    // Cleared after the last rail is on, so the status logged next is read after the clear.
    mPmic.ClearOvercurrent();
    mPmic.LogStatus();
}

void MsoDeviceInterface::InitalizeSmartCableExpanderB()
{
    VARNEL_LOG_INFO(Loggers::mso, "Programming Smart Cable IO Expander B");
    IoExpander_TCA6416A::Values values{};
    IoExpander_TCA6416A::Directions directions{};
    for (uint8_t pin = 0; pin < IoExpander_TCA6416A_Constants::PinCount; ++pin) {
        directions[pin] = pin < 10 ? Direction::Output : Direction::Input;
    }
    // Values go first here too, so pins 0 to 9 become outputs already at low level.
    mSmartCableIoExpanderB.SetValues(values);
    mSmartCableIoExpanderB.SetDirections(directions);
}

void MsoDeviceInterface::SetLedColor(LedColor color)
{
    TimedScope scope("Setting LED Color");
    // The bytes go out as blue, green, red, so the array order must stay as it is.
    const std::array<uint8_t, 3> data{color.blue, color.green, color.red};
    WriteI2cRegister(mLedTransfer, kLedColorRegister, data);
}

} // namespace Varnel
