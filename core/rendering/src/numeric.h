#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace Varnel::Graph::Detail {

// A whole double as int64: NaN gives 0, values beyond the range saturate
// (a plain conversion of those is undefined behaviour).
inline int64_t SaturatingToInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is exactly representable; every double below it converts.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value < -kLimit) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

// A double truncated toward zero as uint64: NaN and negative values give 0,
// values beyond the range saturate.
inline uint64_t SaturatingToUint64(double value) {
    if (!(value >= 1.0)) {
        return 0;
    }
    // 2^64 is exactly representable; every double below it converts.
    constexpr double kLimit = 18446744073709551616.0;
    if (value >= kLimit) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

} // namespace Varnel::Graph::Detail
