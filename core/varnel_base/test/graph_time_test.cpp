/*
 * Checks a time stored as whole Unix milliseconds plus a fraction of a millisecond, and the
 * intervals, sample numbers, text and JSON built on it. Constructors and arithmetic bring the two
 * parts into a normal form, and results beyond the 64-bit range saturate or are refused. Members
 * can also be assigned directly, which skips normalising, and several tests use this to show which
 * functions keep the parts as given. Operators with a plain number and the modulo work in seconds,
 * while the methods named after milliseconds work in those.
 */
#include "varnel_base/graph_time.h"

#include "json_test_helpers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

namespace Varnel::Graph {
namespace {

// Holds expected parts as plain numbers, so that the code under test cannot normalise the
// expectation as well.
struct Parts {
    int64_t mWhole;
    double mFraction;
};

// Compares the members one by one, because the equality of GraphTime also accepts different parts
// that name the same time.
void ExpectParts(const GraphTime& time, Parts expected) {
    EXPECT_EQ(time.mUnixTimeMilliseconds, expected.mWhole);
    EXPECT_DOUBLE_EQ(time.mFractionalMilliseconds, expected.mFraction);
}

// Assigns the members after default construction and so gets around the constructor's normalising:
// Raw(5, -0.3) keeps exactly these parts.
GraphTime Raw(int64_t whole, double fraction) {
    GraphTime time;
    time.mUnixTimeMilliseconds = whole;
    time.mFractionalMilliseconds = fraction;
    return time;
}

TEST(GraphTimeTest, ConstructionNormalises) {
    struct Case {
        const char* mName;
        Parts mInput;
        Parts mExpected;
    };
    // In normal form the fraction stays below one in size and has the sign of the whole part; with
    // a whole part of zero it may have either sign. So -5 + 0.3 is -4.7 and becomes -4 and -0.7.
    const Case cases[] = {
        {"fraction above one", {0, 2.5}, {2, 0.5}},
        {"negative fraction", {5, -0.3}, {4, 0.7}},
        {"positive fraction before the epoch", {-5, 0.3}, {-4, -0.7}},
        {"two steps", {3, -1.5}, {1, 0.5}},
        {"already normal", {7, 0.0}, {7, 0.0}},
        {"only a negative fraction", {0, -0.5}, {0, -0.5}},
        {"large whole", {4'000'000'000'000'000, 1.25}, {4'000'000'000'000'001, 0.25}},
        {"large negative", {-4'000'000'000'000'000, -2.75}, {-4'000'000'000'000'002, -0.75}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        ExpectParts(GraphTime(test.mInput.mWhole, test.mInput.mFraction), test.mExpected);
    }
}

TEST(GraphTimeTest, ComparisonsUseTheTolerance) {
    const GraphTime a(1000, 0.25);
    // A step of 5e-13 ms is within the tolerance, so neither time is less than the other. The step
    // of 1e-11 ms further down is outside it.
    const GraphTime close = a.AddMilliseconds(0.5e-12);
    EXPECT_TRUE(a == close);
    EXPECT_FALSE(a != close);
    EXPECT_FALSE(a < close);
    EXPECT_FALSE(close < a);
    EXPECT_TRUE(a <= close && a >= close);

    const GraphTime apart = a.AddMilliseconds(1e-11);
    EXPECT_FALSE(a == apart);
    EXPECT_TRUE(a != apart);
    EXPECT_TRUE(a < apart);
    EXPECT_TRUE(apart > a);
    EXPECT_FALSE(apart <= a);

    // Parts that differ but name the same time compare equal.
    EXPECT_TRUE(Raw(5, -0.3) == GraphTime(4, 0.7));
    EXPECT_TRUE(GraphTime(-1, -0.5) < GraphTime(0, -0.25));

    // Whole parts whose 64-bit difference overflows still order and subtract.
    const GraphTime latest(std::numeric_limits<int64_t>::max(), 0.0);
    const GraphTime earliest(std::numeric_limits<int64_t>::min(), 0.0);
    EXPECT_TRUE(earliest < latest);
    // The true difference is 2^64 - 1 ms, which rounds to 2^64 as a double; dividing by 1000 gives
    // the seconds that the operator returns.
    EXPECT_DOUBLE_EQ(latest - earliest, 0x1p64 / 1000.0);
    EXPECT_DOUBLE_EQ(earliest - latest, -0x1p64 / 1000.0);
}

TEST(GraphTimeTest, ArithmeticKeepsTheNormalForm) {
    // The operand is in seconds, so 1.5 takes away 1500 ms. The method on the next line takes
    // milliseconds: 0.25 - 0.5 leaves -0.25.
    ExpectParts(GraphTime() - 1.5, {-1500, 0.0});
    ExpectParts(GraphTime(0, 0.25).SubtractMilliseconds(0.5), {0, -0.25});
    ExpectParts(GraphTime(1, 0.5) + 0.0025, {4, 0.0});
    ExpectParts(GraphTime(-10, -0.5).AddMilliseconds(20.75), {10, 0.25});

    GraphTime time(100, 0.0);
    time += 1.0;
    ExpectParts(time, {1100, 0.0});
    time -= 2.5;
    ExpectParts(time, {-1400, 0.0});
    // The in-place methods return the object itself, so the calls chain: -1400 + 0.125 - 1 is
    // -1400.875.
    time.AddMillisecondsInPlace(0.125).SubtractMillisecondsInPlace(1.0);
    ExpectParts(time, {-1400, -0.875});

    EXPECT_DOUBLE_EQ(GraphTime(2500, 0.0) - GraphTime(1000, 0.5), 1.4995);
    EXPECT_DOUBLE_EQ(GraphTime(1500, 0.25).ToSeconds(), 1.50025);

    // Far from the epoch the whole part stays exact; the difference of two
    // close times keeps sub-nanosecond resolution.
    const GraphTime far(9'000'000'000'000'000, 0.0);
    // One nanosecond is 1e-6 ms and goes into the fraction. A single double near 9e15 has steps of
    // 1 ms and would lose it.
    const GraphTime later = far + 1e-9;
    EXPECT_EQ(later.mUnixTimeMilliseconds, 9'000'000'000'000'000);
    EXPECT_NEAR(later - far, 1e-9, 1e-18);
}

// Sums beyond the range of the whole part saturate, also infinite amounts
// and carries out of the fraction, and CheckedAdd refuses them; nothing out
// of range is ever cast.
TEST(GraphTimeTest, AdditionsBeyondTheRangeSaturateOrAreRefused) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const GraphTime now(1'700'000'000'000, 0.25);
    struct Case {
        const char* mName;
        GraphTime mTime;
        double mSeconds;
        Parts mSaturated;
    };
    // The rows reach the limit in different ways: the amount alone is too large, the sum of the
    // whole parts overflows, or only the carry does. In the last case 0.75 + 0.5 is 1.25, and its
    // 1 no longer fits on top of kMax. A saturated time has fraction zero.
    const Case cases[] = {
        {"+infinity", now, kInfinity, {kMax, 0.0}},
        {"-infinity", now, -kInfinity, {kMin, 0.0}},
        {"2^63 ms", GraphTime(), 0x1p63 / 1000.0, {kMax, 0.0}},
        {"1e16 s", now, 1e16, {kMax, 0.0}},
        {"-1e16 s", now, -1e16, {kMin, 0.0}},
        {"whole part overflows", GraphTime(kMax - 10, 0.0), 1.0, {kMax, 0.0}},
        {"fraction carries out", GraphTime(kMax, 0.75), 0.5e-3, {kMax, 0.0}},
        {"fraction carries below", GraphTime(kMin, -0.75), -0.5e-3, {kMin, 0.0}},
        {"largest double", now, std::numeric_limits<double>::max(), {kMax, 0.0}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        EXPECT_FALSE(test.mTime.CheckedAdd(test.mSeconds).has_value());
        ExpectParts(test.mTime + test.mSeconds, test.mSaturated);
        ExpectParts(test.mTime - (-test.mSeconds), test.mSaturated);
        // For the largest double this product is itself infinite and must still saturate.
        ExpectParts(test.mTime.AddMilliseconds(test.mSeconds * 1000.0), test.mSaturated);
    }

    // NaN: refused, and the saturating forms leave the time as it is.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(now.CheckedAdd(nan).has_value());
    ExpectParts(now + nan, {1'700'000'000'000, 0.25});
    ExpectParts(now.SubtractMilliseconds(nan), {1'700'000'000'000, 0.25});

    // Within the range, CheckedAdd agrees with the addition, up to the edge.
    const std::optional<GraphTime> later = now.CheckedAdd(1.5);
    ASSERT_TRUE(later.has_value());
    ExpectParts(*later, {1'700'000'001'500, 0.25});
    // The limit belongs to the range: kMax - 2 plus 2 ms is exactly kMax and is accepted.
    const std::optional<GraphTime> edge = GraphTime(kMax - 2, 0.0).CheckedAdd(0.002);
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(edge->mUnixTimeMilliseconds, kMax);

    // Construction from parts whose fraction cannot be carried.
    ExpectParts(GraphTime(0, kInfinity), {kMax, 0.0});
    ExpectParts(GraphTime(kMin, -2.0), {kMin, 0.0});
    // A NaN fraction is replaced by zero and the whole part is kept.
    ExpectParts(GraphTime(7, nan), {7, 0.0});
}

TEST(GraphTimeTest, NowHasHundredNanosecondResolution) {
    const GraphTime now = GraphTime::Now();
    // A millisecond has 10'000 ticks of 100 ns, so the scaled fraction must be a whole number
    // apart from rounding noise.
    const double ticks = now.mFractionalMilliseconds * 10'000.0;
    EXPECT_NEAR(ticks, std::round(ticks), 1e-6);
    // The bound also catches a wrong unit, since a count of seconds would be a thousand times
    // smaller.
    EXPECT_GT(now.mUnixTimeMilliseconds, 1'600'000'000'000);

    const auto point = now.ToTimePoint();
    const auto tickCount =
        std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
            point.time_since_epoch())
            .count();
    // Whole milliseconds are scaled as integers and only the small fraction goes through floating
    // point, so the comparison can be exact to the tick.
    EXPECT_EQ(tickCount, now.mUnixTimeMilliseconds * 10'000 +
                             std::llround(now.mFractionalMilliseconds * 10'000.0));
}

TEST(GraphTimeTest, TextForms) {
    struct Case {
        const char* mName;
        GraphTime mTime;
        const char* mIso;
        const char* mLog;
    };
    // The two forms differ in the last digit for half a nanosecond: the ISO text rounds it up, the
    // log text does not. Before the epoch, -0.25 ms is 59.999750 of the previous minute in ISO
    // form, while the log form keeps the minus sign even though its seconds are zero.
    const Case cases[] = {
        {"epoch", GraphTime(), "1970-01-01T00:00:00.000000000+00:00", "0.000000000"},
        {"half nanosecond rounds up", GraphTime(1, 0.0000005),
         "1970-01-01T00:00:00.001000001+00:00", "0.001000000"},
        {"fraction", GraphTime(1500, 0.25), "1970-01-01T00:00:01.500250000+00:00",
         "1.500250000"},
        {"modern", GraphTime(1'700'000'000'123, 0.5), "2023-11-14T22:13:20.123500000+00:00",
         "1700000000.123500000"},
        {"before the epoch", GraphTime(-1500, 0.0), "1969-12-31T23:59:58.500000000+00:00",
         "-1.500000000"},
        {"just before the epoch", GraphTime(0, -0.25), "1969-12-31T23:59:59.999750000+00:00",
         "-0.000250000"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        EXPECT_EQ(test.mTime.ToIsoString(), test.mIso);
        EXPECT_EQ(fmt::format("{}", test.mTime), test.mLog);
    }

    // The text forms are exact over the whole range.
    const Case farCases[] = {
        {"year 9999", GraphTime(253'402'300'799'999, 0.5), "9999-12-31T23:59:59.999500000+00:00",
         "253402300799.999500000"},
        {"year 10000", GraphTime(253'402'300'800'000, 0.0), "10000-01-01T00:00:00.000000000+00:00",
         "253402300800.000000000"},
        {"year -1", GraphTime(-62'198'755'200'000, 0.0), "-0001-01-01T00:00:00.000000000+00:00",
         "-62198755200.000000000"},
        {"latest", GraphTime(std::numeric_limits<int64_t>::max(), 0.0),
         "292278994-08-17T07:12:55.807000000+00:00", "9223372036854775.807000000"},
        {"earliest", GraphTime(std::numeric_limits<int64_t>::min(), 0.0),
         "-292275055-05-16T16:47:04.192000000+00:00", "-9223372036854775.808000000"},
    };
    for (const Case& test : farCases) {
        SCOPED_TRACE(test.mName);
        // Years have at least four digits: -1 is written as -0001, while later years such as 10000
        // take as many as they need.
        EXPECT_EQ(test.mTime.ToIsoString(), test.mIso);
        EXPECT_EQ(fmt::format("{}", test.mTime), test.mLog);
    }
    EXPECT_EQ(fmt::format("{}", std::optional<GraphTime>()), "NullOpt");
    EXPECT_EQ(fmt::format("{}", std::optional<GraphTime>(GraphTime(1500, 0.25))), "1.500250000");
    // fmt::runtime delays the check of the format string; a plain literal can be refused while
    // compiling, before the test could catch anything.
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:>20}"), GraphTime()), fmt::format_error);
    // Both formatters refuse any format string options with fmt's own error text.
    const auto refusal = [](const std::function<void()>& format) {
        try {
            format();
        } catch (const fmt::format_error& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(refusal([] { (void)fmt::format(fmt::runtime("{:x}"), GraphTime()); }),
              "invalid format");
    EXPECT_EQ(refusal([] {
                  (void)fmt::format(fmt::runtime("{:>9}"), std::optional<GraphTime>());
              }),
              "invalid format");

    std::ostringstream stream;
    // The stream's precision of 3 must neither shorten the time's fraction nor be changed by
    // printing it, so the number after it still comes out as 1.23.
    stream.precision(3);
    stream << GraphTime(12, 0.25) << ' ' << 1.23456;
    EXPECT_EQ(stream.str(), "GraphTime(unixMs=12, fractionalMs=0.25000000000000000) 1.23");
}

TEST(GraphTimeTest, ModuloIsExactWithinThePeriod) {
    // Period and result are both in seconds: 1500 ms modulo 1 s leaves 0.5 s.
    EXPECT_DOUBLE_EQ(GraphTime(1500, 0.0).Modulo(1.0), 0.5);
    EXPECT_DOUBLE_EQ(GraphTime().Modulo(1.0), 0.0);
    // A period of zero or less gives zero.
    EXPECT_EQ(GraphTime(1500, 0.0).Modulo(0.0), 0.0);
    EXPECT_EQ(GraphTime(1500, 0.0).Modulo(-1.0), 0.0);
    EXPECT_DOUBLE_EQ(GraphTime(1'700'000'000'123, 0.5).Modulo(0.001), 0.0005);
    // 1e-3 s periods over a large time stay exact in integer picoseconds.
    EXPECT_DOUBLE_EQ(GraphTime(9'000'000'000'000'007, 0.0).Modulo(0.01), 0.007);
}

TEST(SampleConversionTest, SampleIntervalsMapToTimesAndBack) {
    const SamplingConfiguration config{1e6, GraphTime(1000, 0.5)};
    // At 1e6 samples per second, 1000 samples last 1 ms, so the end is the start plus one whole
    // millisecond.
    const GraphInterval times = SampleIntervalToGraphInterval({0, 1000}, config);
    ExpectParts(times.mBegin, {1000, 0.5});
    ExpectParts(times.mEnd, {1001, 0.5});
    EXPECT_EQ(GraphIntervalToSampleInterval(times, config), (SampleInterval{0, 1000}));

    // Sample 0 is the sample-zero time exactly as given, even unnormalised.
    const GraphTime raw = Raw(5, -0.3);
    const GraphInterval fromRaw = SampleIntervalToGraphInterval({0, 1}, raw, 1000.0);
    ExpectParts(fromRaw.mBegin, {5, -0.3});
    // Only the computed end is normalised: 5 - 0.3 + 1 is 5.7, stored as 5 and 0.7.
    ExpectParts(fromRaw.mEnd, {5, 0.7});

    // Negative sample numbers lie before the sample-zero time.
    const GraphInterval before = SampleIntervalToGraphInterval({-2500, -1}, GraphTime(), 1000.0);
    ExpectParts(before.mBegin, {-2500, 0.0});
    ExpectParts(before.mEnd, {-1, 0.0});
}

TEST(SampleConversionTest, TimesRoundToTheNearestSampleHalvesAwayFromZero) {
    const GraphTime zero(1000, 0.0);
    struct Case {
        const char* mName;
        GraphTime mTime;
        int64_t mExpected;
    };
    // At 1000 samples per second one sample lasts 1 ms. 999.5 ms lies half a sample before the
    // zero time and rounds to -1, not to 0.
    const Case cases[] = {
        {"half a sample after", GraphTime(1000, 0.5), 1},
        {"half a sample before", GraphTime(999, 0.5), -1},
        {"just under half", GraphTime(1000, 0.499), 0},
        {"whole samples", GraphTime(1010, 0.0), 10},
        {"far before", GraphTime(-9000, 0.0), -10000},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        EXPECT_EQ(GraphTimeToSampleNumber(test.mTime, zero, 1000.0), test.mExpected);
    }
    // 1.7e9 seconds at 5e8 samples per second are 8.5e17 samples, which still fits a 64-bit
    // integer.
    const int64_t large = GraphTimeToSampleNumber(GraphTime(1'700'000'000'000, 0.0), GraphTime(),
                                                  500e6);
    EXPECT_EQ(large, 850'000'000'000'000'000);
}

// The ends are not put in order, so reversed intervals such as Ms(5, 1) can be built for the tests
// below.
GraphInterval Ms(int64_t begin, int64_t end) {
    return {GraphTime(begin, 0.0), GraphTime(end, 0.0)};
}

TEST(GraphIntervalTest, IntersectAndUnion) {
    // Intervals without overlap give an empty interval at the smaller begin, here 10, whichever
    // comes first. Touching ones give an empty interval at the shared point.
    EXPECT_EQ(Intersect(Ms(10, 11), Ms(12, 13)), Ms(10, 10));
    EXPECT_EQ(Intersect(Ms(12, 13), Ms(10, 11)), Ms(10, 10));
    EXPECT_EQ(Intersect(Ms(10, 12), Ms(12, 13)), Ms(12, 12));
    EXPECT_EQ(Intersect(Ms(10, 20), Ms(12, 13)), Ms(12, 13));
    EXPECT_EQ(Union(Ms(10, 11), Ms(12, 13)), Ms(10, 13));
    // Two reversed intervals hold no time, so their union is the default interval and not one from
    // 5 to 2.
    EXPECT_EQ(Union(Ms(5, 1), Ms(6, 2)), GraphInterval{});

    using Optional = std::optional<GraphInterval>;
    // The overloads for optionals treat disjoint intervals differently: the result is the default
    // interval, not an empty one at 10.
    EXPECT_EQ(Intersect(Optional(Ms(10, 11)), Optional(Ms(12, 13))), GraphInterval{});
    EXPECT_EQ(Intersect(Optional(Ms(12, 13)), Optional(Ms(10, 11))), GraphInterval{});
    EXPECT_EQ(Intersect(Optional(Ms(10, 20)), Optional(Ms(12, 30))), Ms(12, 20));
    // One absent side leaves the other to decide. A reversed one still gives a value, the default
    // interval; only two absent sides give an absent result.
    EXPECT_EQ(Union(Optional(), Optional(Ms(2, 1))), GraphInterval{});
    EXPECT_EQ(Union(Optional(Ms(3, 4)), Optional()), Ms(3, 4));
    EXPECT_EQ(Union(Optional(Ms(3, 4)), Optional(Ms(1, 2))), Ms(1, 4));
    EXPECT_FALSE(Intersect(Optional(), Optional()).has_value());
    EXPECT_FALSE(Union(Optional(), Optional()).has_value());
}

TEST(SampleIntervalTest, ContainsIsHalfOpen) {
    const SampleInterval interval{5, 10};
    EXPECT_TRUE(interval.Contains(int64_t{5}));
    EXPECT_FALSE(interval.Contains(int64_t{10}));
    // An interval may share the end 10 because that end is exclusive in both. An empty interval
    // inside the range counts as contained too.
    EXPECT_TRUE(interval.Contains(SampleInterval{5, 10}));
    EXPECT_TRUE(interval.Contains(SampleInterval{7, 7}));
    EXPECT_FALSE(interval.Contains(SampleInterval{4, 6}));
    EXPECT_EQ(interval.Length(), 5);
}

TEST(SamplingConfigurationTest, ValidityAndEquality) {
    EXPECT_FALSE(SamplingConfiguration{}.IsValid());
    EXPECT_TRUE((SamplingConfiguration{1.0, GraphTime()}).IsValid());
    // Both sample-zero times are 1 ms after the epoch, given through different parts.
    EXPECT_EQ((SamplingConfiguration{2.0, GraphTime(1, 0.0)}),
              (SamplingConfiguration{2.0, GraphTime(0, 1.0)}));
    // The rate is compared without tolerance: the very next double after 2.0 already differs.
    EXPECT_NE((SamplingConfiguration{2.0, GraphTime()}),
              (SamplingConfiguration{std::nextafter(2.0, 3.0), GraphTime()}));
}

TEST(GraphTimeJsonTest, RoundTripsExactlyIncludingUnnormalisedTimes) {
    // The parts must pass through JSON as they are. Normalising on either side would turn them
    // into 4 and 0.7, and too few digits would break the exact comparison of -0.3.
    GraphTime raw = Raw(5, -0.3);
    const std::string text = Testing::WriteJson(raw);
    EXPECT_EQ(text, R"({"unixTimeMilliseconds":5,"fractionalMilliseconds":-0.3})");
    GraphTime back;
    Testing::ReadJson(text, back);
    EXPECT_EQ(back.mUnixTimeMilliseconds, 5);
    EXPECT_EQ(back.mFractionalMilliseconds, -0.3);

    SamplingConfiguration config{1e6, GraphTime(-7, -0.125)};
    const std::string configText = Testing::WriteJson(config);
    // Comparing the full text fixes the field names, their order and the number format, where a
    // whole rate keeps its decimal point.
    EXPECT_EQ(configText, R"({"sampleRate":1000000.0,"sampleZeroTime":)"
                          R"({"unixTimeMilliseconds":-7,"fractionalMilliseconds":-0.125}})");
    SamplingConfiguration configBack;
    Testing::ReadJson(configText, configBack);
    EXPECT_EQ(configBack, config);

    GraphInterval interval = Ms(1, 2);
    GraphInterval intervalBack;
    Testing::ReadJson(Testing::WriteJson(interval), intervalBack);
    EXPECT_EQ(intervalBack, interval);

    GraphTimeDelta delta{3, 0.5};
    EXPECT_EQ(Testing::WriteJson(delta), R"({"milliseconds":3,"fractionalMilliseconds":0.5})");

    // A missing field is an error and does not fall back to a default.
    GraphTime missing;
    EXPECT_EQ(Testing::ErrorOf([&] {
                  Testing::ReadJson(R"({"unixTimeMilliseconds":5})", missing);
              }),
              "VarnelException: json value is not present for IsRapidJsonType<double>");
}

} // namespace
} // namespace Varnel::Graph
