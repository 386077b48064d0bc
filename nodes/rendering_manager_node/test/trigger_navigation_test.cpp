/*
 * Drives a node's ProcessAction and AddNavigationInfoToFrame against a small store of triggers and
 * waveforms written by hand, then reads the node's members to see what changed. The base fixture
 * registers the two scope channels and offers helpers that add triggers, add waveform chunks and
 * fake a completed render, and a derived fixture fills in the four triggers that the tests share.
 * A test first calls Render, because the expected targets depend on the view and implicit trigger
 * of the last completed render, and then sends an action. Accepted steps show up as a pending
 * navigation, while refused ones leave a log message that the tests capture.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "rendering_manager_node_fixture.h"

#include "test_support/log_capture.h"
#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace Varnel::Graph {
namespace {

using Testing::Seconds;

// Samples per second for the stored chunks, so 0.5 s is sample 50 and the times used below fall on
// whole samples.
constexpr double kRate = 100.0;

// The node over the fixture's session with triggers and waveforms stored by
// hand on the waveform channels "scope 1" and "scope 2" (listed with a
// channel "absent" that has no store), and a completed render showing
// [mLeft, mLeft + mScale] with a given implicit trigger.
class TriggerNavigationTest : public Testing::RenderingManagerNodeFixture {
protected:
    TriggerNavigationTest()
    {
        // "absent" comes first and gets no collection below, so lookups must pass over a channel
        // without a store to reach the scopes behind it.
        mFrameConfiguration.mWaveformChannelsToRender = {DataId("absent"), DataId("scope 1"), DataId("scope 2")};
        mNode.mFrameConfiguration = mFrameConfiguration;
        mScopes[0] = mCollections->FindOrCreate_Waveform(DataId("scope 1"));
        mScopes[1] = mCollections->FindOrCreate_Waveform(DataId("scope 2"));
    }

    void AddTrigger(uint64_t id, double seconds, TriggerWaveform waveform)
    {
        TriggerData data;
        data.mId = id;
        data.mTime = Seconds(seconds);
        data.mIsReal = true;
        data.mWaveform = waveform;
        auto writer = mCollections->GetTriggerDataCollection()->GetWriter();
        writer.PushTriggerWithManualId(data);
    }

    // Chunks [begin, end) s of `waveformId` on scope `scope`, of `total`.
    void AddWaveform(int scope, uint64_t waveformId, uint64_t triggerId, double triggerSeconds,
                     const std::vector<std::pair<double, double>>& chunks, uint64_t total,
                     uint64_t configurationCallId = 1)
    {
        // The chunk count may be lower than `total`, which is how an incomplete waveform is
        // stored: chunk indices run from 0, and the last ones are simply never written.
        auto writer = mScopes[scope]->GetWriter();
        for (size_t i = 0; i < chunks.size(); ++i) {
            // Rounding keeps a product that lands just below a whole number from losing a sample.
            // The chunk [0.5, 1.5) becomes samples 50 to 150, or 100 samples; their values are all
            // zero because only positions matter here.
            const auto first = std::llround(chunks[i].first * kRate);
            const auto last = std::llround(chunks[i].second * kRate);
            RawWaveformData chunk = Graph::Testing::MakeChunk(
                waveformId, i, total, first, std::vector<int16_t>(static_cast<size_t>(last - first)),
                GraphTime(), triggerId);
            chunk.mSamplingConfiguration.mSampleRate = kRate;
            chunk.mConfigurationCallId = configurationCallId;
            chunk.mTriggerSample = std::llround(triggerSeconds * kRate);
            writer.PushBack(chunk);
        }
    }

    void Render(double left, double scale, std::optional<uint64_t> implicitId, double implicitTime)
    {
        // Writes the completed render directly, so no frame has to run. The current view is set to
        // the same state, which leaves no difference between what was last shown and what the node
        // now holds.
        mNode.mLastCompletedRender.mViewState = {Seconds(left), scale, 1000.0};
        mNode.mLastCompletedRender.mImplicitTrigger.mTriggerId = implicitId;
        mNode.mLastCompletedRender.mImplicitTrigger.mTriggerTime = Seconds(implicitTime);
        mNode.mViewState = mNode.mLastCompletedRender.mViewState;
    }

    NavigateTrigger Navigate(NavigateType type)
    {
        NavigateTrigger action;
        action.mNavigateType = type;
        return action;
    }

    std::shared_ptr<WaveformDataCollection> mScopes[2];
};

// T1 at 1 s (waveform 1 on scope 1, 0.5 s to 1.5 s), T2 at 2 s whose request
// failed, T3 at 3 s without a waveform, T4 at 12.5 s with waveform 4 (2 of
// its 3 chunks stored, 12 s to 14 s, on scope 2).
class NavigationStoreTest : public TriggerNavigationTest {
protected:
    // Configuration call ids 21 and 24 differ from every trigger and waveform id, so a mixed-up
    // field shows in the pinned and max trigger checks. Waveform 4 is declared with 3 chunks but
    // gets only 2.
    NavigationStoreTest()
    {
        AddTrigger(1, 1.0, Waveform_DataAvailable{1});
        AddTrigger(2, 2.0, Waveform_UnableToRequest{});
        AddTrigger(3, 3.0, Waveform_NotEnabled{});
        AddTrigger(4, 12.5, Waveform_DataAvailable{4});
        AddWaveform(0, 1, 1, 1.0, {{0.5, 1.5}}, 1, 21);
        AddWaveform(1, 4, 4, 12.5, {{12.0, 13.0}, {13.0, 14.0}}, 3, 24);
    }
};

TEST_F(NavigationStoreTest, StepsSetAnImplicitTriggerOrLeftEdgeTarget)
{
    struct Case {
        const char* mName;
        NavigateType mType;
        double mLeft;
        double mScale;
        std::optional<uint64_t> mImplicitId;
        double mImplicitTime;
        std::optional<uint64_t> mMaxId;
        // Implicit-trigger target: the trigger id and left edge; or a
        // left-edge target; or nothing with the warning.
        std::optional<uint64_t> mTargetId;
        // Set only where the step must re-centre the view; otherwise the target has to carry a
        // trigger and no left edge.
        std::optional<double> mTargetLeftEdge;
        // Used by the multi steps, which aim at a view position instead of a trigger.
        std::optional<double> mLeftEdgeTarget;
        const char* mWarning;
    };
    // The multi step numbers follow from waveform 4, which spans 12 s to 14 s. Forward, its start
    // lands a tenth of the 10 s view in from the left: 12 - 1 = 11 s. Backward, its end lands a
    // tenth in from the right: 14 - 9 = 5 s. For re-centring, half the view scale is taken off the
    // new centre: T3 at 3 s gives 2.5 s, and the middle of waveform 4 at 13 s gives 12.5 s.
    const Case cases[] = {
        {"next passes over the failed trigger", NavigateType::NextSingleStep, 0.5, 1.0, 1, 1.0, {}, 3, {}, {},
         nullptr},
        {"previous passes over the failed trigger", NavigateType::PreviousSingleStep, 2.5, 1.0, 3, 3.0, {}, 1,
         {}, {}, nullptr},
        {"first", NavigateType::First, 2.5, 1.0, 3, 3.0, {}, 1, {}, {}, nullptr},
        {"last", NavigateType::Last, 0.5, 1.0, 1, 1.0, {}, 4, {}, {}, nullptr},
        {"max at T2: no next", NavigateType::NextSingleStep, 0.5, 1.0, 1, 1.0, 2, {}, {}, {},
         "No next waveform found, bailing on navigation request"},
        {"max at T2: last is T1", NavigateType::Last, 2.5, 1.0, 3, 3.0, 2, 1, {}, {}, nullptr},
        {"nothing after the last", NavigateType::NextSingleStep, 12.0, 1.0, 4, 12.5, {}, {}, {}, {},
         "No next waveform found, bailing on navigation request"},
        {"nothing before the first", NavigateType::PreviousSingleStep, 0.5, 1.0, 1, 1.0, {}, {}, {}, {},
         "No previous waveform found, bailing on navigation request"},
        {"empty range: no first", NavigateType::First, 0.5, 1.0, 1, 1.0, 0, {}, {}, {},
         "No triggers found, bailing on navigation request to first trigger"},
        {"empty range: no last", NavigateType::Last, 0.5, 1.0, 1, 1.0, 0, {}, {}, {},
         "No triggers found, bailing on navigation request to last trigger"},
        {"next multi step from [0 s, 10 s] to 11 s", NavigateType::NextMultiStep, 0.0, 10.0, 3, 3.0, {}, {},
         {}, 11.0, nullptr},
        {"previous multi step from [20 s, 30 s] to 5 s", NavigateType::PreviousMultiStep, 20.0, 10.0, 4, 12.5,
         {}, {}, {}, 5.0, nullptr},
        {"no implicit trigger id", NavigateType::First, 0.5, 1.0, {}, 1.0, {}, {}, {}, {},
         "Implicit trigger does not have a trigger id, bailing on navigation request"},
        // The view centre 5 s after T1: at T3 + 5 s = 8 s, T4's waveform is
        // nearer than T3, so the view is centred on T3's time.
        {"re-centred on a trigger without a waveform", NavigateType::NextSingleStep, 5.5, 1.0, 1, 1.0, {}, 3,
         2.5, {}, nullptr},
        // The view centre 8 s before T3: at T4 - 8 s = 4.5 s, T1's waveform is
        // the nearest, so the view is centred on T4's waveform [12 s, 14 s].
        {"re-centred on the target's waveform", NavigateType::NextSingleStep, -5.5, 1.0, 3, 3.0, {}, 4, 12.5,
         {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // All cases run on one node, so a target or max trigger left by the previous case must be
        // cleared or it could satisfy or distort this one.
        mNode.mPendingNavigation.reset();
        mNode.mMaxTrigger.reset();
        if (c.mMaxId) {
            mNode.mMaxTrigger = MaxTriggerInfo{*c.mMaxId, std::nullopt, true};
        }
        Render(c.mLeft, c.mScale, c.mImplicitId, c.mImplicitTime);
        // Created anew for each case, so that a warning from an earlier row cannot match.
        Varnel::Testing::LogCapture log;
        mNode.ProcessAction(Navigate(c.mType));
        const std::string text = log.Text();
        if (c.mWarning) {
            // A refused step must leave no target behind as well as log its reason.
            EXPECT_FALSE(mNode.mPendingNavigation.has_value());
            EXPECT_NE(text.find(c.mWarning), std::string::npos) << text;
            continue;
        }
        // A failed ASSERT ends the whole test, including the remaining rows; it is needed here
        // because the lines below dereference the optional.
        ASSERT_TRUE(mNode.mPendingNavigation.has_value());
        if (c.mLeftEdgeTarget) {
            // The pending navigation is a variant read by position: alternative 2 is a bare left
            // edge time and alternative 1 is a trigger target. Reordering its alternatives would
            // break these checks.
            ASSERT_EQ(mNode.mPendingNavigation->index(), 2u);
            EXPECT_NEAR(std::get<2>(*mNode.mPendingNavigation) - Seconds(*c.mLeftEdgeTarget), 0.0, 1e-9);
            continue;
        }
        ASSERT_EQ(mNode.mPendingNavigation->index(), 1u);
        const TriggerTarget& target = std::get<1>(*mNode.mPendingNavigation);
        EXPECT_EQ(target.mTrigger.mTriggerId, c.mTargetId);
        // Presence is compared first, so that a missing left edge fails here and is not
        // dereferenced below.
        ASSERT_EQ(target.mLeftEdgeTime.has_value(), c.mTargetLeftEdge.has_value());
        if (target.mLeftEdgeTime) {
            EXPECT_NEAR(*target.mLeftEdgeTime - Seconds(*c.mTargetLeftEdge), 0.0, 1e-9);
        }
    }
}

TEST_F(NavigationStoreTest, OnlyTheDisabledFollowModeNavigatesAndAFailedStepStillCancelsTheAnimation)
{
    // A queued pan followed by a frame gives the node a running animation. The completed render is
    // overwritten only afterwards, so that the steps below start from T1.
    StartAt(0.0, 1.0);
    Queue(Testing::PanPixels(100.0, 5.0));
    Frame(10.0);
    ASSERT_TRUE(mNode.mRunningAnimation.has_value());
    Render(0.5, 1.0, 1, 1.0);

    mNode.mFrameConfiguration.mFollowViewMode = FollowViewMode::LatestData;
    {
        Varnel::Testing::LogCapture log;
        mNode.ProcessAction(Navigate(NavigateType::NextSingleStep));
        EXPECT_NE(log.Text().find("Navigation actions can only be processed while follow view mode is "
                                  "disabled (currently 'LatestData'). Ignoring."),
                  std::string::npos);
    }
    // The follow mode check comes before any cancelling: an ignored action leaves the animation
    // running.
    EXPECT_TRUE(mNode.mRunningAnimation.has_value());
    EXPECT_FALSE(mNode.mPendingNavigation.has_value());

    mNode.mFrameConfiguration.mFollowViewMode = FollowViewMode::Disabled;
    // T1 has nothing before it, so this step finds no target, yet it has already cancelled the
    // animation by then.
    mNode.ProcessAction(Navigate(NavigateType::PreviousSingleStep));
    EXPECT_FALSE(mNode.mRunningAnimation.has_value());
    EXPECT_FALSE(mNode.mPendingNavigation.has_value());
}

TEST_F(NavigationStoreTest, PinningLooksTheTriggerUpInTheWholeStore)
{
    SetPinnedTrigger pin;
    pin.mTriggerId = 1;
    // With max id 0 the navigable range is empty, as the navigation cases show, so finding T1 here
    // proves that pinning does not use that range.
    mNode.mMaxTrigger = MaxTriggerInfo{0, std::nullopt, true};
    mNode.ProcessAction(pin);
    // The fields are time, type, waveform id, configuration call id and trigger id. The 21 is
    // taken from the stored chunks, since the trigger itself does not carry it.
    EXPECT_EQ(mNode.mPinnedTrigger, (TriggerInfo{Seconds(1.0), TriggerInfoType::Real, 1, 21, 1}));

    pin.mTriggerId = 3;
    mNode.ProcessAction(pin);
    // T3 has no waveform, so both the waveform id and the configuration call id stay empty.
    EXPECT_EQ(mNode.mPinnedTrigger, (TriggerInfo{Seconds(3.0), TriggerInfoType::Real, {}, {}, 3}));

    pin.mTriggerId = 99;
    {
        Varnel::Testing::LogCapture log;
        mNode.ProcessAction(pin);
        EXPECT_NE(log.Text().find("Could not find trigger with id 99 to pin"), std::string::npos);
    }
    // An unknown id drops the pin that T3 held, unlike an unknown max trigger, which leaves the
    // old one in place.
    EXPECT_FALSE(mNode.mPinnedTrigger.has_value());

    // Pins T1 again first, so that the request without an id has something to clear.
    pin.mTriggerId = 1;
    mNode.ProcessAction(pin);
    pin.mTriggerId.reset();
    mNode.ProcessAction(pin);
    EXPECT_FALSE(mNode.mPinnedTrigger.has_value());
}

TEST_F(NavigationStoreTest, TheMaxTriggerTakesItsWaveformsConfigurationAndCompleteness)
{
    SetMaxTriggerId max;
    max.mTriggerId = 3;
    mNode.ProcessAction(max);
    // Without a waveform there is nothing to wait for, so the trigger counts as complete and has
    // no configuration.
    EXPECT_EQ(mNode.mMaxTrigger, (MaxTriggerInfo{3, std::nullopt, true}));

    max.mTriggerId = 4;  // 2 of its 3 chunks stored, on the channel after one without a store
    mNode.ProcessAction(max);
    EXPECT_EQ(mNode.mMaxTrigger, (MaxTriggerInfo{4, 24, false}));

    max.mTriggerId = 1;
    mNode.ProcessAction(max);
    EXPECT_EQ(mNode.mMaxTrigger, (MaxTriggerInfo{1, 21, true}));

    max.mTriggerId = 77;
    {
        Varnel::Testing::LogCapture log;
        mNode.ProcessAction(max);
        EXPECT_NE(log.Text().find("Could not find trigger with id 77 to set as max trigger"), std::string::npos);
    }
    // A failed lookup keeps the previous max trigger.
    EXPECT_EQ(mNode.mMaxTrigger, (MaxTriggerInfo{1, 21, true}));

    // Waveform 1 is stored on scope 1 only. Once that channel is no longer rendered the waveform
    // cannot be found, even though trigger 1 still can, and the earlier value must survive.
    mNode.mFrameConfiguration.mWaveformChannelsToRender = {DataId("scope 2")};
    {
        Varnel::Testing::LogCapture log;
        max.mTriggerId = 1;
        mNode.ProcessAction(max);
        EXPECT_NE(log.Text().find("Could not find waveform id 1 for trigger id 1 to set as max waveform displayed"),
                  std::string::npos);
    }
    EXPECT_EQ(mNode.mMaxTrigger, (MaxTriggerInfo{1, 21, true}));
}

TEST_F(NavigationStoreTest, FrameFlagsFollowTheLastCompletedRender)
{
    struct Case {
        const char* mName;
        FollowViewMode mMode;
        std::optional<uint64_t> mImplicitId;
        double mLeft;
        // The last two flags are listed as previous, then next, the reverse of the first two; keep
        // this order when adding rows.
        bool mNext;
        bool mPrevious;
        bool mPreviousMulti;
        bool mNextMulti;
    };
    // The step flags need the implicit trigger to be found in the store, while the multi step
    // flags depend on the view edges. That is why id 50 loses only the first pair, but a missing
    // id or an active follow mode clears all four. At T4 the view is [12 s, 13 s] and no trigger
    // lies past 13 s, so both next flags are false.
    const Case cases[] = {
        {"at T3", FollowViewMode::Disabled, 3, 2.5, true, true, true, true},
        {"at the last usable trigger", FollowViewMode::Disabled, 4, 12.0, false, true, true, false},
        {"follow mode", FollowViewMode::LatestTrigger, 3, 2.5, false, false, false, false},
        {"no implicit id", FollowViewMode::Disabled, {}, 2.5, false, false, false, false},
        {"implicit id not stored", FollowViewMode::Disabled, 50, 2.5, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        mNode.mFrameConfiguration.mFollowViewMode = c.mMode;
        Render(c.mLeft, 1.0, c.mImplicitId, 3.0);
        RenderedFrameData frame;
        // Every flag starts as true, so an expected false proves that the call wrote it and did
        // not merely leave a default.
        frame.mHasNextTrigger = frame.mHasPreviousTrigger = true;
        frame.mHasNextMultiStep = frame.mHasPreviousMultiStep = true;
        mNode.AddNavigationInfoToFrame(frame);
        EXPECT_EQ(frame.mHasNextTrigger, c.mNext);
        EXPECT_EQ(frame.mHasPreviousTrigger, c.mPrevious);
        EXPECT_EQ(frame.mHasPreviousMultiStep, c.mPreviousMulti);
        EXPECT_EQ(frame.mHasNextMultiStep, c.mNextMulti);
    }
}

} // namespace
} // namespace Varnel::Graph
