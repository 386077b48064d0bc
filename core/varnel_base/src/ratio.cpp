/*
 * Builds fractions in lowest terms with a positive denominator, and turns a floating-point rate
 * into the exact fraction it holds. SampleRateToRatio splits the double into an integer over a
 * power of two and passes both to the constructor, which reduces them and puts the sign on the
 * numerator. What does not fit is thrown, not rounded.
 */
#include "varnel_base/ratio.h"

#include "varnel_base/varnel_exception.h"

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace Varnel {

Ratio::Ratio(int64_t numerator, int64_t denominator)
{
    if (denominator == 0) {
        throw VarnelException("Cannot have a ratio with a denominator of zero");
    }
    if (numerator == 0) {
        return;
    }
    // Work on magnitudes in unsigned arithmetic: |INT64_MIN| has no signed form.
    const bool negative = (numerator < 0) != (denominator < 0);
    uint64_t top = numerator < 0 ? 0 - static_cast<uint64_t>(numerator) : static_cast<uint64_t>(numerator);
    uint64_t bottom =
        denominator < 0 ? 0 - static_cast<uint64_t>(denominator) : static_cast<uint64_t>(denominator);
    const uint64_t divisor = std::gcd(top, bottom);
    top /= divisor;
    bottom /= divisor;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // A negative numerator may reach 2^63, one more than a positive one: INT64_MIN / 1 fits,
    // INT64_MIN / -1 does not.
    if (bottom > kMax || top > kMax + (negative ? 1 : 0)) {
        throw VarnelException("Ratio does not fit 64 bits");
    }
    mNumerator = negative ? static_cast<int64_t>(0 - top) : static_cast<int64_t>(top);
    mDenominator = static_cast<int64_t>(bottom);
}

Ratio SampleRateToRatio(double rate)
{
    if (!std::isfinite(rate)) {
        throw std::range_error("Number is not finite");
    }
    int exponent = 0;
    const double mantissa = std::frexp(rate, &exponent);
    if (exponent > 63) {
        throw std::range_error("Number too large");
    }
    // From 2^52 up a double has no fraction bits, so the cast is exact.
    if (exponent >= 53) {
        return Ratio(static_cast<int64_t>(rate), 1);
    }
    // rate = numerator / 2^shift with |numerator| < 2^53; drop common factors
    // of two before the denominator is formed so that small exact rates fit.
    int64_t numerator = static_cast<int64_t>(std::ldexp(mantissa, 53));
    // For 0.75 the numerator is 3 * 2^51 and the shift 53; dropping 51 common twos leaves 3 / 2^2.
    int shift = 53 - exponent;
    if (numerator != 0) {
        const int zeros = std::countr_zero(static_cast<uint64_t>(numerator < 0 ? -numerator : numerator));
        const int common = std::min(zeros, shift);
        numerator /= (int64_t{1} << common);
        shift -= common;
    } else {
        shift = 0;
    }
    // 2^62 is the largest power of two an int64_t holds.
    if (shift > 62) {
        throw std::range_error("Number too small");
    }
    return Ratio(numerator, int64_t{1} << shift);
}

} // namespace Varnel
