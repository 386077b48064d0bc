/*
 * Tests the measurement of an analog signal at a cursor: the value there, and the width, period,
 * duty cycle, extremes and rise or fall time that follow from the crossings after it. Each test
 * first loads a signal as two chunks and then measures at cursors given in milliseconds. With one
 * sample per millisecond, an offset in milliseconds is also a sample index. Tables of cases hold
 * the expected results, including those that must be absent.
 */
#include "measurements/analog_point_measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Varnel::Graph {
namespace {

constexpr double kRate = 1000.0;  // one sample per millisecond

// The signal in two chunks, so searches cross a chunk border.
class PointMeasurementTest : public testing::Test {
protected:
    // Splits the samples at half their count; with an odd count the second chunk gets the extra
    // one. The 24 samples of kWave split at 12, so the second rising edge is the first sample of
    // the second chunk.
    void Load(const std::vector<int16_t>& samples)
    {
        mCollection.SetSamplingConfiguration(mConfiguration);
        const std::size_t half = samples.size() / 2;
        ASSERT_TRUE(mCollection.PushBack(std::make_shared<const AnalogData>(
            std::make_shared<const std::vector<int16_t>>(samples.begin(), samples.begin() + half))));
        ASSERT_TRUE(mCollection.PushBack(std::make_shared<const AnalogData>(
            std::make_shared<const std::vector<int16_t>>(samples.begin() + half, samples.end()))));
    }

    std::shared_ptr<MeasurementData> Measure(double cursorMs, double threshold)
    {
        MeasurementRequestData request(7, mConfiguration.mSampleZeroTime.AddMilliseconds(cursorMs));
        request.mValueSignificanceThreshold = threshold;
        return MeasureAnalogAtCursor(request, mConfiguration, mCollection.GetReader());
    }

    // Builds times by the same call as Measure does, which lets the tests compare them exactly.
    GraphTime Ms(double milliseconds) const { return mConfiguration.mSampleZeroTime.AddMilliseconds(milliseconds); }

    // Sample zero lies at a time other than zero, so a result that ignored this offset would not
    // match.
    const SamplingConfiguration mConfiguration{kRate, GraphTime(1'000'000, 0.0)};
    AnalogDataCollection mCollection;
};

// A wave between 0 and 1000: rising edges at 2 (500, then 800) and 12 (600),
// falling edges at 7 (400, then 200) and 17 (400).
const std::vector<int16_t> kWave = {0,   0, 500, 800, 1000, 1000, 1000, 400, 200, 0, 0, 0,
                                    600, 1000, 1000, 1000, 1000, 400, 0, 0, 0, 0, 0, 0};

TEST_F(PointMeasurementTest, SquareWaveFromARisingOrAFallingEdge)
{
    Load(kWave);
    // Widths, periods and times are in milliseconds; the checks divide durations by 1000 to get
    // seconds.
    struct Case {
        const char* name;
        double cursorMs;
        double value;
        double widthMs;
        double periodMs;
        double dutyCycle;
        double high;
        double highAtMs;
        double low;
        double lowAtMs;
        double riseFallMs;
        double tenValue;
        double ninetyValue;
    };
    // Width and period run from the cursor to the first and the second crossing. For the rising
    // edge that is 7 - 2 = 5 and 12 - 2 = 10. For the falling edge it is 12 - 7 = 5 and 18 - 7 =
    // 11, with the signal high for 18 - 12 = 6 of the 11. The extremes are timed at their first
    // sample after the cursor. The rise spans samples 3 and 4 (800, 1000), the fall samples 8 and
    // 9 (200, 0).
    const Case cases[] = {
        // Up-first: leaves 500 +- 100 upward at 3, back below 500 at 7,
        // below 400 at 8, above 500 again at 12.
        {"rising edge", 2, 500, 5, 10, 0.5, 1000, 4, 0, 9, 1, 800, 1000},
        // Down-first: below 300 at 8, above 400 at 12, above 500 at 13,
        // below 400 again at 18; the duty cycle is the high share.
        {"falling edge", 7, 400, 5, 11, 6.0 / 11.0, 1000, 13, 0, 9, 1, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Measure(c.cursorMs, 100.0);
        EXPECT_EQ(result->mCursorTime, Ms(c.cursorMs));
        ASSERT_TRUE(result->mCursorValue);
        EXPECT_EQ(result->mCursorValue->mValue, c.value);
        // An ASSERT stops the test here, as the lines below dereference these optionals.
        ASSERT_TRUE(result->mWidth && result->mPeriod && result->mMinValue && result->mMaxValue);
        EXPECT_NEAR(result->mWidth->mWidth.mValue, c.widthMs / 1000.0, 1e-12);
        EXPECT_EQ(result->mWidth->mGraphInterval.mEnd, Ms(c.cursorMs + c.widthMs));
        EXPECT_NEAR(result->mPeriod->mPeriod.mValue, c.periodMs / 1000.0, 1e-12);
        EXPECT_NEAR(result->mPeriod->mFrequency.mValue, 1000.0 / c.periodMs, 1e-9);
        EXPECT_NEAR(result->mPeriod->mDutyCycle.mValue, c.dutyCycle, 1e-12);
        EXPECT_EQ(result->mMaxValue->mValue.mValue, c.high);
        EXPECT_EQ(result->mMaxValue->mTime, Ms(c.highAtMs));
        EXPECT_EQ(result->mMinValue->mValue.mValue, c.low);
        EXPECT_EQ(result->mMinValue->mTime, Ms(c.lowAtMs));
        EXPECT_EQ(result->mNearestTransition, std::nullopt);
        EXPECT_EQ(result->mId, 0u);
        ASSERT_TRUE(result->mRiseFallTime);
        EXPECT_NEAR(result->mRiseFallTime->mRiseFallTime.mValue, c.riseFallMs / 1000.0, 1e-12);
        EXPECT_EQ(result->mRiseFallTime->mTenPercentValue.mValue, c.tenValue);
        EXPECT_EQ(result->mRiseFallTime->mNinetyPercentValue.mValue, c.ninetyValue);
    }
}

TEST_F(PointMeasurementTest, PartialAndEmptyResults)
{
    // Sixteen samples, at indices 0 to 15: small steps around -10 first, then a flat 5 from index
    // 8 on.
    Load({-10, -9, -9, -11, -11, -9, -9, -9, 5, 5, 5, 5, 5, 5, 5, 5});
    struct Case {
        const char* name;
        double cursorMs;
        double threshold;
        bool cursorSet;
        bool periodSet;
        bool riseFallSet;
    };
    // A cursor outside indices 0 to 15 yields no cursor value. A cursor on the data keeps its
    // value even when no period is found: from index 6 the signal rises from -9 to 5 and never
    // comes back.
    const Case cases[] = {
        // Up-first from -10 to -9: the 10 % level -9.9 truncates to -9, the
        // high level itself.
        {"10 % level equals the high level", 0, 0.0, true, true, false},
        {"before the data", -1, 0.0, false, false, false},
        {"at the end of the data", 16, 0.0, false, false, false},
        {"flat after the cursor", 9, 0.0, true, false, false},
        {"band wider than any change", 0, 1e9, true, false, false},
        {"threshold not a number counts as 0", 0, std::nan(""), true, true, false},
        {"no return crossing", 6, 0.0, true, false, false},
        {"cursor beyond the 64-bit sample range", 1e20, 0.0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Measure(c.cursorMs, c.threshold);
        EXPECT_EQ(result->mCursorValue.has_value(), c.cursorSet);
        EXPECT_EQ(result->mPeriod.has_value(), c.periodSet);
        // Width and period are expected together or not at all, so one flag serves both.
        EXPECT_EQ(result->mWidth.has_value(), c.periodSet);
        EXPECT_EQ(result->mRiseFallTime.has_value(), c.riseFallSet);
    }
    // From -10 at index 0 the signal goes up to -9, drops below -10 at 3 and is above it again at
    // 5, which gives the 3 ms and 5 ms. The maximum is -9, not 5, because the samples of 5 begin
    // only at index 8, after the period.
    const auto steps = Measure(0, 0.0);
    EXPECT_NEAR(steps->mWidth->mWidth.mValue, 0.003, 1e-12);
    EXPECT_NEAR(steps->mPeriod->mPeriod.mValue, 0.005, 1e-12);
    EXPECT_EQ(steps->mMaxValue->mValue.mValue, -9);
    EXPECT_EQ(steps->mMinValue->mValue.mValue, -11);
}

TEST_F(PointMeasurementTest, CursorSnapsToTheNearestSampleWithTiesAwayFromZero)
{
    Load(kWave);
    struct Case {
        double cursorMs;
        double snappedMs;
        double value;
    };
    // The 2.5 row tells this rounding from ties to even, which would give 2; 3.5 goes to 4 under
    // both.
    const Case cases[] = {{2.4, 2, 500}, {2.5, 3, 800}, {2.6, 3, 800}, {3.5, 4, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cursorMs);
        const auto result = Measure(c.cursorMs, 100.0);
        // The result carries the time of the snapped sample, not the time that was asked for.
        EXPECT_EQ(result->mCursorTime, Ms(c.snappedMs));
        ASSERT_TRUE(result->mCursorValue);
        EXPECT_EQ(result->mCursorValue->mValue, c.value);
    }
    // -0.5 samples rounds away from zero to -1: before the data.
    EXPECT_FALSE(Measure(-0.5, 100.0)->mCursorValue);
    // Rounds to sample 0, the first one, so there is a value.
    EXPECT_TRUE(Measure(-0.4, 100.0)->mCursorValue);
}

} // namespace
} // namespace Varnel::Graph
