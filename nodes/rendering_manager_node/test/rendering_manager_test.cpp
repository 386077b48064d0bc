/*
 * These tests check the free functions behind the node's view as pure calculations, with no node
 * and no frames: limits from the configuration, the time scale and the data interval, the
 * displayable interval from the data of the channels, and the range of valid views. Inputs are
 * given in seconds through small helpers, while raw GraphTime values count milliseconds. The
 * numbers agree with those the node's setter tests reach through the same limits.
 */
#include "rendering_manager_node/rendering_manager.h"

#include <gtest/gtest.h>

namespace Varnel::Graph {
namespace {

GraphTime Seconds(double seconds)
{
    return GraphTime() + seconds;
}

// Begin may equal or exceed end; the limit tests use this to make empty and reversed intervals.
GraphInterval Span(double begin, double end)
{
    return GraphInterval{Seconds(begin), Seconds(end)};
}

TEST(CalculateViewLimitsTest, LimitsByModeDataAndTimeScale)
{
    struct Case {
        const char* mName;
        ViewLimitMode mPan;
        ViewLimitMode mZoom;
        double mReserved;
        double mTimeScale;
        GraphInterval mData;
        GraphTime mMinLeft;
        GraphTime mMaxLeft;
        double mMaxTimeScale;
    };
    const GraphTime lowest(-10'000'000'000'000, 0.0);
    const GraphTime highest(10'000'000'000'000, 0.0);
    // With the zoom limited by data, the maximum time scale is the larger of the reserve and 2.5
    // times the data's length: for 10 s of data, 500 beats 25, but 25 beats 1. An empty interval
    // switches both limits off, so the reserve of 1 is ignored and 500 applies. Reversed data
    // gives crossed left edge limits, 9.4 above -0.4, and its negative length lets the reserve
    // win.
    const Case cases[] = {
        {"pan limited, 1 s view", ViewLimitMode::DataLimited, ViewLimitMode::Unlimited, 500.0, 1.0, Span(0, 10),
         Seconds(-0.6), Seconds(9.6), 500.0},
        {"pan limited, 100 s view keeps all data in view", ViewLimitMode::DataLimited, ViewLimitMode::Unlimited,
         500.0, 100.0, Span(0, 10), Seconds(-90), Seconds(0), 500.0},
        {"zoom limited, reserve wins", ViewLimitMode::Unlimited, ViewLimitMode::DataLimited, 500.0, 1.0, Span(0, 10),
         lowest, highest, 500.0},
        {"zoom limited, data wins", ViewLimitMode::Unlimited, ViewLimitMode::DataLimited, 1.0, 1.0, Span(0, 10),
         lowest, highest, 25.0},
        {"empty data acts unlimited", ViewLimitMode::DataLimited, ViewLimitMode::DataLimited, 1.0, 1.0, Span(5, 5),
         lowest, highest, 500.0},
        {"reversed data uses the configured share", ViewLimitMode::DataLimited, ViewLimitMode::DataLimited, 1.0, 1.0,
         Span(10, 0), Seconds(10 - 0.6), Seconds(0 - 0.4), 1.0},
        {"unlimited", ViewLimitMode::Unlimited, ViewLimitMode::Unlimited, 1.0, 1.0, Span(0, 10), lowest, highest,
         500.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        ViewLimitConfiguration configuration;
        configuration.mPanLimitMode = c.mPan;
        configuration.mZoomLimitMode = c.mZoom;
        configuration.mReservedFsrWhenDataLimited = c.mReserved;
        const ViewLimits limits = CalculateViewLimits(configuration, c.mTimeScale, c.mData);
        EXPECT_EQ(limits.mMinLeftEdgeTime, c.mMinLeft);
        EXPECT_EQ(limits.mMaxLeftEdgeTime, c.mMaxLeft);
        // The minimum is the same in all cases, so neither the modes nor the data affect it.
        EXPECT_DOUBLE_EQ(limits.mMinTimeScaleSeconds, 5e-08);
        EXPECT_DOUBLE_EQ(limits.mMaxTimeScaleSeconds, c.mMaxTimeScale);
    }
}

class DisplayableIntervalTest : public ::testing::Test {
protected:
    FrameConfiguration mConfiguration;
    ChannelDataIntervals mIntervals;
};

TEST_F(DisplayableIntervalTest, NoEntriesGiveNoInterval)
{
    // The previous interval is not carried over: without any entry there is no result, even though
    // the last frame had one.
    EXPECT_FALSE(CalculateDisplayableInterval({}, mConfiguration, Span(0, 5)).has_value());
}

TEST_F(DisplayableIntervalTest, EntriesThatDoNotCountGiveTheUncutUnion)
{
    mIntervals[{"a", ChannelDataKind::Digital}] = Span(1, 4);
    mIntervals[{"b", ChannelDataKind::Analog}] = Span(2, 9);
    mIntervals[{"analyzer/0", ChannelDataKind::Analyzer}] = Span(0, 3);
    // No channel is set as capturing, so nothing holds the end back: begin is the earliest begin,
    // 0, and end the latest end, 9, although the analyzer stops at 3.
    EXPECT_EQ(CalculateDisplayableInterval(mIntervals, mConfiguration, GraphInterval{}), Span(0, 9));
}

TEST_F(DisplayableIntervalTest, CapturingChannelsHoldTheEndBack)
{
    mConfiguration.mCapturingChannels = {DataId("a"), DataId("scope")};
    mIntervals[{"a", ChannelDataKind::Digital}] = Span(1, 4);
    mIntervals[{"b", ChannelDataKind::Analog}] = Span(2, 9);
    mIntervals[{"scope", ChannelDataKind::Waveform}] = Span(0, 6);
    // Only the capturing channels limit the end: "a" reaches 4 and "scope" 6, so the end is 4, and
    // the 9 of "b" does not count. The begin is still the earliest of all entries.
    EXPECT_EQ(CalculateDisplayableInterval(mIntervals, mConfiguration, GraphInterval{}), Span(0, 4));
    // The end never moves back behind the previous frame's.
    EXPECT_EQ(CalculateDisplayableInterval(mIntervals, mConfiguration, Span(0, 5)), Span(0, 5));
}

TEST_F(DisplayableIntervalTest, LaggingAnalyzersAreNotWaitedFor)
{
    mConfiguration.mCapturingChannels = {DataId("a")};
    // An analyzer holds the end back only while its lag behind the captured data is within this
    // wait. With data up to 10 s, an end of 9.8 lags by 0.2 s and is passed over, while 9.95 lags
    // by 0.05 s and becomes the end. Otherwise one slow analyzer could stall the view.
    mConfiguration.mMaxWaitSecondsForDataOnAllChannels = 0.1;
    struct Case {
        const char* mName;
        double mAnalyzerEnd;
        double mEnd;
    };
    const Case cases[] = {
        {"0.2 s behind: not waited for", 9.8, 10.0},
        {"0.05 s behind: holds the end", 9.95, 9.95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        ChannelDataIntervals intervals;
        intervals[{"a", ChannelDataKind::Digital}] = Span(0, 10);
        intervals[{"analyzer/3", ChannelDataKind::Analyzer}] = Span(1, c.mAnalyzerEnd);
        const auto interval = CalculateDisplayableInterval(intervals, mConfiguration, GraphInterval{});
        ASSERT_TRUE(interval.has_value());
        EXPECT_EQ(interval->mEnd, Seconds(c.mEnd));
        EXPECT_EQ(interval->mBegin, Seconds(0));
    }
}

// Both bounds are inclusive, and one millisecond more is refused. The 10'000'000'000'000 ms of the
// left edge are the same 1e10 s that bound the time scale. Zero is in range here although the view
// limits never go below 5e-08 s, so this check alone does not make a time scale usable as a
// divisor.
TEST(ViewRangeTest, RangeOfLeftEdgesAndTimeScales)
{
    EXPECT_TRUE(IsLeftEdgeInRange(GraphTime(10'000'000'000'000, 0.0)));
    EXPECT_TRUE(IsLeftEdgeInRange(GraphTime(-10'000'000'000'000, 0.0)));
    EXPECT_FALSE(IsLeftEdgeInRange(GraphTime(10'000'000'000'001, 0.0)));
    EXPECT_FALSE(IsLeftEdgeInRange(GraphTime(-10'000'000'000'001, 0.0)));
    EXPECT_TRUE(IsTimeScaleInRange(0.0));
    EXPECT_TRUE(IsTimeScaleInRange(1e10));
    EXPECT_FALSE(IsTimeScaleInRange(1.0001e10));
    EXPECT_FALSE(IsTimeScaleInRange(-1e-9));
    EXPECT_FALSE(IsTimeScaleInRange(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(IsTimeScaleInRange(std::numeric_limits<double>::infinity()));
}

} // namespace
} // namespace Varnel::Graph
