/*
 * Checks that Ratio keeps fractions in lowest terms with a positive denominator, and that
 * SampleRateToRatio turns a double into exactly the fraction it stores. Input that cannot be held
 * in two signed 64-bit numbers has to throw; the constructor and the conversion use different
 * exception types for this.
 */
#include "varnel_base/ratio.h"

#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Varnel {
namespace {

TEST(RatioTest, ReducesAndCarriesTheSignOnTheNumerator)
{
    struct Case {
        int64_t numerator;
        int64_t denominator;
        int64_t expectedNumerator;
        int64_t expectedDenominator;
    };
    // The smallest int64 has no positive counterpart. It works as a numerator, or where reduction
    // shrinks it, as in kMin/kMin = 1/1. In 1/kMin the sign would have to move up and leave a
    // denominator of 2^63, which does not fit, hence the throw at the end.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const Case cases[] = {
        {6, 4, 3, 2},     {-6, 4, -3, 2}, {6, -4, -3, 2}, {-6, -4, 3, 2},
        {0, -7, 0, 1},    {5, 1, 5, 1},   {kMin, 2, kMin / 2, 1}, {kMin, kMin, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
        const Ratio ratio(c.numerator, c.denominator);
        EXPECT_EQ(ratio.Numerator(), c.expectedNumerator);
        EXPECT_EQ(ratio.Denominator(), c.expectedDenominator);
    }
    try {
        Ratio(1, 0);
        ADD_FAILURE();
    } catch (const VarnelException& error) {
        EXPECT_EQ(error.message(), "Cannot have a ratio with a denominator of zero");
    }
    EXPECT_THROW(Ratio(1, kMin), VarnelException);
}

TEST(RatioTest, SampleRatesConvertExactly)
{
    struct Case {
        double rate;
        int64_t numerator;
        int64_t denominator;
    };
    // The stored binary value is converted, not the decimal one: 0.1 becomes 3602879701896397 /
    // 2^55 and not 1/10. The last two rows use 2^62, the largest power of two that fits either
    // side.
    const Case cases[] = {
        {10'000'000.0, 10'000'000, 1},
        {1.5, 3, 2},
        {0.375, 3, 8},
        {0.5, 1, 2},
        {2.5, 5, 2},
        {0.0, 0, 1},
        {-4.0, -4, 1},
        {0.1, 3602879701896397, 36028797018963968},
        {std::ldexp(1.0, 62), int64_t{1} << 62, 1},
        {std::ldexp(1.0, -62), 1, int64_t{1} << 62},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const Ratio ratio = SampleRateToRatio(c.rate);
        EXPECT_EQ(ratio.Numerator(), c.numerator);
        EXPECT_EQ(ratio.Denominator(), c.denominator);
    }
}

TEST(RatioTest, RatesWithoutA64BitFractionAreRefused)
{
    struct Case {
        double rate;
        const char* text;
    };
    // Size alone does not decide: 0.1 * 2^-10 is only about 0.0001, but its odd numerator cannot
    // be reduced and it needs a denominator of 2^65.
    const Case cases[] = {
        {std::ldexp(1.0, 70), "Number too large"},
        {std::ldexp(1.0, 63), "Number too large"},
        {std::ldexp(1.0, -70), "Number too small"},
        {std::ldexp(1.0, -63), "Number too small"},
        {0.1 * std::ldexp(1.0, -10), "Number too small"},
        {std::numeric_limits<double>::infinity(), "Number is not finite"},
        {std::nan(""), "Number is not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)SampleRateToRatio(c.rate);
            ADD_FAILURE() << "converted " << c.rate;
        } catch (const std::range_error& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
}

} // namespace
} // namespace Varnel
