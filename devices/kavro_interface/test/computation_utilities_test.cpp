/*
 * Checks the integer, selection, rounding and random helpers against fixed expected results,
 * mostly at the edges: zero inputs, ties, 32-bit overflow and type limits. The tests share no
 * state. Broken preconditions are expected to raise an assertion with the given text.
 */
#include "kavro_interface/computation_utilities.h"

#include "usb_device_testing/expect_assertion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace Varnel {
namespace {

TEST(ComputationUtilitiesTest, GcdAndLcm) {
    EXPECT_EQ(Gcd(12, 18), 6U);
    EXPECT_EQ(Gcd(0, 7), 7U);
    EXPECT_EQ(Gcd(7, 0), 7U);
    EXPECT_EQ(Gcd(0, 0), 0U);
    EXPECT_EQ(Gcd(625000, 312500), 312500U);
    EXPECT_EQ(Lcm(4, 6), 12U);
    // 500000000 is 640 times 781250, so the result fits in 32 bits although the product of the
    // inputs does not.
    EXPECT_EQ(Lcm(500000000, 781250), 500000000U);
    // Neighbouring integers share no factor, so the result would be 4295032832, just past the
    // 32-bit maximum.
    EXPECT_ASSERTION((void)Lcm(65536, 65537), "LCM math function exceded U32 size. : false");
    EXPECT_ASSERTION((void)Lcm(0, 5), "LCM with at least one zero input. : false");
}

TEST(ComputationUtilitiesTest, LcmWithMultipliers) {
    struct Case {
        uint32_t mA, mB, mLcm, mMultiplierA, mMultiplierB;
    };
    // Unlike Lcm, a zero input is accepted here: the other value is returned, with multiplier 0
    // for the zero side.
    for (const Case& c : {Case{4, 6, 12, 3, 2}, Case{0, 6, 6, 0, 1}, Case{4, 0, 4, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.mA << ", " << c.mB);
        // 99 matches no expected multiplier, so an output left unwritten fails the comparison.
        uint32_t a = 99;
        uint32_t b = 99;
        EXPECT_EQ(LcmWithMultipliers(c.mA, c.mB, &a, &b), c.mLcm);
        EXPECT_EQ(a, c.mMultiplierA);
        EXPECT_EQ(b, c.mMultiplierB);
    }
    EXPECT_EQ(LcmWithMultipliers(4, 6, nullptr, nullptr), 12U);
}

TEST(ComputationUtilitiesTest, SelectClosestIndexPrefersTheLowerIndex) {
    EXPECT_EQ(SelectClosestIndex(std::vector<uint32_t>{10, 20, 30}, 25U), 1U);
    EXPECT_EQ(SelectClosestIndex(std::vector<uint32_t>{5}, 4000000000U), 0U);
    const uint64_t big = std::numeric_limits<uint64_t>::max();
    // As doubles, the last two entries would compare equal and the tie would give index 1.
    EXPECT_EQ(SelectClosestIndex(std::vector<uint64_t>{0, big - 1, big}, big), 2U);
    EXPECT_ASSERTION((void)SelectClosestIndex(std::vector<uint32_t>{}, 1U),
                     "selections can not be empty");
}

TEST(ComputationUtilitiesTest, RoundingAndComparisons) {
    EXPECT_TRUE(IsNearlyInteger(1.9995));
    EXPECT_FALSE(IsNearlyInteger(2.0015));
    EXPECT_EQ(RoundHalfAwayFromZero(2.5), 3.0);
    EXPECT_EQ(RoundHalfAwayFromZero(-2.5), -3.0);
    // -0.0 equals 0.0 in a comparison, so only the sign bit shows a negative zero.
    EXPECT_FALSE(std::signbit(RoundHalfAwayFromZero(-0.4)));
    EXPECT_FALSE(std::signbit(Ceiling(-0.4)));
    EXPECT_EQ(Ceiling(1.1), 2.0);
    EXPECT_EQ(ClampToByte(-5), 0);
    EXPECT_EQ(ClampToByte(300), 255);
    EXPECT_EQ(ClampToByte(17), 17);
    EXPECT_EQ(Distance(1, 2, 4, 6), 5.0);
    // The minimum has no positive counterpart in 32 bits and comes back unchanged.
    EXPECT_EQ(Abs(std::numeric_limits<int32_t>::min()), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(Abs(int64_t{-3}), 3);
    EXPECT_EQ(AbsDifference(uint32_t{3}, uint32_t{10}), 7U);
    EXPECT_TRUE(NearlyEqual(1.0, 1.5, 0.5));
    EXPECT_FALSE(NearlyEqual(1.0, 1.5, 0.4));
}

TEST(ComputationUtilitiesTest, RandomValuesStayInRange) {
    SeedRandomOnce();
    EXPECT_EQ(RandomInRange(7.5, 7.5), 7.5);
    EXPECT_EQ(RandomInRange(uint32_t{9}, uint32_t{9}), 9U);
    for (int i = 0; i < 1000; ++i) {
        const uint32_t small = RandomInRange(uint32_t{10}, uint32_t{20});
        ASSERT_GE(small, 10U);
        ASSERT_LE(small, 20U);
        // No upper check: a uint64_t cannot exceed this bound.
        const uint64_t wide = RandomInRange(uint64_t{1}, std::numeric_limits<uint64_t>::max());
        ASSERT_GE(wide, 1U);
        const double real = RandomInRange(-1.0, 1.0);
        ASSERT_GE(real, -1.0);
        ASSERT_LE(real, 1.0);
    }
}

} // namespace
} // namespace Varnel
