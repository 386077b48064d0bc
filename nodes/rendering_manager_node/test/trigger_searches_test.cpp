/*
 * Tests the searches that step between triggers, pick the trigger or waveform nearest to a time,
 * and decide which navigation steps are possible. The tests fill a CaptureStore, take a
 * TriggerRange or a WaveformContext or both from its contents, and compare the results with
 * expected ids or times, mostly row by row from a table. An optional maximum trigger id cuts the
 * range and the context, and the table tests that use both take them with the same cut. Stepping
 * depends on the order and usability of triggers, multi-stepping on where waveforms begin and end,
 * and the implicit trigger on both waveforms and trigger times.
 */
#include "rendering_manager_node/trigger_searches.h"

#include "capture_store.h"

#include "test_support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Varnel::Graph {
namespace {

using Testing::CaptureStore;
using Testing::IdAt;
using Testing::Seconds;

// Of the waveform states used in these tests, only the failed request makes a trigger unusable. A
// trigger whose waveform was not enabled, or whose data is unavailable, still counts as a place to
// stop.
constexpr Waveform_UnableToRequest kUnable{};
constexpr Waveform_NotEnabled kNoWaveform{};

// Ids 1-5 at 1-5 s; 1, 3 and 5 cannot be used.
class SingleStepTest : public ::testing::Test {
protected:
    // No ids are passed, so the store numbers the triggers 1 to 5 in the order of these calls. The
    // tables below refer to those numbers, so adding or moving a call changes their meaning.
    SingleStepTest()
    {
        mStore.AddTrigger(1.0, kUnable);
        mStore.AddTrigger(2.0, kNoWaveform);
        mStore.AddTrigger(3.0, kUnable);
        mStore.AddTrigger(4.0, Waveform_DataUnavailable{});
        mStore.AddTrigger(5.0, kUnable);
    }

    CaptureStore mStore;
};

TEST_F(SingleStepTest, StepsPassOverUnusableTriggersAndStopAtTheCut)
{
    enum class Step { First, Last, Next, Previous };
    struct Case {
        const char* mName;
        std::optional<uint64_t> mMaxId;
        Step mStep;
        uint64_t mFromId;  // the position of this id in the whole reader
        std::optional<uint64_t> mExpected;
    };
    // With the cut at 3 the range holds ids 1 to 3. Next from 2 then meets the unusable 3 and the
    // end, so the usable 4 is not reached. A start outside the range gives nothing in either
    // direction: previous from the hidden 4 does not fall back to 2, although 2 is usable and
    // inside the range.
    const Case cases[] = {
        {"next passes over an unusable one", {}, Step::Next, 2, 4},
        {"previous passes over an unusable one", {}, Step::Previous, 4, 2},
        {"first passes over a leading unusable one", {}, Step::First, 0, 2},
        {"last passes over a trailing unusable one", {}, Step::Last, 0, 4},
        {"nothing after the last usable", {}, Step::Next, 4, {}},
        {"nothing before the first usable", {}, Step::Previous, 2, {}},
        {"previous from the first trigger", {}, Step::Previous, 1, {}},
        {"next from an unusable one", {}, Step::Next, 3, 4},
        {"next from an id not stored", {}, Step::Next, 9, {}},
        {"previous from an id not stored", {}, Step::Previous, 9, {}},
        {"cut after an unusable one: no next", 3, Step::Next, 2, {}},
        {"cut after an unusable one: last", 3, Step::Last, 0, 2},
        {"cut: previous from a hidden trigger", 3, Step::Previous, 4, {}},
        {"cut: next from a hidden trigger", 3, Step::Next, 4, {}},
        {"cut below every id: no first", 0, Step::First, 0, {}},
        {"cut below every id: no last", 0, Step::Last, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const TriggerRange range = mStore.Range(c.mMaxId);
        // Looked up in the whole reader and not in the range, so that a case can start from a
        // trigger the cut hides. The First and Last steps take no start, which is why their rows
        // give 0.
        const TriggerPosition from = range.mReader->FindById(c.mFromId);
        std::optional<TriggerPosition> found;
        switch (c.mStep) {
        case Step::First: found = FindFirstTrigger(range); break;
        case Step::Last: found = FindLastTrigger(range); break;
        case Step::Next: found = FindNextTrigger(range, from); break;
        case Step::Previous: found = FindPreviousTrigger(range, from); break;
        }
        EXPECT_EQ(IdAt(found), c.mExpected);
    }
}

TEST_F(SingleStepTest, AMaxTriggerCutsTheRangeAfterItsId)
{
    struct Case {
        std::optional<uint64_t> mMaxId;
        int64_t mSize;
    };
    // The cut includes its own id: a maximum of 3 keeps ids 1 to 3. A maximum of 9 lies above
    // every stored id and keeps all five, and 0 lies below them and keeps none.
    for (const Case& c : {Case{{}, 5}, Case{3, 3}, Case{5, 5}, Case{9, 5}, Case{0, 0}}) {
        // The 99 is just the label of the case without a cut.
        SCOPED_TRACE(c.mMaxId.value_or(99));
        const TriggerRange range = mStore.Range(c.mMaxId);
        // The cut moves the end alone; even an empty range begins where the reader begins.
        EXPECT_EQ(range.mBegin, range.mReader->Begin());
        EXPECT_EQ(range.mEnd - range.mBegin, c.mSize);
    }
}

// Trigger ids 3, 5, 8 and a max trigger 6: the range ends before 8.
TEST(TriggerRangeTest, MaxTriggerBetweenStoredIdsHidesTheLaterOnes)
{
    CaptureStore store;
    // The last argument sets the id, which allows gaps between the ids.
    store.AddTrigger(1.0, kNoWaveform, true, 3);
    store.AddTrigger(2.0, kNoWaveform, true, 5);
    store.AddTrigger(3.0, kNoWaveform, true, 8);
    const TriggerRange range = store.Range(6);
    // Id 6 is not stored, so the end falls on the first id above it. The maximum need not name an
    // existing trigger.
    EXPECT_EQ(range.mEnd, range.mReader->FindById(8));
    EXPECT_FALSE(FindNextTrigger(range, range.mReader->FindById(5)));
    const TriggerRange whole = store.Range();
    EXPECT_EQ(IdAt(FindNextTrigger(whole, whole.mReader->FindById(5))), 8u);
    // A maximum below the lowest id, 3, gives a valid empty range whose two ends are equal.
    const TriggerRange below = store.Range(2);
    EXPECT_EQ(below.mEnd, below.mBegin);
}

TEST(WaveformContextTest, ChannelsWithoutAStoreAreLeftOutAndChunksAreCutAtTheMaxTrigger)
{
    CaptureStore store(2);
    // The arguments are channel, waveform id, trigger id, chunk intervals and trigger time. Each
    // interval becomes one chunk, so the first channel holds 1 + 2 + 1 = 4 chunks and the second
    // none.
    store.AddWaveform(0, 1, 1, {{0.0, 1.0}}, 0.5);
    store.AddWaveform(0, 2, 2, {{2.0, 3.0}, {3.0, 4.0}}, 2.5);
    store.AddWaveform(0, 3, 3, {{5.0, 6.0}}, 5.5);
    // Null entries are dropped and the others keep their order, so an index into the context is
    // not an index into this list: entry 3 here becomes entry 1 there. A store that exists but has
    // no chunks keeps its entry, with an empty range.
    std::vector<std::shared_ptr<WaveformDataCollection>> stores{nullptr, store.mChannels[0], nullptr,
                                                                store.mChannels[1]};
    const WaveformContext whole = GetWaveformContext(stores, std::nullopt);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[0].mEnd - whole[0].mBegin, 4);
    EXPECT_EQ(whole[1].mEnd - whole[1].mBegin, 0);
    // Waveform 3 belongs to trigger 3, beyond the maximum of 2, so its chunk goes. Both chunks of
    // waveform 2 stay, which leaves 1 + 2 = 3.
    const WaveformContext cut = GetWaveformContext(stores, MaxTriggerInfo{2, std::nullopt, true});
    EXPECT_EQ(cut[0].mEnd - cut[0].mBegin, 3);
    EXPECT_TRUE(GetWaveformContext({}, std::nullopt).empty());
}

// Trigger 1 at 10.5 s with a waveform from 9 s to 11 s, trigger 2 (unusable)
// at 11.5 s, trigger 3 at 12.5 s with a waveform from 12 s to 13 s, trigger 4
// at 14 s without a waveform, trigger 5 at 19 s with a waveform from 18.5 s to
// 21 s on the second channel only.
class MultiStepTest : public ::testing::Test {
protected:
    MultiStepTest() : mStore(2)
    {
        mStore.AddTrigger(10.5, Waveform_DataAvailable{1});
        mStore.AddTrigger(11.5, kUnable);
        mStore.AddTrigger(12.5, Waveform_DataAvailable{3});
        mStore.AddTrigger(14.0, kNoWaveform);
        mStore.AddTrigger(19.0, Waveform_DataAvailable{5});
        // The first waveform is split into two touching chunks. Its begin, 9 s, comes from one
        // chunk and its end, 11 s, from the other, so a search that looked at a single chunk would
        // give a wrong edge.
        mStore.AddWaveform(0, 1, 1, {{9.0, 10.0}, {10.0, 11.0}}, 10.5);
        mStore.AddWaveform(0, 3, 3, {{12.0, 13.0}}, 12.5);
        mStore.AddWaveform(1, 5, 5, {{18.5, 21.0}}, 19.0);
    }

    CaptureStore mStore;
};

TEST_F(MultiStepTest, NextAndPreviousLandOnTheFirstWaveformWhollyOutsideTheView)
{
    struct Case {
        const char* mName;
        bool mNext;
        double mTime;
        std::optional<uint64_t> mMaxId;
        std::optional<double> mExpected;
    };
    // Next needs a begin strictly after the time. From 13 s, waveform 3 begins too early at 12 s,
    // and trigger 4 has no waveform, so its own time, 14 s, is the result; from 14 s it no longer
    // qualifies and 18.5 s follows. Previous goes by the waveform's end and accepts equality: from
    // 21 s it finds waveform 5, which ends at 21 s, but from 20 s it goes back to trigger 4 at 14
    // s.
    const Case cases[] = {
        {"next at 10 s: the waveform at 9 s is passed over", true, 10.0, {}, 12.0},
        {"next at 13 s: a trigger without a waveform counts with its time", true, 13.0, {}, 14.0},
        {"next at 14 s: the waveform on the second channel", true, 14.0, {}, 18.5},
        {"next at 19 s: nothing later", true, 19.0, {}, {}},
        {"next at 14 s, cut at 4: nothing", true, 14.0, 4, {}},
        {"previous at 20 s: the waveform ending after 20 s is passed over", false, 20.0, {}, 14.0},
        {"previous at 21 s", false, 21.0, {}, 21.0},
        {"previous at 13.5 s", false, 13.5, {}, 13.0},
        {"previous at 12.9 s: the waveform at 12 s does not end before", false, 12.9, {}, 11.0},
        {"previous at 10.5 s: the first trigger is not before", false, 10.5, {}, {}},
        {"previous at 30 s, cut at 0: empty range", false, 30.0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const TriggerRange range = mStore.Range(c.mMaxId);
        const WaveformContext context = mStore.Context(c.mMaxId);
        const auto found = c.mNext ? FindNextMultiStepTime(context, range, Seconds(c.mTime))
                                   : FindPreviousMultiStepTime(context, range, Seconds(c.mTime));
        // Checked first and fatally, so that a set result below guarantees a set expected value to
        // dereference.
        ASSERT_EQ(found.has_value(), c.mExpected.has_value());
        if (found) {
            EXPECT_EQ(*found, Seconds(*c.mExpected));
        }
    }
}

// The view [0 s, 10 s] steps to 12 s and [20 s, 30 s] back to 15 s.
TEST(MultiStepEdgeTest, StepsFromTheEdgesOfATenSecondView)
{
    CaptureStore store(1);
    store.AddTrigger(5.0, Waveform_DataAvailable{1});
    store.AddTrigger(12.5, Waveform_DataAvailable{2});
    store.AddTrigger(13.0, Waveform_DataAvailable{3});
    store.AddWaveform(0, 1, 1, {{4.0, 6.0}}, 5.0);
    store.AddWaveform(0, 2, 2, {{12.0, 12.8}}, 12.5);
    store.AddWaveform(0, 3, 3, {{12.8, 15.0}}, 13.0);
    const TriggerRange range = store.Range();
    const WaveformContext context = store.Context();
    // A next step searches from the right edge of the view, here the left edge plus its width of
    // 10 s, and returns the begin of a waveform. A previous step searches from the left edge and
    // returns an end. Waveform 3 starts at 12.8 s, but it is its end, 15 s, that is expected from
    // 20 s.
    EXPECT_EQ(FindNextMultiStepTime(context, range, Seconds(0.0) + 10.0), Seconds(12.0));
    EXPECT_EQ(FindPreviousMultiStepTime(context, range, Seconds(20.0)), Seconds(15.0));
}

TEST(NearestTriggerTest, FirstUsableAtOrAfterUnlessItIsUnusable)
{
    struct Case {
        const char* mName;
        std::vector<std::pair<double, bool>> mTriggers;  // time, usable
        double mTime;
        std::optional<double> mExpected;  // empty: the range's end
    };
    // The first trigger at or after the time is tried first: at 1.2 s with both usable, 2 s wins
    // although 1 s is nearer. If that trigger is unusable, the neighbours on both sides are
    // compared. At 1.2 s they are 0.2 s and 1.8 s away, so 1 s wins; at exactly 2 s both are 1 s
    // away and the earlier one is taken.
    const Case cases[] = {
        {"the usable trigger at or after wins, even when farther", {{1.0, true}, {2.0, true}}, 1.2, 2.0},
        {"an unusable one there: the nearer neighbour", {{1.0, true}, {2.0, false}, {3.0, true}}, 1.2, 1.0},
        {"an unusable one there: forward when nearer", {{1.0, true}, {2.0, false}, {3.0, true}}, 2.8, 3.0},
        {"equal distances: the earlier", {{1.0, true}, {2.0, false}, {3.0, true}}, 2.0, 1.0},
        {"after the last trigger: the last usable", {{1.0, true}, {2.0, true}, {3.0, false}}, 9.0, 2.0},
        {"before the first, unusable first", {{1.0, false}, {2.0, true}}, 0.0, 2.0},
        {"nothing usable", {{1.0, false}, {2.0, false}}, 1.5, {}},
        {"empty", {}, 1.5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        CaptureStore store;
        for (const auto& [time, usable] : c.mTriggers) {
            // Both branches name TriggerWaveform because the conditional operator needs a common
            // type for the two different states.
            store.AddTrigger(time, usable ? TriggerWaveform{kNoWaveform} : TriggerWaveform{kUnable});
        }
        const TriggerRange range = store.Range();
        const TriggerPosition found = FindNearestTrigger(range, Seconds(c.mTime));
        if (!c.mExpected) {
            // The stepping searches report a failure with an empty optional, but this one returns
            // the range's end, which a caller has to compare against before dereferencing.
            EXPECT_EQ(found, range.mEnd);
        } else {
            ASSERT_NE(found, range.mEnd);
            EXPECT_EQ((*found)->mTime, Seconds(*c.mExpected));
        }
    }
}

TEST(NearestWaveformTest, EqualDistancesGiveTheLaterChunk)
{
    CaptureStore store(1);
    store.AddWaveform(0, 1, 1, {{0.0, 1.0}}, 0.5);
    store.AddWaveform(0, 2, 2, {{3.0, 4.0}}, 3.5);
    const WaveformContext context = store.Context();
    struct Case {
        double mTime;
        double mDistance;
        uint64_t mWaveformId;
        bool mAtOrBefore;
    };
    // Outside a chunk the distance is the gap to its nearer edge. At 2 s both gaps are 1 s and the
    // later chunk wins. Inside a chunk the distance is negative and the smaller value wins: 0.2 s
    // gives 0.2 - 1.0 = -0.8 from the end and 0.0 - 0.2 = -0.2 from the begin, so -0.8 with
    // mAtOrBefore true. At 3.5 s both edges give -0.5, and the tie yields false.
    const Case cases[] = {
        {2.0, 1.0, 2, false}, {1.5, 0.5, 1, true},   {2.5, 0.5, 2, false},
        {0.2, -0.8, 1, true},  {3.5, -0.5, 2, false}, {9.0, 5.0, 2, true},
        {-1.0, 1.0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mTime);
        const auto found = FindNearestWaveform(context[0], Seconds(c.mTime));
        ASSERT_TRUE(found);
        EXPECT_NEAR(found->mDistance, c.mDistance, 1e-9);
        EXPECT_EQ(found->mChunk->mWaveformId, c.mWaveformId);
        EXPECT_EQ(found->mAtOrBefore, c.mAtOrBefore);
    }
    CaptureStore empty(1);
    // A channel without chunks still has an entry in the context, so the index is valid and the
    // search itself returns nothing.
    EXPECT_FALSE(FindNearestWaveform(empty.Context()[0], Seconds(1.0)));
}

TEST(ImplicitTriggerTest, AWaveformAroundTheCentreDecides)
{
    // Trigger 1 at 1 s with a waveform from 0.5 s to 5 s; trigger 2 at 4 s
    // without a waveform; trigger 3 at 8 s whose waveform (6 s to 9 s) is on
    // the second channel only; trigger 4 at 12 s without a waveform; waveform
    // 9 (13 s to 14 s) of a trigger 99 that is not stored.
    CaptureStore store(2);
    store.AddTrigger(1.0, Waveform_DataAvailable{1});
    store.AddTrigger(4.0, kNoWaveform);
    store.AddTrigger(8.0, Waveform_DataAvailable{3});
    store.AddTrigger(12.0, kNoWaveform);
    store.AddWaveform(0, 1, 1, {{0.5, 5.0}}, 1.0);
    // At 13.5 s this waveform contains the time, but its trigger cannot be found in the range. The
    // result is then the nearest trigger, 4 at 12 s, with no chunk.
    store.AddWaveform(0, 9, 99, {{13.0, 14.0}}, 13.5);
    store.AddWaveform(1, 3, 3, {{6.0, 9.0}}, 8.0);
    struct Case {
        const char* mName;
        double mTime;
        std::optional<uint64_t> mMaxId;
        bool mWithChannels;
        std::optional<uint64_t> mTriggerId;
        std::optional<uint64_t> mChunkWaveformId;
    };
    // A waveform around the time beats a nearer trigger: 3.9 s lies in [0.5 s, 5 s], so trigger 1
    // wins although trigger 2 is 0.1 s away. At 5.5 s waveforms 1 and 3 are both 0.5 s away and
    // the later wins. At 11.9 s trigger 4 is 0.1 s away and the nearest waveform 1.1 s, so the
    // trigger wins. With the cut at 2, 6.5 s is 1.5 s from waveform 1 and 2.5 s from trigger 2, so
    // waveform 1 decides.
    const Case cases[] = {
        {"inside a waveform, another trigger nearer", 3.9, {}, true, 1, 1},
        {"no waveform channels: the nearest trigger", 3.9, {}, false, 2, {}},
        {"inside the second channel's waveform", 6.5, {}, true, 3, 3},
        {"equal distances: the later waveform", 5.5, {}, true, 3, 3},
        {"a trigger nearer than every waveform", 11.9, {}, true, 4, {}},
        {"a waveform whose trigger is not stored", 13.5, {}, true, 4, {}},
        {"cut at 2: the second channel's waveform is hidden", 6.5, 2, true, 1, 1},
        {"empty range", 3.0, 0, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const TriggerRange range = store.Range(c.mMaxId);
        // An empty context leaves the trigger times as the sole criterion.
        const WaveformContext context = c.mWithChannels ? store.Context(c.mMaxId) : WaveformContext{};
        const auto found = FindImplicitTrigger(context, range, Seconds(c.mTime));
        ASSERT_EQ(found.has_value(), c.mTriggerId.has_value());
        if (!found) {
            continue;
        }
        EXPECT_EQ((*found->mTrigger)->mId, *c.mTriggerId);
        // A chunk is present when a waveform decided the choice and absent when a trigger's own
        // time did, so its presence is part of the result.
        ASSERT_EQ(found->mChunk.has_value(), c.mChunkWaveformId.has_value());
        if (found->mChunk) {
            EXPECT_EQ((*found->mChunk)->mWaveformId, *c.mChunkWaveformId);
        }
    }
}

TEST(TriggerInfoTest, AWaveformOnTwoChannelsIsTakenFromTheFirstChannelOfTheContext)
{
    CaptureStore store(2);
    store.AddTrigger(1.0, Waveform_DataAvailable{7}, true, 4);
    store.AddTrigger(2.0, kUnable, false, 5);
    // Waveform 7 is on both channels under different configuration call ids, 11 and 12, so the id
    // in a result shows which channel was read.
    store.AddWaveform(0, 7, 4, {{0.5, 1.5}}, 1.0, 11);
    store.AddWaveform(1, 7, 4, {{0.2, 1.0}, {1.0, 1.9}}, 1.0, 12);
    const TriggerRange range = store.Range();
    const TriggerData& trigger = **range.mBegin;

    const WaveformContext firstFirst = store.Context({}, {0, 1});
    const WaveformContext secondFirst = store.Context({}, {1, 0});
    EXPECT_EQ(MakeTriggerInfo(trigger, &firstFirst),
              (TriggerInfo{Seconds(1.0), TriggerInfoType::Real, 7, 11, 4}));
    EXPECT_EQ(MakeTriggerInfo(trigger, &secondFirst).mConfigurationCallId, 12u);
    EXPECT_EQ(GetTriggerWaveformInterval(firstFirst, trigger),
              std::make_pair(Seconds(0.5), Seconds(1.5)));
    // The interval runs from the begin of the first chunk to the end of the last on one channel:
    // [0.2 s, 1.0 s] and [1.0 s, 1.9 s] give 0.2 s to 1.9 s. Channels are not merged, or the first
    // order would give the same span instead of 0.5 s to 1.5 s.
    EXPECT_EQ(GetTriggerWaveformInterval(secondFirst, trigger),
              std::make_pair(Seconds(0.2), Seconds(1.9)));
    // The max trigger does not hide a waveform from MakeTriggerInfo.
    const WaveformContext cut = store.Context(0);
    EXPECT_EQ(MakeTriggerInfo(trigger, &cut).mConfigurationCallId, 11u);

    // The waveform id is known from the trigger itself and survives without a context. The
    // configuration call id has to come from a stored waveform, so it stays empty.
    EXPECT_EQ(MakeTriggerInfo(trigger, nullptr),
              (TriggerInfo{Seconds(1.0), TriggerInfoType::Real, 7, std::nullopt, 4}));
    // The false passed to AddTrigger makes this trigger a timeout, and its failed request leaves
    // it without a waveform id.
    EXPECT_EQ(MakeTriggerInfo(**(range.mBegin + 1), &firstFirst),
              (TriggerInfo{Seconds(2.0), TriggerInfoType::Timeout, std::nullopt, std::nullopt, 5}));
    const WaveformContext none;
    EXPECT_EQ(MakeTriggerInfo(trigger, &none).mConfigurationCallId, std::nullopt);
}

TEST_F(MultiStepTest, NavigationFlagsNeedTheDisabledFollowModeAndAStoredImplicitTrigger)
{
    const RenderViewState view{Seconds(12.0), 2.0, 100.0};  // [12 s, 14 s]
    struct Case {
        const char* mName;
        FollowViewMode mMode;
        std::optional<uint64_t> mImplicitId;
        NavigationFlags mExpected;  // next, previous, previous multi, next multi
        bool mLogsNotFound;
    };
    // The single-step flags depend on the implicit trigger, the multi-step flags on the view. From
    // trigger 5 no next trigger remains, yet waveform 1 ends at 11 s before the view and waveform
    // 5 begins at 18.5 s after it. The unknown id 42 therefore clears the single-step flags alone
    // and is logged. Another follow mode or a missing id clears all four without a message.
    const Case cases[] = {
        {"disabled, trigger 3", FollowViewMode::Disabled, 3, {true, true, true, true}, false},
        {"disabled, last trigger", FollowViewMode::Disabled, 5, {false, true, true, true}, false},
        {"latest data", FollowViewMode::LatestData, 3, {}, false},
        {"latest trigger", FollowViewMode::LatestTrigger, 3, {}, false},
        {"no implicit trigger id", FollowViewMode::Disabled, {}, {}, false},
        {"implicit trigger not stored", FollowViewMode::Disabled, 42, {false, false, true, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // Created anew for each case, before the call, so that a message from one row cannot
        // affect the check of the next.
        Varnel::Testing::LogCapture log;
        const NavigationFlags flags =
            GetNavigationFlags(mStore.Context(), mStore.Range(), c.mMode, c.mImplicitId, view);
        EXPECT_EQ(flags.mHasNextTrigger, c.mExpected.mHasNextTrigger);
        EXPECT_EQ(flags.mHasPreviousTrigger, c.mExpected.mHasPreviousTrigger);
        EXPECT_EQ(flags.mHasPreviousMultiStep, c.mExpected.mHasPreviousMultiStep);
        EXPECT_EQ(flags.mHasNextMultiStep, c.mExpected.mHasNextMultiStep);
        EXPECT_EQ(log.Text().find("Current implicit trigger not found in trigger store") !=
                      std::string::npos,
                  c.mLogsNotFound);
    }
}

} // namespace
} // namespace Varnel::Graph
