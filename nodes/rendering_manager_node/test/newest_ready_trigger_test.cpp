/*
 * Pins down when a trigger counts as ready to show and which trigger the backward search returns.
 * The tests fill a CaptureStore, triggers first and then the waveform chunks that belong to them,
 * and pass its Range and Context to the function under test together with a set of limits. Trigger
 * ids count up from 1 in the order of the AddTrigger calls, and the AddWaveform calls rely on
 * that. The check of a single trigger answers Ready, NotReady or Stop; the search is expected to
 * pass over a NotReady trigger and to give up at a Stop.
 */
#include "rendering_manager_node/newest_ready_trigger.h"

#include "capture_store.h"

#include <gtest/gtest.h>

namespace Varnel::Graph {
namespace {

using Testing::CaptureStore;
using Testing::Seconds;

// Sets four limits and leaves the other members at their defaults, so a test adds a reference time
// or id bounds to the result. The view starts offset seconds before the trigger and is timeScale
// seconds wide: Limits(0.1, 0.2, 10.0) with a trigger at 9.9 s gives a view from 9.8 s to 10.0 s.
// The default renderableEnd of 100 lies after every trigger time used here.
ReadyTriggerLimits Limits(double offset, double timeScale, double displayableEnd,
                          double renderableEnd = 100.0)
{
    ReadyTriggerLimits limits;
    limits.mOffsetSeconds = offset;
    limits.mTimeScaleSeconds = timeScale;
    limits.mDisplayableEnd = Seconds(displayableEnd);
    limits.mRenderableEnd = Seconds(renderableEnd);
    return limits;
}

// Chunks are pairs of start and end in seconds. The waveform is complete when mTotal equals the
// number of chunks listed, so {{{9.8, 9.95}}, 2} stands for one stored chunk of two.
struct StoredChunks {
    std::vector<std::pair<double, double>> mChunks;
    uint64_t mTotal;
    uint64_t mConfigurationCallId = 1;
};

TEST(CheckTriggerReadyTest, TheViewMustFitTheDataAndTheWaveformMustReachItsRightEnd)
{
    struct Case {
        const char* mName;
        double mTime;
        // The alternative held here selects the rule: available data is tested against the view
        // and the stored chunks, a failed request is NotReady, and a waveform that is not enabled
        // is judged by its distance from the reference time.
        TriggerWaveform mWaveform;
        std::vector<StoredChunks> mChannels;  // per channel; empty chunk list: none stored
        ReadyTriggerLimits mLimits;
        TriggerReadiness mExpected;
    };
    const Waveform_DataAvailable waveform{1};
    const StoredChunks complete{{{9.9, 10.1}}, 1};
    // A different id gives Stop rather than NotReady, which in a search also rules out the older
    // triggers.
    ReadyTriggerLimits expected7 = Limits(0.1, 1.0, 10.0);
    expected7.mExpectedConfigurationCallId = 7;
    ReadyTriggerLimits minimum5 = Limits(0.1, 1.0, 10.0);
    minimum5.mMinConfigurationCallId = 5;
    // A trigger without a waveform has to lie a full view width after the reference: 5.9 s is too
    // close to 5.0 s, 6.0 s is just enough.
    ReadyTriggerLimits reference = Limits(0.5, 1.0, 100.0);
    reference.mReferenceTime = Seconds(5.0);
    // The negative offset starts the view 0.5 s after the trigger, which leaves the reference
    // outside it. A trigger at 6.2 s is 1.2 s past the reference, more than the width of 1 s, and
    // still has to wait.
    ReadyTriggerLimits referenceLeft = Limits(-0.5, 1.0, 100.0);
    referenceLeft.mReferenceTime = Seconds(5.0);
    // With a 0.2 s view the right end counts: at 9.95 s it is 10.05 s, past the displayable end of
    // 10.0 s, while at 9.9 s it falls exactly on that end and fits. An incomplete chunk ending at
    // 9.95 s then waits; a complete one does not, as nothing more will follow. The last two cases
    // have no waveform channels and use the renderable end of 9.8 s instead: view starts of 9.85 s
    // and 9.75 s fall on either side of it, and the displayable end of 5.0 s plays no part.
    const Case cases[] = {
        {"g 0.2 s: at 9.95 s the view ends after the data", 9.95, waveform, {complete},
         Limits(0.1, 0.2, 10.0), TriggerReadiness::NotReady},
        {"g 0.2 s: at 9.9 s, the chunk reaches 10 s", 9.9, waveform, {{{{9.8, 10.0}}, 2}},
         Limits(0.1, 0.2, 10.0), TriggerReadiness::Ready},
        {"g 0.2 s: at 9.9 s, an incomplete chunk short of 10 s", 9.9, waveform, {{{{9.8, 9.95}}, 2}},
         Limits(0.1, 0.2, 10.0), TriggerReadiness::NotReady},
        {"g 0.2 s: at 9.9 s, a complete chunk short of 10 s", 9.9, waveform, {{{{9.8, 9.95}}, 1}},
         Limits(0.1, 0.2, 10.0), TriggerReadiness::Ready},
        {"g 0.2 s: every channel is checked", 9.9, waveform,
         {{{{9.8, 10.0}}, 1}, {{{9.8, 9.95}}, 2}}, Limits(0.1, 0.2, 10.0),
         TriggerReadiness::NotReady},
        {"g 1 s: at 9.95 s only the view's start is tested", 9.95, waveform, {complete},
         Limits(0.1, 1.0, 10.0), TriggerReadiness::Ready},
        {"g 1 s: a view starting after the data", 10.15, waveform, {{{{10.1, 10.2}}, 1}},
         Limits(0.1, 1.0, 10.0), TriggerReadiness::NotReady},
        {"a waveform beginning after the data", 10.05, waveform, {{{{10.01, 10.2}}, 1}},
         Limits(0.1, 1.0, 10.0), TriggerReadiness::NotReady},
        {"g 0.2 s: a very large waveform does not wait", 9.95, waveform,
         {{{{-5990.0, 10.1}}, 200}}, Limits(0.1, 0.2, 10.0), TriggerReadiness::Ready},
        {"a channel without the waveform", 9.0, waveform, {complete, {}}, Limits(0.1, 1.0, 10.0),
         TriggerReadiness::NotReady},
        {"request failed", 1.0, Waveform_UnableToRequest{}, {}, Limits(0.1, 1.0, 10.0),
         TriggerReadiness::NotReady},
        {"configuration call id below the minimum", 9.0, waveform, {{{{8.9, 9.1}}, 1, 4}}, minimum5,
         TriggerReadiness::Stop},
        {"configuration call id at the minimum", 9.0, waveform, {{{{8.9, 9.1}}, 1, 5}}, minimum5,
         TriggerReadiness::Ready},
        {"another configuration call id than expected", 9.0, waveform, {{{{8.9, 9.1}}, 1, 6}},
         expected7, TriggerReadiness::Stop},
        {"the expected configuration call id", 9.0, waveform, {{{{8.9, 9.1}}, 1, 7}}, expected7,
         TriggerReadiness::Ready},
        {"no waveform: within a view width of the reference", 5.9, Waveform_NotEnabled{}, {},
         reference, TriggerReadiness::NotReady},
        {"no waveform: a view width past the reference", 6.0, Waveform_NotEnabled{}, {}, reference,
         TriggerReadiness::Ready},
        {"no waveform, reference left of the view: the margin counts", 6.2, Waveform_NotEnabled{}, {},
         referenceLeft, TriggerReadiness::NotReady},
        {"no waveform, no reference", 5.1, Waveform_NotEnabled{}, {}, Limits(0.5, 1.0, 100.0),
         TriggerReadiness::Ready},
        {"no waveform, waveform channels listed", 5.1, Waveform_NotEnabled{}, {{}}, reference,
         TriggerReadiness::Ready},
        {"waveform unavailable: the end without waveform channels", 9.95, Waveform_DataUnavailable{},
         {}, Limits(0.1, 1.0, 100.0, 9.8), TriggerReadiness::NotReady},
        {"waveform unavailable, within the renderable end", 9.85, Waveform_DataUnavailable{}, {},
         Limits(0.1, 1.0, 5.0, 9.8), TriggerReadiness::Ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        CaptureStore store(c.mChannels.size());
        store.AddTrigger(c.mTime, c.mWaveform);
        for (size_t i = 0; i < c.mChannels.size(); ++i) {
            // An empty list still leaves a channel in the store, which differs from having no
            // channel. For a waveform that is not enabled, one listed channel lifts the wait for
            // the reference, so 5.1 s is Ready against 5.0 s.
            if (!c.mChannels[i].mChunks.empty()) {
                store.AddWaveform(i, 1, 1, c.mChannels[i].mChunks, c.mTime,
                                  c.mChannels[i].mConfigurationCallId, c.mChannels[i].mTotal);
            }
        }
        const TriggerRange range = store.Range();
        EXPECT_EQ(CheckTriggerReady(**range.mBegin, store.Context(), c.mLimits), c.mExpected);
    }
}

TEST(NewestReadyTriggerTest, WalksBackFromTheNewestAndStopsWhereTold)
{
    // Trigger 1 at 1 s (a time-out) with waveform 1 (configuration 5), trigger
    // 2 at 2 s with waveform 2 (configuration 3), trigger 3 at 3 s whose
    // request failed.
    CaptureStore store(1);
    store.AddTrigger(1.0, Waveform_DataAvailable{1}, false);
    store.AddTrigger(2.0, Waveform_DataAvailable{2});
    store.AddTrigger(3.0, Waveform_UnableToRequest{});
    store.AddWaveform(0, 1, 1, {{0.5, 1.5}}, 1.0, 5);
    store.AddWaveform(0, 2, 2, {{1.5, 2.5}}, 2.0, 3);
    struct Case {
        const char* mName;
        uint64_t mMinimum;
        std::optional<uint64_t> mLowestId;
        std::optional<uint64_t> mMaxId;
        std::optional<uint64_t> mExpectedId;
    };
    // With a minimum of 4 the walk passes the failed trigger 3, meets configuration 3 at trigger 2
    // and ends, although trigger 1 with configuration 5 would qualify. Cutting the range at 1
    // hides trigger 2 and makes trigger 1 the answer.
    const Case cases[] = {
        {"the failed newest is passed over", 0, {}, {}, 2},
        {"a low configuration call id stops the search", 4, {}, {}, {}},
        {"the lowest id at the newest ready", 0, 2, {}, 2},
        {"the lowest id above every id", 0, 4, {}, {}},
        {"cut at 1", 4, {}, 1, 1},
        {"empty range", 0, {}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        ReadyTriggerLimits limits = Limits(0.1, 1.0, 100.0);
        limits.mMinConfigurationCallId = c.mMinimum;
        limits.mLowestTriggerId = c.mLowestId;
        // Range and Context take the same cut, so both describe the same set of triggers.
        const auto found =
            FindNewestReadyTrigger(store.Range(c.mMaxId), store.Context(c.mMaxId), limits);
        ASSERT_EQ(found.has_value(), c.mExpectedId.has_value());
        if (found) {
            EXPECT_EQ(found->mTrigger.mTriggerId, c.mExpectedId);
        }
    }
    const auto first =
        FindNewestReadyTrigger(store.Range(1), store.Context(1), Limits(0.1, 1.0, 100.0));
    ASSERT_TRUE(first);
    // The false given to AddTrigger comes back as Timeout, and the 5 is the configuration of
    // waveform 1.
    EXPECT_EQ(*first, (NewestReadyTrigger{{Seconds(1.0), TriggerInfoType::Timeout, 1, 5, 1}, true}));
}

TEST(NewestReadyTriggerTest, TheLastChannelExaminedGivesTheConfigurationCallIdAndCompleteness)
{
    struct Case {
        const char* mName;
        std::vector<size_t> mOrder;
        std::optional<uint64_t> mConfigurationCallId;
        bool mIsComplete;
    };
    // Channel 0: complete, configuration 7. Channel 1: complete, 8. Channel
    // 2: one of two chunks, 9.
    const Case cases[] = {
        {"0 then 1", {0, 1}, 8, true},
        {"1 then 0", {1, 0}, 7, true},
        {"the incomplete channel ends the walk", {2, 0}, 9, false},
        {"after complete channels", {0, 1, 2}, 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        CaptureStore store(3);
        store.AddTrigger(1.0, Waveform_DataAvailable{4});
        store.AddWaveform(0, 4, 1, {{0.5, 1.5}}, 1.0, 7);
        store.AddWaveform(1, 4, 1, {{0.5, 1.5}}, 1.0, 8);
        store.AddWaveform(2, 4, 1, {{0.5, 1.5}}, 1.0, 9, 2);
        // The view runs from 0.9 s to 1.9 s and channel 2 has only one chunk, ending at 1.5 s. At
        // a time scale of 1 s that does not hold the trigger back, so the incomplete result can be
        // observed.
        const auto found = FindNewestReadyTrigger(store.Range(), store.Context({}, c.mOrder),
                                                  Limits(0.1, 1.0, 100.0));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->mTrigger.mConfigurationCallId, c.mConfigurationCallId);
        EXPECT_EQ(found->mIsComplete, c.mIsComplete);
        EXPECT_EQ(found->mTrigger.mWaveformId, 4u);
    }
}

} // namespace
} // namespace Varnel::Graph
