/*
 * Turns a voltage into a clamped 16-bit code, packs it with the channel number into one word and
 * hands that to the injected write function.
 */
#include "mso_device/board/component/dac_8565.h"

#include "mso_device/board/mso_device_constants.h"

#include "varnel_base/assertions.h"

#include <cmath>
#include <utility>

namespace Varnel {

int16_t QuantizeDac8565Voltage(double volts)
{
    double code = (volts - Dac_8565_Constants::DacMinVoltage) / 5.0 * 65535.0 - 32768.0;
    if (std::isnan(code)) {
        return 0;
    }
    // Clamping comes before the cast, since converting an out-of-range double to int16_t is
    // undefined.
    if (code < -32768.0) {
        code = -32768.0;
    } else if (32767.0 < code) {
        code = 32767.0;
    }
    return static_cast<int16_t>(std::trunc(code));
}

Dac_8565::Dac_8565(WriteFunction write)
    : mWrite(std::move(write))
{
}

uint32_t Dac_8565::ChannelWord(uint8_t channel, double volts)
{
    VARNEL_ASSERT(channel < kChannelCount);
    // Shifts signed codes to 0..65535: 2.5 V above DacMinVoltage gives -0.5, truncated to 0, then
    // 0x8000.
    const auto offsetBinary = static_cast<uint16_t>(QuantizeDac8565Voltage(volts) + 32768);
    return (static_cast<uint32_t>(channel) << 16) | offsetBinary;
}

void Dac_8565::SetChannelVoltage(uint8_t channel, double volts)
{
    mWrite(ChannelWord(channel, volts));
}

} // namespace Varnel
