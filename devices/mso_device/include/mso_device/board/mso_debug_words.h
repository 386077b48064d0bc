#pragma once

// The MSO firmware's named 32-bit debug words that the host knows, and the
// temperature override built on them. The names are the texts the peek and
// poke commands carry. Conversions are pure (any thread); OverrideTemperature
// runs wherever the MsoDeviceInterface may be used.

#include "varnel_base/reflected_enum.h"

#include <cstdint>
#include <string_view>

namespace Varnel {

class MsoDeviceInterface;

namespace DebugWordHelpers {

VARNEL_REFLECTED_ENUM(DebugWord, uint32_t,
                      Debugging0 = 0,
                      Debugging1 = 1,
                      Debugging2 = 2,
                      Debugging3 = 3,
                      Debugging4 = 4,
                      Debugging5 = 5,
                      Debugging6 = 6,
                      Debugging7 = 7,
                      FaultCauseFwFault = 8,
                      FaultCauseCyError = 9,
                      FaultCauseFwError = 10,
                      IgnoreFanOverride = 11,
                      TempAdc = 12,
                      TempFpga = 13,
                      TempFanCtrl0 = 14,
                      TempFanCtrl1 = 15,
                      TempAfe = 16,
                      TempForceReadFailONCE = 17,
                      TempForceReadFail = 18,
                      ErrScPolaritySetONCE = 19,
                      ErrScPolaritySet = 20,
                      ErrScPortReadyONCE = 21,
                      ErrScPortReady = 22,
                      ErrPmicReadONCE = 23,
                      ErrPmicRead = 24,
                      PmicShutDnSrcOnlyBoot = 25,
                      FanGetLutIndex = 26,
                      FanGetGoalPwm = 27,
                      FanGetRampCount = 28,
                      Fan0UnresponsiveCount = 29,
                      Fan1UnresponsiveCount = 30,
                      FanRetryWatermark = 31,
                      FanPwmChangeCount = 32,
                      I2cBusRecoverCount = 33,
                      LedWriteRetryCount = 34);

// Components whose temperature reading can be overridden; the names are
// their JSON texts.
VARNEL_REFLECTED_ENUM(TemperatureComponent, uint32_t,
                      Afe = 0,
                      Fpga = 1,
                      Adc = 2,
                      FanCtrl0 = 3,
                      FanCtrl1 = 4);

// The word's name. A value that is no word is a programming error (assertion).
[[nodiscard]] std::string_view DebugWordToString(DebugWord word);
// The word with exactly this name. A text that is no name is a programming
// error (assertion "Invalid Debug Word: {}"); callers pass names of the table.
[[nodiscard]] DebugWord StringToDebugWord(std::string_view name);
// The debug word that carries the component's temperature override.
[[nodiscard]] DebugWord TemperatureDebugWord(TemperatureComponent component);

// Makes the firmware report `value` as the component's temperature by poking
// its debug word. The interface's errors pass through unchanged.
void OverrideTemperature(MsoDeviceInterface& device, TemperatureComponent component, uint32_t value);

} // namespace DebugWordHelpers
} // namespace Varnel
