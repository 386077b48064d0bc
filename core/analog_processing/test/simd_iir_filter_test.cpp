#include "analog_processing/simd_iir_filter.h"

#include "simd_iir_pair_kernel.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <vector>

namespace Varnel::Graph {
namespace {

using Coefficients = std::array<double, 25>;

Coefficients Identity()
{
    Coefficients c{};
    for (std::size_t k = 0; k < 5; ++k) {
        c[k * 5] = 1.0;
    }
    return c;
}

// A double-precision direct form I cascade, truncated toward zero and
// saturated to int16 like the engine.
std::vector<int16_t> Reference(const Coefficients& c, const std::vector<int16_t>& input)
{
    std::array<double, 20> s{};
    std::vector<int16_t> out;
    for (int16_t sample : input) {
        double x = sample;
        for (std::size_t k = 0; k < 5; ++k) {
            const double* q = &c[k * 5];
            const double y = q[0] * x + q[1] * s[4 * k] + q[2] * s[4 * k + 1] - q[3] * s[4 * k + 2] -
                             q[4] * s[4 * k + 3];
            s[4 * k + 1] = s[4 * k];
            s[4 * k] = x;
            s[4 * k + 3] = s[4 * k + 2];
            s[4 * k + 2] = y;
            x = y;
        }
        const double t = std::trunc(x);
        out.push_back(static_cast<int16_t>(std::clamp(t, -32768.0, 32767.0)));
    }
    return out;
}

// Random well-conditioned sections (poles inside radius 0.7, zeros that keep
// the numerator away from 0 at DC) with unit gain at DC, like real
// calibration filters.
Coefficients RandomStable(std::mt19937& rng)
{
    std::uniform_real_distribution<double> radius(0.2, 0.7);
    std::uniform_real_distribution<double> angle(0.0, 3.14159);
    std::uniform_real_distribution<double> zero(-0.2, 0.6);
    Coefficients c{};
    for (std::size_t k = 0; k < 5; ++k) {
        const double r = radius(rng);
        const double a1 = -2.0 * r * std::cos(angle(rng));
        const double a2 = r * r;
        const double z1 = zero(rng);
        const double z2 = zero(rng);
        double b0 = 1.0;
        double b1 = z1;
        double b2 = z2;
        const double gain = (1.0 + a1 + a2) / (b0 + b1 + b2);
        c[k * 5 + 0] = b0 * gain;
        c[k * 5 + 1] = b1 * gain;
        c[k * 5 + 2] = b2 * gain;
        c[k * 5 + 3] = a1;
        c[k * 5 + 4] = a2;
    }
    return c;
}

void ExpectWithinOneCode(const std::vector<int16_t>& actual, const std::vector<int16_t>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_LE(std::abs(actual[i] - expected[i]), 1) << "sample " << i;
    }
}

TEST(SimdIirFilterTest, MatchesDoubleCascadeHoweverTheInputIsSplit)
{
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        const Coefficients c = RandomStable(rng);
        std::uniform_int_distribution<int> value(-4000, 4000);
        std::vector<int16_t> input(2048);
        for (auto& sample : input) {
            sample = static_cast<int16_t>(value(rng));
        }
        // A step at the end shows the settled response too.
        std::fill(input.begin() + 1536, input.end(), int16_t{6000});
        const std::vector<int16_t> expected = Reference(c, input);

        SimdIirFilter filter(c.data());
        std::vector<int16_t> output(input.size());
        std::uniform_int_distribution<int> groups(0, 12);
        std::size_t offset = 0;
        while (offset < input.size()) {
            const std::size_t count = std::min<std::size_t>(8 * groups(rng), input.size() - offset);
            ASSERT_TRUE(filter.runFilter(input.data() + offset, output.data() + offset, count));
            offset += count;
        }
        ExpectWithinOneCode(output, expected);
    }
}

TEST(SimdIirFilterTest, ConstantInputSettlesToItself)
{
    std::mt19937 rng(7);
    const Coefficients c = RandomStable(rng);
    SimdIirFilter filter(c.data());
    std::vector<int16_t> samples(4096, int16_t{-1234});
    ASSERT_TRUE(filter.runFilter(samples.data(), samples.data(), samples.size()));
    EXPECT_NEAR(samples.back(), -1234, 1);
}

TEST(SimdIirFilterTest, RefusesCountsThatAreNotMultiplesOfEightAndTouchesNothing)
{
    const Coefficients c = Identity();
    for (uint64_t count : {uint64_t{4}, uint64_t{12}, uint64_t{1001}}) {
        SCOPED_TRACE(count);
        SimdIirFilter filter(c.data());
        std::vector<int16_t> input(1008, int16_t{5});
        std::vector<int16_t> output(1008, int16_t{-7});
        EXPECT_FALSE(filter.runFilter(input.data(), output.data(), count));
        EXPECT_EQ(output, std::vector<int16_t>(1008, int16_t{-7}));
    }
    SimdIirFilter filter(c.data());
    int16_t untouched = 99;
    EXPECT_TRUE(filter.runFilter(&untouched, &untouched, 0));
    EXPECT_EQ(untouched, 99);
}

TEST(SimdIirFilterTest, IdentityCascadePassesSamplesInPlace)
{
    const Coefficients c = Identity();
    SimdIirFilter filter(c.data());
    std::vector<int16_t> samples = {-32768, 32767, 0, 1, -1, 12345, -12345, 7,
                                    100,    200,   300, 400, 500, 600, 700, 800};
    const std::vector<int16_t> original = samples;
    ASSERT_TRUE(filter.runFilter(samples.data(), samples.data(), samples.size()));
    EXPECT_EQ(samples, original);
}

TEST(SimdIirFilterTest, SixteenInOneCallEqualsTwoCallsOfEightAndResetRestarts)
{
    std::mt19937 rng(99);
    const Coefficients c = RandomStable(rng);
    std::vector<int16_t> input(16);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<int16_t>(1000 * (i % 5) - 2000);
    }
    SimdIirFilter whole(c.data());
    std::vector<int16_t> once(16);
    ASSERT_TRUE(whole.runFilter(input.data(), once.data(), 16));

    SimdIirFilter split(c.data());
    std::vector<int16_t> twice(16);
    ASSERT_TRUE(split.runFilter(input.data(), twice.data(), 8));
    ASSERT_TRUE(split.runFilter(input.data() + 8, twice.data() + 8, 8));
    EXPECT_EQ(once, twice);

    std::vector<int16_t> again(16);
    whole.Reset();
    ASSERT_TRUE(whole.runFilter(input.data(), again.data(), 16));
    EXPECT_EQ(again, once);
}

TEST(SimdIirFilterTest, OutputsSaturateAndTruncateTowardZero)
{
    struct Case {
        const char* name;
        double gain;
        int16_t input;
        int16_t expected;
    };
    const Case cases[] = {
        {"above the range", 40000.7, 1, 32767},
        {"below the range", 40000.7, -1, -32768},
        {"negative fraction", 3.9, -1, -3},
        {"positive fraction", 3.9, 1, 3},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Coefficients c = Identity();
        c[0] = testCase.gain;
        SimdIirFilter filter(c.data());
        std::vector<int16_t> samples(8, testCase.input);
        ASSERT_TRUE(filter.runFilter(samples.data(), samples.data(), 8));
        EXPECT_EQ(samples[0], testCase.expected);
    }
    Coefficients nan = Identity();
    nan[0] = std::numeric_limits<double>::quiet_NaN();
    SimdIirFilter filter(nan.data());
    std::vector<int16_t> samples(8, int16_t{5});
    ASSERT_TRUE(filter.runFilter(samples.data(), samples.data(), 8));
    EXPECT_EQ(samples, std::vector<int16_t>(8, 0));
}

// Two streams filtered as a pair must give each stream exactly what it gets
// alone, call after call (the state carries over), whatever the two filters
// and inputs: different cascades, saturation, NaN from a coefficient, in
// place and into another buffer.
TEST(SimdIirFilterTest, PairGivesEachStreamItsOwnResultBitForBit)
{
    std::mt19937 rng(31);
    Coefficients loud = RandomStable(rng);
    loud[0] *= 40.0;
    Coefficients nan = Identity();
    nan[0] = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Coefficients first;
        Coefficients second;
        bool inPlace;
    };
    const Case cases[] = {
        {"two cascades", RandomStable(rng), RandomStable(rng), false},
        {"in place", RandomStable(rng), RandomStable(rng), true},
        {"saturating second", RandomStable(rng), loud, true},
        {"NaN first", nan, RandomStable(rng), false},
    };
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::uniform_int_distribution<int> groups(0, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimdIirFilter firstAlone(c.first.data());
        SimdIirFilter secondAlone(c.second.data());
        SimdIirFilter firstPaired(c.first.data());
        SimdIirFilter secondPaired(c.second.data());
        for (int call = 0; call < 12; ++call) {
            SCOPED_TRACE(call);
            const std::size_t count = 8 * static_cast<std::size_t>(groups(rng));
            std::vector<int16_t> first(count);
            std::vector<int16_t> second(count);
            for (std::size_t i = 0; i < count; ++i) {
                first[i] = static_cast<int16_t>(value(rng));
                second[i] = static_cast<int16_t>(value(rng) / 8);
            }
            std::vector<int16_t> firstExpected(count);
            std::vector<int16_t> secondExpected(count);
            ASSERT_TRUE(firstAlone.runFilter(first.data(), firstExpected.data(), count));
            ASSERT_TRUE(secondAlone.runFilter(second.data(), secondExpected.data(), count));
            std::vector<int16_t> firstOut(count);
            std::vector<int16_t> secondOut(count);
            int16_t* firstTarget = c.inPlace ? first.data() : firstOut.data();
            int16_t* secondTarget = c.inPlace ? second.data() : secondOut.data();
            ASSERT_TRUE(SimdIirFilter::runFilterPair(firstPaired, first.data(), firstTarget, secondPaired,
                                                     second.data(), secondTarget, count));
            EXPECT_EQ(std::vector<int16_t>(firstTarget, firstTarget + count), firstExpected);
            EXPECT_EQ(std::vector<int16_t>(secondTarget, secondTarget + count), secondExpected);
        }
    }
    // Refused like runFilter, touching nothing.
    const Coefficients identity = Identity();
    SimdIirFilter a(identity.data());
    SimdIirFilter b(identity.data());
    std::vector<int16_t> input(12, int16_t{5});
    std::vector<int16_t> output(12, int16_t{-7});
    EXPECT_FALSE(SimdIirFilter::runFilterPair(a, input.data(), output.data(), b, input.data(), output.data(), 12));
    EXPECT_EQ(output, std::vector<int16_t>(12, int16_t{-7}));
}

// The AVX-512 kernel must give what the 128-bit one gives, bit for bit,
// call after call (the states carry over), also with pairs filtered beside
// it: saturating and NaN cascades, odd block counts, in place.
TEST(SimdIirFilterTest, WideKernelsMatchTheOthersBitForBit)
{
    if (!Detail::HasAvx512()) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
    std::mt19937 rng(47);
    Coefficients loud = RandomStable(rng);
    loud[0] *= 40.0;
    loud[10] *= 3.0;
    Coefficients nan = RandomStable(rng);
    nan[12] = std::numeric_limits<double>::quiet_NaN();
    const Coefficients cascades[] = {RandomStable(rng), loud, nan, Identity()};
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::uniform_int_distribution<int> groups(0, 40);
    // One run with the kernel allowed as the processor has it, one with it
    // off; each filters every stream alone and as a pair with the next.
    auto run = [&](bool wide, uint32_t seed) {
        Detail::AllowWideKernels(wide);
        std::mt19937 inputs(seed);
        std::deque<SimdIirFilter> alone;
        std::deque<SimdIirFilter> paired;
        for (const Coefficients& c : cascades) {
            alone.emplace_back(c.data());
            paired.emplace_back(c.data());
        }
        std::vector<std::vector<int16_t>> outputs;
        for (int call = 0; call < 10; ++call) {
            const std::size_t count = 8 * static_cast<std::size_t>(groups(inputs)) + 8;
            for (std::size_t f = 0; f < alone.size(); ++f) {
                std::vector<int16_t> samples(count);
                for (int16_t& sample : samples) {
                    sample = static_cast<int16_t>(value(inputs));
                }
                std::vector<int16_t> out(count);
                EXPECT_TRUE(alone[f].runFilter(samples.data(), out.data(), count));
                outputs.push_back(out);
                std::vector<int16_t> other(samples.rbegin(), samples.rend());
                SimdIirFilter& next = paired[(f + 1) % paired.size()];
                EXPECT_TRUE(SimdIirFilter::runFilterPair(paired[f], samples.data(), samples.data(), next,
                                                         other.data(), other.data(), count));
                outputs.push_back(samples);
                outputs.push_back(other);
            }
        }
        return outputs;
    };
    const auto narrow = run(false, 5);
    const auto wide = run(true, 5);
    Detail::AllowWideKernels(true);
    ASSERT_EQ(wide.size(), narrow.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        ASSERT_EQ(wide[i], narrow[i]) << "output " << i;
    }
}

// Three internal states on two actual ones; state 2 is mapped to actual
// state 1 and either follows it or drifts away; actual state 0 takes state 1.
class SmallPrototype : public SimdIirFilterPrototype {
public:
    SmallPrototype(bool mapAll, bool drift) : SimdIirFilterPrototype(0, nullptr), mMapAll(mapAll), mDrift(drift) {}
    void DefineStateMap(SimdIirFilterBuilder& builder) override
    {
        builder.SetStateCounts(3, 2);
        builder.MapInternalState(0, 0, true, 1.0);
        builder.MapInternalState(1, 1, true, 1.0);
        if (mMapAll) {
            builder.MapInternalState(2, 1, false, 1.0);
        }
    }
    void Step(std::vector<double>& result, std::vector<double> input,
              std::vector<std::vector<double>>& states) override
    {
        for (std::size_t e = 0; e < input.size(); ++e) {
            states[2][e] = states[1][e] + (mDrift ? input[e] : 0.0);
        }
        states[0] = states[1];
        result = input;
    }

private:
    bool mMapAll;
    bool mDrift;
};

TEST(SimdIirFilterBuilderTest, ReportsBrokenStateMapsAndStructure)
{
    struct Case {
        const char* name;
        bool mapAll;
        bool drift;
        uint64_t stateZeroLimit;
        bool ok;
        const char* printed;
    };
    const Case cases[] = {
        {"unmapped state", false, false, 2, false, "Internal state 2 does not appear to be mapped\n"},
        {"mapped state drifts", true, true, 2, false, "ERROR: Mapped state 2 != 1 * 1.000000\n"},
        {"dependency beyond the limit", true, false, 1, false, "ERROR: Actual state 0 depends on state 1\n"},
        {"consistent", true, false, 2, true, ""},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SmallPrototype prototype(testCase.mapAll, testCase.drift);
        SimdIirFilterBuilder builder(1, prototype);
        builder.SetDependencyLimit(0, testCase.stateZeroLimit);
        std::vector<std::vector<double>> out;
        std::vector<std::vector<double>> states;
        testing::internal::CaptureStdout();
        EXPECT_EQ(builder.Build(out, states, -120), testCase.ok);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), testCase.printed);
    }
}

} // namespace
} // namespace Varnel::Graph
