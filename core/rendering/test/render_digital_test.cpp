/*
 * Checks Render, which turns a window of digital samples into runs of equal pixel columns, against
 * lists worked out by hand and against a slow classification made sample by sample. The
 * hand-written cases push chunks into the fixture's collection, ask for a view and compare
 * primitives, first drawn column, neighbouring transition times and missing data count. The random
 * test writes a channel with FillRandom, which records in Truth what was written; ExpectedRender
 * derives the columns from that record, and Expand unpacks Render's answer for the comparison.
 * Requests and pushed data have to share one sampling configuration, since sample numbers turn
 * into times through it.
 */
#include "rendering/render_digital.h"

#include "digital_data_testing/digital_test_support.h"
#include "rendering/render_geometry.h"
#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace Varnel::Graph {

// Readable failure output.
void PrintTo(DigitalPrimitiveKind kind, std::ostream* stream) {
    *stream << static_cast<int>(kind);
}
// GoogleTest finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the printed types and not move into the unnamed one below.
void PrintTo(const DigitalPrimitive& primitive, std::ostream* stream) {
    *stream << "{" << primitive.mKind << ", " << primitive.mPixelCount << "}";
}

namespace {

using Digital::BitState;
using Kind = DigitalPrimitiveKind;
using Testing::MakeCollection;
using Testing::MakeDigitalData;
using Testing::MakeRawDigitalData;
using Testing::TestConfiguration;

constexpr BitState kLow = BitState::Low;
constexpr BitState kHigh = BitState::High;

// The test configuration: 1000 samples per second.
constexpr double kRate = 1000.0;

// The primitive stores its kind as a plain integer; Expand casts it back.
DigitalPrimitive P(Kind kind, int32_t count) {
    return {static_cast<int32_t>(kind), count};
}

// kRate has to equal the rate in TestConfiguration, or requests and data drift apart. Sample 150
// lies 150 ms after the time of sample 0.
GraphTime TimeOfSample(double sample) {
    return TestConfiguration().mSampleZeroTime.AddMilliseconds(sample / kRate * 1000.0);
}

// A view whose left edge lies at `leftSample` (fractional allowed).
RenderRequestData View(double leftSample, uint64_t widthPx, double samplesPerPx) {
    // The id 42 is what the tests look for in the answer. Ten samples per pixel become 0.01
    // seconds per pixel.
    return RenderRequestData(42, widthPx, TimeOfSample(leftSample), samplesPerPx / kRate);
}

// Cuts out the text between the quotes after the key, which works because the encoded value holds
// no quote itself.
std::string PrimitivesJson(DigitalRenderData& render) {
    const std::string json = Varnel::Testing::WriteJson(render);
    const std::string key = R"("digitalPrimitives":")";
    const size_t begin = json.find(key) + key.size();
    return json.substr(begin, json.find('"', begin) - begin);
}

class RenderDigitalTest : public ::testing::Test {
protected:
    // No sample position is passed, so successive run lengths add up to the sample numbers the
    // tests quote: pushes of 50 and then 20 cover 0 to 49 and 50 to 69. Levels alternate from
    // `initial`; flag 1 stands for missing data and flag 2 for gap data.
    void Push(const std::vector<int64_t>& runs, BitState initial, uint8_t flags = 0) {
        mCollection->GetWriter().PushBack(MakeDigitalData(runs, initial, flags));
    }
    void PushRaw(const std::vector<int64_t>& runs, BitState initial) {
        auto writer = mCollection->GetWriter();
        writer.FlushPendingData();
        const int64_t begin = mCollection->GetReader().GetSampleInterval().mEnd;
        writer.PushBack(MakeRawDigitalData(runs, initial, begin, TestConfiguration()));
    }
    std::shared_ptr<DigitalRenderData> RenderView(const RenderRequestData& request) {
        // A new reader for each call, taken after the pushes the test has made so far.
        const DigitalDataCollection2::Reader reader = mCollection->GetReader();
        return Render(request, reader);
    }

    std::shared_ptr<DigitalDataCollection2> mCollection = MakeCollection();
};

// Low for samples 0 to 99, high from 100 on, 10 samples per column.
TEST_F(RenderDigitalTest, LevelChangeShowsAsOneTransitionColumn) {
    Push({100, 300}, kLow);

    auto fromStart = RenderView(View(0, 30, 10));
    EXPECT_EQ(fromStart->mId, 42u);
    EXPECT_EQ(fromStart->mStartingPx, 0);
    // Column 10 holds samples 100 to 109 and no edge inside; it is a Transition because column 9
    // is low. The marker takes the place of a high column, so the 20 columns from there on split
    // into 1 and 19.
    EXPECT_EQ(fromStart->mDigitalPrimitives,
              (std::vector<DigitalPrimitive>{P(Kind::Low, 10), P(Kind::Transition, 1),
                                             P(Kind::High, 19)}));
    // Pins the serialized form of the same list. Renumbering the kinds would pass the comparison
    // above, which uses the same enum, but not this one.
    EXPECT_EQ(PrimitivesJson(*fromStart), "AQAAAAoAAAADAAAAAQAAAAIAAAATAAAA");

    // The column left of the view is low, the first one high.
    auto fromEdge = RenderView(View(100, 30, 10));
    EXPECT_EQ(fromEdge->mDigitalPrimitives,
              (std::vector<DigitalPrimitive>{P(Kind::Transition, 1), P(Kind::High, 29)}));
    EXPECT_EQ(PrimitivesJson(*fromEdge), "AwAAAAEAAAACAAAAHQAAAA==");
}

TEST_F(RenderDigitalTest, ZeroWidthGivesTheIdOnly) {
    Push({100, 300}, kLow);
    // Sample 150 lies behind the edge at 100, so a view with columns would report a previous
    // transition here. Without columns there is none.
    auto render = RenderView(View(150, 0, 10));
    EXPECT_EQ(render->mId, 42u);
    EXPECT_TRUE(render->mDigitalPrimitives.empty());
    EXPECT_EQ(render->mStartingPx, 0);
    EXPECT_FALSE(render->mPreviousTransitionTime.has_value());
    EXPECT_FALSE(render->mNextTransitionTime.has_value());
    EXPECT_EQ(render->mMissingDataCountAcrossAllData, 0u);
}

// Requests the renderer cannot draw must come back as the id alone rather
// than as a huge allocation, a division by zero or an endless loop.
TEST_F(RenderDigitalTest, UndrawableRequestsGiveTheIdOnly) {
    Push({100, 300}, kLow);
    struct Case {
        const char* mName;
        uint64_t mWidthPx;
        double mSecondsPerPx;
    };
    // 65537 is one more than the greatest width that is drawn, and the request after the loop pins
    // the other side of that limit. NaN needs its own case because ordered comparisons with it are
    // false, so a test for `<= 0` alone would let it through.
    const Case cases[] = {
        {"width above 65536", 65537, 0.01},
        {"huge width", std::numeric_limits<uint64_t>::max(), 0.01},
        {"zero seconds per pixel", 30, 0.0},
        {"negative seconds per pixel", 30, -0.01},
        {"NaN seconds per pixel", 30, std::nan("")},
        {"infinite seconds per pixel", 30, std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto render = RenderView(RenderRequestData(7, c.mWidthPx, TimeOfSample(0), c.mSecondsPerPx));
        EXPECT_EQ(render->mId, 7u);
        EXPECT_TRUE(render->mDigitalPrimitives.empty());
        EXPECT_FALSE(render->mPreviousTransitionTime.has_value());
        EXPECT_FALSE(render->mNextTransitionTime.has_value());
    }
    // At ten samples per pixel just 40 of these columns meet the 400 samples, which is enough for
    // a non-empty list.
    auto widest = RenderView(RenderRequestData(7, 65536, TimeOfSample(0), 0.01));
    EXPECT_FALSE(widest->mDigitalPrimitives.empty());

    // A collection that never got a sampling configuration.
    auto unconfigured = std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    const DigitalDataCollection2::Reader reader = unconfigured->GetReader();
    // The request itself is drawable, so the missing configuration is what empties the answer.
    auto render = Render(View(0, 30, 10), reader);
    EXPECT_EQ(render->mId, 42u);
    EXPECT_TRUE(render->mDigitalPrimitives.empty());
}

TEST_F(RenderDigitalTest, ColumnsOutsideTheDataAreLeftOut) {
    Push({100, 300}, kLow);
    // 20 columns before the data, 10 low, then high up to sample 399, then
    // columns after the data.
    auto render = RenderView(View(-200, 100, 10));
    // The primitives add up to 40 columns for samples 0 to 399. The 40 columns behind them get no
    // primitive, so the list can cover less than the requested width.
    EXPECT_EQ(render->mStartingPx, 20);
    EXPECT_EQ(render->mDigitalPrimitives,
              (std::vector<DigitalPrimitive>{P(Kind::Low, 10), P(Kind::Transition, 1),
                                             P(Kind::High, 29)}));
    // The left edge half a column before the data: that column holds sample
    // 0 and is drawn.
    auto half = RenderView(View(-5, 3, 10));
    // Column 0 spans samples -5 to 4. A column is skipped on the left when its end lies at or
    // before the first sample, which is not so here.
    EXPECT_EQ(half->mStartingPx, 0);
    EXPECT_EQ(half->mDigitalPrimitives, (std::vector<DigitalPrimitive>{P(Kind::Low, 3)}));
}

TEST_F(RenderDigitalTest, ColumnsSharingOneSampleKeepItsLevel) {
    Push({3, 2, 5}, kLow);
    // Four columns per sample: samples 2 (low), 3 and 4 (high), 5 (low).
    auto render = RenderView(View(2, 16, 0.25));
    // Of the four columns on sample 3 only the first has a low column to its left. It becomes the
    // Transition, and the other three join the four of sample 4 to make seven.
    EXPECT_EQ(render->mDigitalPrimitives,
              (std::vector<DigitalPrimitive>{P(Kind::Low, 4), P(Kind::Transition, 1),
                                             P(Kind::High, 7), P(Kind::Transition, 1),
                                             P(Kind::Low, 3)}));
    // Two edges in one column.
    auto coarse = RenderView(View(0, 1, 10));
    // The edges at 3 and 5 bring the level back to low, so a comparison of the column's first and
    // last sample would miss them.
    EXPECT_EQ(coarse->mDigitalPrimitives, (std::vector<DigitalPrimitive>{P(Kind::Transition, 1)}));
}

TEST_F(RenderDigitalTest, NeighbourTransitionTimes) {
    Push({100, 100, 100, 100}, kLow);  // edges at 100, 200, 300
    struct Case {
        const char* mName;
        double mLeftSample;
        uint64_t mWidthPx;
        std::optional<double> mPrevious;
        std::optional<double> mNext;
    };
    // The previous time is the last edge before the view's first sample, the next time the first
    // edge after its last one. Five columns from 150 end at sample 199, so 200 is next; a sixth
    // ends at 209 and moves it to 300. An edge on the first sample, 200, is not its own
    // predecessor. A view outside the data gets no times, although edges follow to its right.
    const Case cases[] = {
        {"view inside the first run", 10, 5, std::nullopt, 100},
        {"view starting in the second run", 150, 5, 100, 200},
        {"view reaching into the third run", 150, 6, 100, 300},
        {"view starting on an edge", 200, 5, 100, 300},
        {"view ending in the last run", 250, 10, 200, std::nullopt},
        {"view before the data", -100, 5, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto render = RenderView(View(c.mLeftSample, c.mWidthPx, 10));
        // ASSERT and not EXPECT, because the dereference below needs the value to be there.
        ASSERT_EQ(render->mPreviousTransitionTime.has_value(), c.mPrevious.has_value());
        if (c.mPrevious.has_value()) {
            EXPECT_EQ(*render->mPreviousTransitionTime, TimeOfSample(*c.mPrevious));
        }
        ASSERT_EQ(render->mNextTransitionTime.has_value(), c.mNext.has_value());
        if (c.mNext.has_value()) {
            EXPECT_EQ(*render->mNextTransitionTime, TimeOfSample(*c.mNext));
        }
    }
    RenderRequestData withoutTimes = View(150, 5, 10);
    // With the search on, this view yields 100 and 200, as in the table above.
    withoutTimes.mFindNeighbourTransitions = false;
    auto render = RenderView(withoutTimes);
    EXPECT_FALSE(render->mPreviousTransitionTime.has_value());
    EXPECT_FALSE(render->mNextTransitionTime.has_value());
}

TEST_F(RenderDigitalTest, MissingAndGapDataColumns) {
    Push({50}, kLow);       // 0..49 low
    Push({20}, kHigh, 1);   // 50..69 missing data
    Push({30}, kHigh);      // 70..99 high
    Push({20}, kLow, 2);    // 100..119 gap data
    Push({25, 15}, kHigh);  // 120..144 high, 145..159 low
    Push({20}, kLow, 1);    // 160..179 missing data
    Push({40}, kHigh);      // 180..219 high

    // Columns aligned with the chunks: flag columns hold one run each, and a
    // column of ordinary data after a flag column is drawn by its level.
    auto aligned = RenderView(View(0, 22, 10));
    // The level of a flagged chunk is not drawn: samples 50 to 69 are high but come out as
    // MissingData. Column 14 covers 140 to 149 with the edge at 145 inside, so it is a Transition
    // of its own.
    EXPECT_EQ(aligned->mDigitalPrimitives,
              (std::vector<DigitalPrimitive>{
                  P(Kind::Low, 5), P(Kind::MissingData, 2), P(Kind::High, 3), P(Kind::GapData, 2),
                  P(Kind::High, 2), P(Kind::Transition, 1), P(Kind::Low, 1),
                  P(Kind::MissingData, 2), P(Kind::High, 4)}));
    // Two flag-1 chunks, both before the chunk of the last sample.
    EXPECT_EQ(aligned->mMissingDataCountAcrossAllData, 2u);

    // Shifted by half a column: columns that reach from or into missing data
    // are MissingDataTransition; a column whose last sample lies in the run
    // after its first is GapData. The low column after high ones becomes the
    // Transition column.
    auto shifted = RenderView(View(5, 21, 10));
    // Column 4 covers 45 to 54 and enters the missing data at 50; column 6 covers 65 to 74 and
    // leaves it at 70. The three GapData columns cover 95 to 124, and the outer two each end in
    // the run directly after the one they start in. Column 14 starts exactly on the edge at 145,
    // so it turns into the Transition only through its high neighbour.
    EXPECT_EQ(shifted->mDigitalPrimitives,
              (std::vector<DigitalPrimitive>{
                  P(Kind::Low, 4), P(Kind::MissingDataTransition, 1), P(Kind::MissingData, 1),
                  P(Kind::MissingDataTransition, 1), P(Kind::High, 2), P(Kind::GapData, 3),
                  P(Kind::High, 2), P(Kind::Transition, 1), P(Kind::MissingDataTransition, 1),
                  P(Kind::MissingData, 1), P(Kind::MissingDataTransition, 1), P(Kind::High, 3)}));
}

TEST_F(RenderDigitalTest, GapDataColumnReachingPastTheGapIsGapDataTransition) {
    Push({5}, kLow);         // 0..4 low
    Push({10}, kHigh, 2);    // 5..14 gap data
    Push({20, 10}, kLow);    // 15..34 low, 35..44 high
    // Samples 0 to 29 start in the low run and end two runs further on, past the gap. With 15
    // samples the column ends at 14, inside the run directly after its first, and counts as
    // GapData.
    EXPECT_EQ(RenderView(View(0, 1, 30))->mDigitalPrimitives,
              (std::vector<DigitalPrimitive>{P(Kind::GapDataTransition, 1)}));
    EXPECT_EQ(RenderView(View(0, 1, 15))->mDigitalPrimitives,
              (std::vector<DigitalPrimitive>{P(Kind::GapData, 1)}));
    // Chunks with flag 2 do not enter the count, even with all 45 samples in view.
    EXPECT_EQ(RenderView(View(0, 1, 45))->mMissingDataCountAcrossAllData, 0u);
}

// Runs of one level that meet at a chunk boundary are no level change: no
// Transition column there and no transition time.
TEST_F(RenderDigitalTest, ChunkBoundaryWithoutLevelChangeIsNoTransition) {
    Push({50}, kLow);                                                         // 0..49
    mCollection->GetWriter().PushBack(MakeRawDigitalData({30}, kLow, 50, TestConfiguration()));   // 50..79
    mCollection->GetWriter().PushBack(MakeRawDigitalData({20}, kHigh, 80, TestConfiguration()));  // 80..99

    auto render = RenderView(View(5, 9, 10));
    // Column 4 covers 45 to 54 across the boundary and stays Low. Column 7 covers 75 to 84 and
    // holds the real edge at 80.
    EXPECT_EQ(render->mDigitalPrimitives,
              (std::vector<DigitalPrimitive>{P(Kind::Low, 7), P(Kind::Transition, 1),
                                             P(Kind::High, 1)}));

    auto inside = RenderView(View(60, 2, 10));
    // The chunk starting at 50 lies left of this view but brings no new level, so it must not show
    // up as a previous transition.
    EXPECT_FALSE(inside->mPreviousTransitionTime.has_value());
    ASSERT_TRUE(inside->mNextTransitionTime.has_value());
    EXPECT_EQ(*inside->mNextTransitionTime, TimeOfSample(80));

    // From samples 20 to 39 the search has to carry on past the boundary at 50.
    auto before = RenderView(View(20, 2, 10));
    ASSERT_TRUE(before->mNextTransitionTime.has_value());
    EXPECT_EQ(*before->mNextTransitionTime, TimeOfSample(80));

    // The left neighbour spans the boundary at one level: no Transition.
    auto atBoundary = RenderView(View(55, 2, 10));
    EXPECT_EQ(atBoundary->mDigitalPrimitives, (std::vector<DigitalPrimitive>{P(Kind::Low, 2)}));
}

TEST_F(RenderDigitalTest, SingleRunHasNoMissingDataOrTransitions) {
    Push({500}, kHigh);
    auto render = RenderView(View(100, 10, 10));
    EXPECT_EQ(render->mDigitalPrimitives, (std::vector<DigitalPrimitive>{P(Kind::High, 10)}));
    EXPECT_EQ(render->mMissingDataCountAcrossAllData, 0u);
    // The start and the end of the data are no transitions, although the run begins and ends
    // there.
    EXPECT_FALSE(render->mPreviousTransitionTime.has_value());
    EXPECT_FALSE(render->mNextTransitionTime.has_value());
}

// ---- Differential test against a per-sample classification ---------------

// What each sample of a random channel is, as it was written.
struct Truth {
    // Indexed by sample number over all samples written. Trimmed samples keep their entries, so
    // readers of these vectors must first clamp to mDataBegin and mDataEnd.
    std::vector<int> mLevel;
    // 0 for ordinary data, 1 for missing data, 2 for gap data.
    std::vector<int> mGapKind;
    // The number of kind 1 chunks written before the chunk that holds the sample, without that
    // chunk itself. If two samples differ here, the earlier one lies in such a chunk or one lies
    // between them.
    std::vector<int64_t> mKind1Before;
    std::vector<int64_t> mKind2Before;
    // The samples the reader covers after the trims.
    int64_t mDataBegin = 0;
    // One past the last covered sample.
    int64_t mDataEnd = 0;
    // From the reader's edges: the run of each sample it covers, and each
    // run's extent.
    std::vector<size_t> mRun;
    std::vector<Testing::Edge> mEdges;
    // The last sample at or before s where the level changes (-1 when none),
    // and the first one after s (-1 when none).
    std::vector<int64_t> mChangeAtOrBefore;
    std::vector<int64_t> mChangeAfter;
};

// Random ordinary pushes, gap chunks of both kinds and raw chunks (whose first
// run may continue the level before it); with `trim`, the front and the back
// are trimmed at random samples afterwards.
Truth FillRandom(DigitalDataCollection2& collection, std::mt19937_64& random, int64_t minimum,
                 bool trim) {
    Truth truth;
    std::uniform_int_distribution<int> segmentKind(0, 99);
    std::uniform_int_distribution<int64_t> runLength(1, 200);
    std::uniform_int_distribution<int> runCount(1, 20);
    std::uniform_int_distribution<int> coin(0, 1);
    int64_t kind1 = 0;
    int64_t kind2 = 0;
    while (static_cast<int64_t>(truth.mLevel.size()) < minimum) {
        const int segment = segmentKind(random);
        // Of 100 equally likely values 8 give missing data, 8 gap data, 14 a raw chunk and 70 an
        // ordinary push. The ranges do not overlap, so a raw chunk has gapKind 0.
        const uint8_t gapKind = segment < 8 ? 1 : segment < 16 ? 2 : 0;
        const bool raw = segment >= 86;
        std::vector<int64_t> runs(static_cast<size_t>(gapKind != 0 ? coin(random) + 1 : runCount(random)));
        for (int64_t& run : runs) {
            // One run in four is stretched twentyfold, to at most 4000 samples, which mixes long
            // quiet stretches with runs of a few samples.
            run = runLength(random) * (coin(random) != 0 && coin(random) != 0 ? 20 : 1);
        }
        const BitState initial = coin(random) != 0 ? kHigh : kLow;
        // Truth holds one entry per sample written, so its size is the number of the next sample.
        // A raw chunk needs that number to join the data without a hole.
        const auto begin = static_cast<int64_t>(truth.mLevel.size());
        if (raw) {
            collection.GetWriter().PushBack(MakeRawDigitalData(runs, initial, begin, TestConfiguration()));
        } else {
            collection.GetWriter().PushBack(MakeDigitalData(runs, initial, gapKind));
        }
        // The level starts from the chunk's own `initial`, not from where the last chunk ended.
        // Where both agree, the boundary leaves no level change in the record.
        int level = initial == kHigh ? 1 : 0;
        for (int64_t run : runs) {
            for (int64_t i = 0; i < run; ++i) {
                truth.mLevel.push_back(level);
                truth.mGapKind.push_back(gapKind);
                truth.mKind1Before.push_back(kind1);
                truth.mKind2Before.push_back(kind2);
            }
            level = 1 - level;
        }
        // Raised after the chunk's samples are recorded, so that they do not count their own
        // chunk.
        kind1 += gapKind == 1 ? 1 : 0;
        kind2 += gapKind == 2 ? 1 : 0;
    }
    const auto count = static_cast<int64_t>(truth.mLevel.size());
    if (trim) {
        // Each cut takes at least one sample and at most a third, so the two together leave at
        // least a third of the channel.
        std::uniform_int_distribution<int64_t> cut(1, count / 3);
        collection.ReleaseBeforeThisSampleNumber(cut(random));
        collection.ReleaseAtAndAfterThisSampleNumber(count - cut(random));
    }
    // Taken after the trims, so the interval and the edges describe the data that Render gets to
    // see.
    const DigitalDataCollection2::Reader reader = collection.GetReader();
    truth.mDataBegin = reader.GetSampleInterval().mBegin;
    truth.mDataEnd = reader.GetSampleInterval().mEnd;
    truth.mEdges = Testing::Edges(reader);
    // Samples the reader does not cover keep run 0, which means nothing for them.
    truth.mRun.assign(static_cast<size_t>(count), 0);
    for (size_t run = 0; run < truth.mEdges.size(); ++run) {
        const int64_t end =
            std::min(truth.mEdges[run].mSample + truth.mEdges[run].mLength, truth.mDataEnd);
        for (int64_t sample = truth.mEdges[run].mSample; sample < end; ++sample) {
            truth.mRun[static_cast<size_t>(sample)] = run;
        }
    }
    truth.mChangeAtOrBefore.assign(static_cast<size_t>(count), -1);
    truth.mChangeAfter.assign(static_cast<size_t>(count), -1);
    // Sample 0 has no predecessor and stays at -1. With low at 0 to 2, high at 3 and 4 and low
    // from 5 on, entry 4 is 3 and entry 5 is 5.
    for (int64_t s = 1; s < count; ++s) {
        truth.mChangeAtOrBefore[s] = truth.mLevel[s] != truth.mLevel[s - 1] ? s : truth.mChangeAtOrBefore[s - 1];
    }
    // Runs backwards because each entry builds on the one to its right. In the same example entry
    // 2 is 3 and entry 3 is 5.
    for (int64_t s = count - 2; s >= 0; --s) {
        truth.mChangeAfter[s] = truth.mLevel[s + 1] != truth.mLevel[s] ? s + 1 : truth.mChangeAfter[s + 1];
    }
    return truth;
}

// Classifies one column by itself; missing data wins over gap data, and both win over the level.
// The range from s0 up to but not including s1 must be non-empty and lie inside the data, while
// lastSample is the column's own last sample and may lie beyond it.
Kind ExpectedColumn(const Truth& truth, int64_t s0, int64_t s1, int64_t lastSample) {
    const bool sameRun = truth.mRun[s0] == truth.mRun[s1 - 1];
    // The counts catch a missing data chunk that lies wholly inside the column and touches neither
    // end sample.
    if (truth.mGapKind[s0] == 1 || truth.mGapKind[s1 - 1] == 1 ||
        truth.mKind1Before[s0] != truth.mKind1Before[s1 - 1]) {
        return sameRun ? Kind::MissingData : Kind::MissingDataTransition;
    }
    if (truth.mGapKind[s0] == 2 || truth.mGapKind[s1 - 1] == 2 ||
        truth.mKind2Before[s0] != truth.mKind2Before[s1 - 1]) {
        if (sameRun) {
            return Kind::GapData;
        }
        // The unclamped last sample decides here. For runs 0 to 4, 5 to 14 and 15 to 34, a column
        // ending at 14 is GapData and one ending at 29 is GapDataTransition.
        const size_t next = truth.mRun[s0] + 1;
        const bool inNext = next < truth.mEdges.size() && truth.mEdges[next].mSample <= lastSample &&
                            lastSample < truth.mEdges[next].mSample + truth.mEdges[next].mLength;
        return inNext ? Kind::GapData : Kind::GapDataTransition;
    }
    // Strictly greater, because a change at s0 falls between this column and the one before, which
    // ExpectedRender handles. Looking for the last change also finds pairs of edges that restore
    // the level.
    if (truth.mChangeAtOrBefore[s1 - 1] > s0) {
        return Kind::Transition;
    }
    return truth.mLevel[s0] == 1 ? Kind::High : Kind::Low;
}

// Classifies by level alone, so a left neighbour in missing or gap data still counts as Low, High
// or Transition. An empty range, as when the neighbour lies outside the data, gives no kind.
std::optional<Kind> ExpectedLevelKind(const Truth& truth, int64_t s0, int64_t s1) {
    if (s0 >= s1) {
        return std::nullopt;
    }
    if (truth.mChangeAtOrBefore[s1 - 1] > s0) {
        return Kind::Transition;
    }
    return truth.mLevel[s0] == 1 ? Kind::High : Kind::Low;
}

// Holds one kind per drawn column, not merged runs, so a mismatch points at a column.
struct Expected {
    int32_t mStartingPx = 0;
    std::vector<Kind> mColumns;
    std::optional<GraphTime> mPrevious;
    std::optional<GraphTime> mNext;
};

// The request needs at least one column, since the first and last ranges are read below. The
// ranges come from SampleRangesForPixels, so this checks the classification and not the pixel
// geometry.
Expected ExpectedRender(const Truth& truth, const RenderRequestData& request) {
    const SamplingConfiguration sampling = TestConfiguration();
    const int64_t dataBegin = truth.mDataBegin;
    const int64_t dataEnd = truth.mDataEnd;
    const PixelSampleRanges ranges =
        SampleRangesForPixels(request.mLeftEdgeTime, request.mWidthPx, sampling, request.mSecondsPerPx);
    Expected expected;
    for (const SampleInterval& range : ranges) {
        if (range.mEnd <= dataBegin) {
            ++expected.mStartingPx;
            continue;
        }
        if (range.mBegin >= dataEnd) {
            // The columns run from left to right, so those that follow start beyond the data as
            // well.
            break;
        }
        expected.mColumns.push_back(ExpectedColumn(truth, std::max(range.mBegin, dataBegin),
                                                   std::min(range.mEnd, dataEnd), range.mEnd - 1));
    }
    // The range of the one column left of the view, found by moving the left edge back by a pixel.
    const SampleInterval left = SampleRangesForPixels(request.mLeftEdgeTime - request.mSecondsPerPx, 1,
                                                      sampling, request.mSecondsPerPx)[0];
    const std::optional<Kind> neighbour =
        ExpectedLevelKind(truth, std::max(left.mBegin, dataBegin), std::min(left.mEnd, dataEnd));
    // Marks go into a copy so that comparisons see the unmarked kinds. Low, High, Low becomes Low,
    // Transition, Transition; marking in place would hide the second change.
    std::vector<Kind> marked = expected.mColumns;
    for (size_t p = 0; p < marked.size(); ++p) {
        const Kind current = expected.mColumns[p];
        if (p == 0) {
            // Wider than the rule for later columns: a plain level on the left also turns a first
            // column of missing or gap data into a Transition. Later columns change just between
            // Low and High.
            if (neighbour.has_value() && *neighbour != current && *neighbour != Kind::Transition &&
                current != Kind::Transition) {
                marked[p] = Kind::Transition;
            }
        } else {
            const Kind before = expected.mColumns[p - 1];
            if ((before == Kind::Low && current == Kind::High) ||
                (before == Kind::High && current == Kind::Low)) {
                marked[p] = Kind::Transition;
            }
        }
    }
    expected.mColumns = marked;

    const int64_t previous = ranges.front().mBegin - 1;
    // A change exactly at dataBegin is left out: the sample before it is not in the data, so the
    // reader has nothing to compare with.
    if (previous >= dataBegin && previous < dataEnd && truth.mChangeAtOrBefore[previous] > dataBegin) {
        expected.mPrevious = TimeOfSample(static_cast<double>(truth.mChangeAtOrBefore[previous]));
    }
    const int64_t last = ranges.back().mEnd - 1;
    // The check for a positive value drops the -1 of no change, and the one against dataEnd drops
    // changes that were trimmed away.
    if (last >= dataBegin && last < dataEnd && truth.mChangeAfter[last] > 0 &&
        truth.mChangeAfter[last] < dataEnd) {
        expected.mNext = TimeOfSample(static_cast<double>(truth.mChangeAfter[last]));
    }
    return expected;
}

// Turns merged runs back into one kind per column and checks the merging on the way: counts are
// positive and neighbours differ in kind.
std::vector<Kind> Expand(const std::vector<DigitalPrimitive>& primitives) {
    std::vector<Kind> columns;
    for (size_t i = 0; i < primitives.size(); ++i) {
        EXPECT_GT(primitives[i].mPixelCount, 0);
        if (i > 0) {
            EXPECT_NE(primitives[i].mKind, primitives[i - 1].mKind) << "unmerged neighbours at " << i;
        }
        // Without the lower bound of 0 a negative count would convert to a huge size_t and exhaust
        // memory instead of failing the test.
        columns.insert(columns.end(), static_cast<size_t>(std::max(primitives[i].mPixelCount, 0)),
                       static_cast<Kind>(primitives[i].mKind));
    }
    return columns;
}

TEST(RenderDigitalDifferentialTest, PrimitivesMatchPerColumnClassification) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        std::mt19937_64 random(seed);
        auto collection = MakeCollection(1 << 16);
        // Seeds 6, 7 and 8 run on trimmed data.
        const bool trim = seed > 5;
        const Truth truth =
            FillRandom(*collection, random, 20'000 + static_cast<int64_t>(seed) * 7'000, trim);
        if (trim) {
            ASSERT_GT(truth.mDataBegin, 0);
            ASSERT_LT(truth.mDataEnd, static_cast<int64_t>(truth.mLevel.size()));
        }
        const auto dataBegin = static_cast<double>(truth.mDataBegin);
        const auto dataEnd = static_cast<double>(truth.mDataEnd);
        const DigitalDataCollection2::Reader reader = collection->GetReader();
        const auto firstSample = static_cast<size_t>(truth.mDataBegin);
        const auto lastSample = static_cast<size_t>(truth.mDataEnd - 1);
        // Counts the kind 1 chunks from that of the first sample up to, but not including, that of
        // the last. It is taken once because it does not depend on the view.
        const int64_t missing =
            truth.mRun[lastSample] != truth.mRun[firstSample]
                ? truth.mKind1Before[lastSample] - truth.mKind1Before[firstSample]
                : 0;
        for (int view = 0; view < 150; ++view) {
            // Spreads the zoom evenly over its orders of magnitude; a plain uniform draw would
            // hardly reach the range where columns share a sample.
            const double samplesPerPx = 0.05 * std::pow(2e6, unit(random));  // 0.05 to 1e5
            const auto widthPx = static_cast<uint64_t>(1 + unit(random) * 2000);
            const double span = samplesPerPx * static_cast<double>(widthPx);
            // Fractional left edges from well before the data to past its end.
            double left = dataBegin - 1.2 * span + unit(random) * (dataEnd - dataBegin + 1.3 * span);
            // Every seventh view starts exactly on a sample.
            if (view % 7 == 0) {
                left = std::floor(left);
            }
            SCOPED_TRACE(testing::Message() << "seed " << seed << " view " << view << ": left " << left
                                            << ", " << samplesPerPx << " samples/px, " << widthPx << " px");
            const RenderRequestData request = View(left, widthPx, samplesPerPx);
            const auto render = Render(request, reader);
            const Expected expected = ExpectedRender(truth, request);
            EXPECT_EQ(render->mStartingPx, expected.mStartingPx);
            EXPECT_EQ(Expand(render->mDigitalPrimitives), expected.mColumns);
            EXPECT_EQ(render->mPreviousTransitionTime, expected.mPrevious);
            EXPECT_EQ(render->mNextTransitionTime, expected.mNext);
            EXPECT_EQ(render->mMissingDataCountAcrossAllData, static_cast<uint64_t>(missing));
            // Stops at the first failing view, since each comparison can print thousands of
            // columns.
            if (testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

} // namespace
} // namespace Varnel::Graph
