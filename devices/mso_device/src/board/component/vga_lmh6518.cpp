/*
 * Packs a VgaConfig into the 16-bit word handed to the injected write function, and separately
 * computes the linear gain that the same settings give.
 */
#include "mso_device/board/component/vga_lmh6518.h"

#include "varnel_base/assertions.h"

#include <cmath>
#include <utility>

namespace Varnel {

// Bits 0 to 3 hold the ladder step, bit 4 the preamp mode, bits 6 to 8 the filter and bit 10 the
// power mode. A ladder of -6 dB becomes step 3.
uint16_t EncodeVgaConfig(const VgaConfig& config)
{
    VARNEL_ASSERT(config.mLadderAttenuation <= 0, "Ladder attenuation cannot be above 0");
    VARNEL_ASSERT(config.mLadderAttenuation >= -20, "Ladder attenuation cannot be below -20");
    VARNEL_ASSERT(config.mLadderAttenuation % 2 == 0, "Ladder attenuation must be a multiple of 2");

    const auto ladderStep = static_cast<uint16_t>(-config.mLadderAttenuation / 2);
    uint16_t word = ladderStep & 0xF;
    if (static_cast<uint16_t>(config.mPreampMode) != 0) {
        word |= 1U << 4;
    }
    word |= static_cast<uint16_t>((static_cast<uint16_t>(config.mFilter) & 0x7) << 6);
    if (static_cast<uint16_t>(config.mPowerMode) != 0) {
        word |= 1U << 10;
    }
    return word;
}

VgaGain CalculateVgaGain(const VgaConfig& config)
{
    const double preampDb = config.mPreampMode == VgaPreampMode::HighGain ? 30.0 : 10.0;
    VgaGain gain;
    // The three factors add up in dB, with 0.443 being 8.86 / 20: high gain with a -20 dB ladder
    // gives 18.86 dB, about 8.77 times.
    gain.mLinearGain = std::pow(10.0, preampDb / 20.0) * std::pow(10.0, 0.443) *
                       std::pow(10.0, config.mLadderAttenuation / 20.0);
    gain.mLadderAttenuation = config.mLadderAttenuation;
    gain.mPreampMode = config.mPreampMode;
    return gain;
}

Vga_LMH6518::Vga_LMH6518(WriteFunction write)
    : mWrite(std::move(write))
{
}

void Vga_LMH6518::WriteConfig(const VgaConfig& config)
{
    mWrite(EncodeVgaConfig(config));
}

} // namespace Varnel
