/*
 * Translates debug words to and from their names, and overrides a device's temperature readings
 * through the matching word.
 */
#include "mso_device/board/mso_debug_words.h"

#include "mso_device/board/mso_device_interface.h"
#include "varnel_base/assertions.h"

namespace Varnel::DebugWordHelpers {

std::string_view DebugWordToString(DebugWord word)
{
    for (std::size_t i = 0; i < DebugWord_impl::Count(); ++i) {
        // kValues and kNames are parallel arrays: entry i of one belongs to entry i of the other,
        // here and in the reverse lookup.
        if (DebugWord_impl::kValues[i] == word) {
            return DebugWord_impl::kNames[i];
        }
    }
    VARNEL_FAIL();
}

DebugWord StringToDebugWord(std::string_view name)
{
    for (std::size_t i = 0; i < DebugWord_impl::Count(); ++i) {
        if (DebugWord_impl::kNames[i] == name) {
            return DebugWord_impl::kValues[i];
        }
    }
    VARNEL_FAIL("Invalid Debug Word: {}", name);
}

DebugWord TemperatureDebugWord(TemperatureComponent component)
{
    // There is no default label; a value outside the listed components drops out of the switch to
    // VARNEL_FAIL.
    switch (component) {
    case TemperatureComponent::Afe:
        return DebugWord::TempAfe;
    case TemperatureComponent::Fpga:
        return DebugWord::TempFpga;
    case TemperatureComponent::Adc:
        return DebugWord::TempAdc;
    case TemperatureComponent::FanCtrl0:
        return DebugWord::TempFanCtrl0;
    case TemperatureComponent::FanCtrl1:
        return DebugWord::TempFanCtrl1;
    }
    VARNEL_FAIL();
}

void OverrideTemperature(MsoDeviceInterface& device, TemperatureComponent component, uint32_t value)
{
    // The device takes debug words by name, so the component is mapped to a word and then to its
    // string.
    device.SetDebugWord(DebugWordToString(TemperatureDebugWord(component)), value);
}

} // namespace Varnel::DebugWordHelpers
