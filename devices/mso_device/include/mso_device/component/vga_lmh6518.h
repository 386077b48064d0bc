#pragma once

// Settings of the LMH6518 variable-gain amplifier in front of each ADC
// channel. So far the bandwidth filter, which the device constants name.

#include "varnel_base/reflected_enum.h"

#include <cstdint>

namespace Varnel {

// The amplifier's bandwidth filter (3 bits of its control word).
VARNEL_REFLECTED_ENUM(VgaFilter, uint16_t,
                      Full = 0b000,
                      MHz_20 = 0b001,
                      MHz_100 = 0b010,
                      MHz_200 = 0b011,
                      MHz_350 = 0b100,
                      MHz_650 = 0b101,
                      MHz_750 = 0b110);

} // namespace Varnel
