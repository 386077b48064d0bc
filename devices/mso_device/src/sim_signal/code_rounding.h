#pragma once

#include <cstdint>

namespace Varnel::SimSignal {

// `code` clamped to [low, high] (NaN gives low) and rounded to the nearest
// integer, halves away from zero. low and high are whole numbers within the
// 16-bit range. Inline and branch-light: the CSV signal runs it per sample.
inline int16_t ClampAndRoundCode(double code, double low, double high)
{
    code = code >= low ? code : low;
    code = code <= high ? code : high;
    int32_t rounded = static_cast<int32_t>(code);
    const double fraction = code - static_cast<double>(rounded);
    rounded += fraction >= 0.5 ? 1 : 0;
    rounded -= fraction <= -0.5 ? 1 : 0;
    return static_cast<int16_t>(rounded);
}

} // namespace Varnel::SimSignal
