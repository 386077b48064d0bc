#pragma once

// The LMH6518 variable-gain amplifier in front of each ADC channel: its
// setting, the 16-bit control word that programs it, the linear gain a
// setting gives, and the component that sends the word. One Vga_LMH6518 per
// analog channel is owned by MsoDeviceInterface and used under the device
// core's interface mutex; the free functions are pure (any thread).
//
// Control word: bits 3..0 ladder step (-mLadderAttenuation / 2, 0..10), bit 4
// high-gain preamplifier, bits 8..6 filter (& 7), bit 10 high-impedance power
// mode; bits 5, 9 and 15..11 are zero.

#include "varnel_base/reflected_enum.h"

#include <cstdint>
#include <functional>

namespace Varnel {

// The preamplifier: 10 dB (LowGain) or 30 dB (HighGain).
VARNEL_REFLECTED_ENUM(VgaPreampMode, uint16_t,
                      LowGain = 0,
                      HighGain = 1);

VARNEL_REFLECTED_ENUM(VgaPowerMode, uint16_t,
                      FullPower = 0,
                      HighImpedance = 1);

// The amplifier's bandwidth filter (3 bits of its control word).
VARNEL_REFLECTED_ENUM(VgaFilter, uint16_t,
                      Full = 0b000,
                      MHz_20 = 0b001,
                      MHz_100 = 0b010,
                      MHz_200 = 0b011,
                      MHz_350 = 0b100,
                      MHz_650 = 0b101,
                      MHz_750 = 0b110);

struct VgaConfig {
    VgaPreampMode mPreampMode = VgaPreampMode::LowGain;
    VgaPowerMode mPowerMode = VgaPowerMode::FullPower;
    VgaFilter mFilter = VgaFilter::Full;
    int8_t mLadderAttenuation = 0;  // dB: 0, -2, ..., -20

    friend bool operator==(const VgaConfig&, const VgaConfig&) = default;
};

struct VgaGain {
    double mLinearGain = 1.0;
    int8_t mLadderAttenuation = 0;  // dB, copied from the setting
    VgaPreampMode mPreampMode = VgaPreampMode::LowGain;

    friend bool operator==(const VgaGain&, const VgaGain&) = default;
};

// The control word of a setting. An attenuation above 0, below -20 or odd is
// a programming error (assertion); a filter above 7 keeps its low three bits.
[[nodiscard]] uint16_t EncodeVgaConfig(const VgaConfig& config);

// 10^(P/20) x 10^0.443 x 10^(mLadderAttenuation/20), P = 30 for HighGain and
// 10 otherwise, the three powers multiplied in this order.
[[nodiscard]] VgaGain CalculateVgaGain(const VgaConfig& config);

class Vga_LMH6518 {
public:
    // Sends one control word to the chip.
    using WriteFunction = std::function<void(uint16_t word)>;

    explicit Vga_LMH6518(WriteFunction write);

    // Encodes the setting as EncodeVgaConfig does (with its assertions) and
    // sends the word. Transfer failures pass through; an empty write function
    // throws std::bad_function_call.
    void WriteConfig(const VgaConfig& config);

private:
    WriteFunction mWrite;
};

} // namespace Varnel
