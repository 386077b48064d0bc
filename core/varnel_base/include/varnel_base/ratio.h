#pragma once

// An exact fraction of two signed 64-bit integers, always in lowest terms
// with a positive denominator; the processing pipeline and the digital
// creator carry sample rates in this form (SampleRateRatio).

#include <cstdint>

namespace Varnel {

class Ratio {
public:
    // 0/1.
    Ratio() = default;
    // Reduces by the greatest common divisor of the absolute values and moves
    // the sign to the numerator. Throws VarnelException "Cannot have a ratio
    // with a denominator of zero", and VarnelException "Ratio does not fit 64
    // bits" when moving the sign would overflow.
    Ratio(int64_t numerator, int64_t denominator);

    [[nodiscard]] int64_t Numerator() const { return mNumerator; }
    [[nodiscard]] int64_t Denominator() const { return mDenominator; }

    [[nodiscard]] bool operator==(const Ratio& other) const = default;

private:
    int64_t mNumerator = 0;
    int64_t mDenominator = 1;
};

using SampleRateRatio = Ratio;

// The exact value of a sample rate in Hz as a Ratio (0.375 gives 3/8, 1.5
// gives 3/2, a whole rate itself over 1). Throws std::range_error "Number too
// large" when the rate's magnitude reaches 2^63, "Number too small" when its
// exact fraction needs a denominator of 2^63 or more, and "Number is not
// finite" for infinities and NaN.
[[nodiscard]] Ratio SampleRateToRatio(double rate);

} // namespace Varnel
