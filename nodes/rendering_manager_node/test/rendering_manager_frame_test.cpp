#include "rendering_manager_node/rendering_manager_node.h"
#include "rendering_manager_node/render_steady_clock.h"

#include "test_support/log_capture.h"
#include "test_support/wait.h"

#include "allocators/allocator_provider.h"
#include "digital_data_testing/digital_test_support.h"
#include "graph/graph.h"
#include "graph_messages/kernel_request.h"
#include "measurement_node/measurement_node_messages.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"
#include "trigger_data/trigger_data_collection.h"
#include "waveform_data/waveform_data_collection.h"
#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The analyzer pipe every test connects (both directions, with a template),
// so that each started render asks it and waits for the test's answer.
constexpr uint64_t kAnalyzer = 1;

GraphTime Seconds(double seconds)
{
    return GraphTime() + seconds;
}

class TestSteadyClock : public RenderSteadyClock {
public:
    [[nodiscard]] std::chrono::steady_clock::time_point Now() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mNanoseconds.load()));
    }
    void Advance(std::chrono::nanoseconds step) { mNanoseconds += step.count(); }

    std::atomic<int64_t> mNanoseconds{1'000'000'000'000};
};

// The rendering manager node in a graph over the program's kernel factory.
// The test plays the viewer on "events-in" and the analyzer and measurement
// nodes on their ports; everything the node sends is collected.
class FrameGraphFixture : public ::testing::Test {
protected:
    FrameGraphFixture()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mCollections = std::make_shared<DataCollectionManager>(mInjector);
        mInjector.Add(mCollections);
        mInjector.Add(mClock);
        mInjector.Add(MakeKernelFactory());
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        mNode = mGraph->AddNode("render", "Varnel::Graph::RenderingManagerNode");
        mGraph->SetGraphOutputCallback(
            [this](const std::string& /*port*/, uint64_t /*pipeIndex*/, std::shared_ptr<const Data> data) {
                std::lock_guard lock(mMutex);
                if (auto frame = std::dynamic_pointer_cast<const RenderedFrameData>(data)) {
                    mFrames.push_back(std::move(frame));
                } else if (auto request = std::dynamic_pointer_cast<const AnalyzerRenderRequestData>(data)) {
                    mAnalyzerRequests.push_back(std::move(request));
                } else if (auto measure = std::dynamic_pointer_cast<const MeasureRangeAllRequest>(data)) {
                    mMeasurementRequests.push_back(std::move(measure));
                }
            });
        (void)mGraph->AddPipe(0, "events", 0, mNode, "events-in", 0);
        (void)mGraph->AddPipe(0, "triggers", 0, mNode, "trigger-events-in", 0);
        (void)mGraph->AddPipe(mNode, "frame-out", 0, 0, "frames", 0);
        (void)mGraph->AddPipe(mNode, "analyzer-render-requests", kAnalyzer, 0, "analyzer-requests", kAnalyzer);
        (void)mGraph->AddPipe(0, "analyzer-responses", kAnalyzer, mNode, "analyzer-render-responses", kAnalyzer);
        mConfiguration.mDigitalChannelsToRender.emplace_back("d");
    }

    ~FrameGraphFixture() override { mGraph.reset(); }

    void ConnectMeasurements()
    {
        (void)mGraph->AddPipe(mNode, "measurement-render-requests", 0, 0, "measure", 0);
        (void)mGraph->AddPipe(0, "measured", 0, mNode, "measurement-render-responses", 0);
    }

    // Digital channel `id` low from `mOrigin` to `seconds` after it, at 1 kS/s.
    void AddDigital(const std::string& id, double seconds)
    {
        auto writer = mCollections->FindOrCreate_Digital(DataId(id))->GetWriter();
        writer.SetSamplingConfiguration({1000.0, mOrigin});
        writer.PushBack(Testing::MakeDigitalData({std::llround(seconds * 1000.0)}, Digital::BitState::Low));
    }

    // Appends `seconds` of high samples to digital channel `id`.
    void ExtendDigital(const std::string& id, double seconds)
    {
        auto writer = mCollections->FindOrCreate_Digital(DataId(id))->GetWriter();
        writer.PushBack(Testing::MakeDigitalData({std::llround(seconds * 1000.0)}, Digital::BitState::High));
    }

    uint64_t AddTrigger(double seconds, TriggerWaveform waveform = Waveform_NotEnabled{})
    {
        TriggerData trigger;
        trigger.mId = ++mLastTriggerId;
        trigger.mTime = mOrigin + seconds;
        trigger.mIsReal = true;
        trigger.mWaveform = waveform;
        mCollections->GetTriggerDataCollection()->GetWriter().PushTriggerWithManualId(trigger);
        return trigger.mId;
    }

    void Send(std::shared_ptr<const Data> data)
    {
        if (!mStarted) {
            mStarted = true;
            mGraph->Start();
        }
        mGraph->PushInput("events", 0, std::move(data));
    }

    // Sends the templates that make the node ask the test's analyzer.
    void ConfigureAnalyzer()
    {
        auto action = std::make_shared<ConfigureRenders>();
        action->mAnalyzerRequestTemplates[kAnalyzer] = AnalyzerRenderRequestData();
        Send(action);
    }

    void SetView(double leftSeconds, double timeScaleSeconds)
    {
        auto action = std::make_shared<SetRenderViewState>();
        action->mLeftEdge = LeftEdgeTime{mOrigin + leftSeconds};
        action->mTimeScaleSeconds = timeScaleSeconds;
        Send(action);
    }

    std::shared_ptr<FrameStartEvent> Event(uint64_t id, bool forceDraw = false)
    {
        auto event = std::make_shared<FrameStartEvent>();
        event->mId = id;
        event->mStartTimestamp = TimestampMilliseconds(16.0 * static_cast<double>(id));
        event->mForceDraw = forceDraw;
        event->mCSSPixelWidth = mWidth;
        event->mPhysicalPixelRatio = mRatio;
        event->mFrameConfiguration = mConfiguration;
        return event;
    }

    // Returns once the node has handled everything sent so far.
    void Drain() { mGraph->SendRequestSync(mNode, SleepRequest(0)); }

    std::vector<std::shared_ptr<const RenderedFrameData>> Frames()
    {
        std::lock_guard lock(mMutex);
        return mFrames;
    }

    std::vector<std::shared_ptr<const MeasureRangeAllRequest>> MeasurementRequests()
    {
        std::lock_guard lock(mMutex);
        return mMeasurementRequests;
    }

    std::size_t AnalyzerRequestCount()
    {
        std::lock_guard lock(mMutex);
        return mAnalyzerRequests.size();
    }

    // The `n`-th (from 1) request to the analyzer, waited for.
    std::shared_ptr<const AnalyzerRenderRequestData> AnalyzerRequest(std::size_t n)
    {
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] { return AnalyzerRequestCount() >= n; })) << "request " << n;
        std::lock_guard lock(mMutex);
        return mAnalyzerRequests.size() >= n ? mAnalyzerRequests[n - 1] : nullptr;
    }

    // The `n`-th (from 1) complete frame, waited for.
    std::shared_ptr<const RenderedFrameData> CompleteFrame(std::size_t n)
    {
        std::shared_ptr<const RenderedFrameData> found;
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
            std::size_t seen = 0;
            for (const auto& frame : Frames()) {
                if (!frame->mDeltaFrame && ++seen == n) {
                    found = frame;
                    return true;
                }
            }
            return false;
        })) << "complete frame " << n;
        return found;
    }

    // Answers the analyzer request of render `renderId`; the render then
    // completes once its own tasks are in, and its frame is returned.
    std::shared_ptr<const RenderedFrameData> Complete(uint64_t renderId, std::size_t completeFrame)
    {
        auto answer = std::make_shared<AnalyzerRenderResultData>();
        answer->mId = renderId;
        mGraph->PushInput("analyzer-responses", kAnalyzer, answer);
        return CompleteFrame(completeFrame);
    }

    Varnel::Testing::LogCapture mLog;
    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mCollections;
    std::shared_ptr<TestSteadyClock> mClock = std::make_shared<TestSteadyClock>();
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
    bool mStarted = false;
    uint64_t mLastTriggerId = 0;
    // The time the data, the triggers and the views set by SetView count from.
    GraphTime mOrigin;
    double mWidth = 1000.0;
    double mRatio = 1.0;
    FrameConfiguration mConfiguration;

    // Guards the three lists; the graph's callback runs on the render thread.
    std::mutex mMutex;
    std::vector<std::shared_ptr<const RenderedFrameData>> mFrames;
    std::vector<std::shared_ptr<const AnalyzerRenderRequestData>> mAnalyzerRequests;
    std::vector<std::shared_ptr<const MeasureRangeAllRequest>> mMeasurementRequests;
};

class FrameAssemblyTest : public FrameGraphFixture {};

// Each refused event is logged and dropped as a whole: even a forced draw
// sends nothing. The node goes on with the next good event.
TEST_F(FrameAssemblyTest, RefusedEventsAreLoggedAndDropped)
{
    struct Case {
        const char* mName;
        std::function<void(FrameStartEvent&)> mBreak;
        const char* mLog;
    };
    const Case cases[] = {
        {"NaN ratio", [](FrameStartEvent& e) { e.mPhysicalPixelRatio = kNaN; },
         "Physical pixel ratio is not finite or is negative: nan"},
        {"negative ratio", [](FrameStartEvent& e) { e.mPhysicalPixelRatio = -1; },
         "Physical pixel ratio is not finite or is negative: -1"},
        {"infinite width", [](FrameStartEvent& e) { e.mCSSPixelWidth = kInf; },
         "CSS pixel width is not finite or is negative: inf"},
        {"negative width", [](FrameStartEvent& e) { e.mCSSPixelWidth = -2; },
         "CSS pixel width is not finite or is negative: -2"},
        {"too many pixels", [](FrameStartEvent& e) { e.mCSSPixelWidth = 35000; e.mPhysicalPixelRatio = 2; },
         "Physical pixel width is above 65536: 70000"},
        {"NaN timestamp", [](FrameStartEvent& e) { e.mStartTimestamp = TimestampMilliseconds(kNaN); },
         "Start timestamp is not finite: nan"},
        {"infinite bound", [](FrameStartEvent& e) { e.mLowerBoundOfMaxTimeSecPerCSSPixel = kInf; },
         "Lower bound of the time scale per CSS pixel is not finite or is above 10000000000 s: inf"},
        {"bound too large", [](FrameStartEvent& e) { e.mLowerBoundOfMaxTimeSecPerCSSPixel = 2e10; },
         "Lower bound of the time scale per CSS pixel is not finite or is above 10000000000 s: 20000000000"},
        {"follow mode", [](FrameStartEvent& e) { e.mFrameConfiguration.mFollowViewMode = FollowViewMode(7); },
         "Frame configuration refused: followViewMode is out of range: 7"},
        {"zoom mode", [](FrameStartEvent& e) { e.mFrameConfiguration.mZoomLimitMode = ViewLimitMode(-1); },
         "Frame configuration refused: zoomLimitMode is out of range: -1"},
        {"zero minimum", [](FrameStartEvent& e) { e.mFrameConfiguration.mMinFsrSeconds = 0; },
         "Frame configuration refused: minFsrSeconds is out of range: 0"},
        {"maximum below minimum", [](FrameStartEvent& e) { e.mFrameConfiguration.mMaxFsrSeconds = 1e-9; },
         "Frame configuration refused: maxFsrSeconds is out of range: 1e-09"},
        {"maximum too large", [](FrameStartEvent& e) { e.mFrameConfiguration.mMaxFsrSeconds = 2e10; },
         "Frame configuration refused: maxFsrSeconds is out of range: 20000000000"},
        {"share above one", [](FrameStartEvent& e) { e.mFrameConfiguration.mMinAllowedDataWhenDataLimited = 1.5; },
         "Frame configuration refused: minAllowedDataWhenDataLimited is out of range: 1.5"},
        {"zero reserve", [](FrameStartEvent& e) { e.mFrameConfiguration.mReservedFsrWhenDataLimited = 0; },
         "Frame configuration refused: reservedFsrWhenDataLimited is out of range: 0"},
        {"negative wait",
         [](FrameStartEvent& e) { e.mFrameConfiguration.mMaxWaitSecondsForDataOnAllChannels = -0.5; },
         "Frame configuration refused: maxWaitSecondsForDataOnAllChannels is out of range: -0.5"},
    };
    AddDigital("d", 10.0);
    ConfigureAnalyzer();
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto event = Event(++id, true);
        event->mFrameConfiguration.mFollowViewMode = FollowViewMode::LatestData;
        c.mBreak(*event);
        Send(event);
        Drain();
        EXPECT_TRUE(Frames().empty());
        EXPECT_NE(mLog.Text().find(c.mLog), std::string::npos);
    }
    EXPECT_EQ(AnalyzerRequestCount(), 0u);

    // Nothing of the refused events stayed: the view is the node's first.
    Send(Event(++id));
    Drain();
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->mTriggeringFrameStartEvent, id);
    EXPECT_EQ(frames[0]->mViewState, (RenderViewState{GraphTime(), 1e-05, 1000.0}));
    EXPECT_EQ(frames[0]->mFollowViewMode, FollowViewMode::Disabled);
}

TEST_F(FrameAssemblyTest, FirstEventSendsADeltaFrameAndStartsRenderOne)
{
    AddDigital("d", 10.0);
    ConfigureAnalyzer();
    Send(Event(1));
    const auto request = AnalyzerRequest(1);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mId, 1u);
    EXPECT_EQ(request->mLeftEdgeTime, GraphTime());
    EXPECT_EQ(request->mWidthPx, 1000u);

    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    const RenderedFrameData& delta = *frames[0];
    EXPECT_TRUE(delta.mDeltaFrame);
    EXPECT_EQ(delta.mTriggeringFrameStartEvent, 1u);
    EXPECT_EQ(delta.mViewState, (RenderViewState{GraphTime(), 1e-05, 1000.0}));
    EXPECT_EQ(delta.mInterval, (GraphInterval{GraphTime(), Seconds(1e-05)}));
    EXPECT_FALSE(delta.mHasNextTrigger || delta.mHasPreviousTrigger || delta.mHasNextMultiStep ||
                 delta.mHasPreviousMultiStep);
    EXPECT_FALSE(delta.mDataViewState.has_value());
    EXPECT_EQ(delta.mCurrentTrigger.mType, TriggerInfoType::Placeholder);
}

// With the view, the data and the configuration as they were, an event after
// a completed render sends no delta frame and starts no render; while a
// render is in flight only a forced draw sends one.
TEST_F(FrameAssemblyTest, UnchangedEventsSendNothing)
{
    AddDigital("d", 10.0);
    ConfigureAnalyzer();
    Send(Event(1));
    ASSERT_NE(AnalyzerRequest(1), nullptr);
    Send(Event(2));
    Drain();
    EXPECT_EQ(Frames().size(), 1u);
    Send(Event(3, true));
    Drain();
    ASSERT_EQ(Frames().size(), 2u);
    EXPECT_EQ(Frames()[1]->mTriggeringFrameStartEvent, 3u);
    EXPECT_EQ(AnalyzerRequestCount(), 1u);

    const auto complete = Complete(1, 1);
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->mDataViewState, (RenderViewState{GraphTime(), 1e-05, 1000.0}));
    const std::size_t sent = Frames().size();
    Send(Event(4));
    Drain();
    EXPECT_EQ(Frames().size(), sent);
    EXPECT_EQ(AnalyzerRequestCount(), 1u);

    // A new width: a delta frame at once and, the render being done, render 2.
    mWidth = 800.0;
    Send(Event(5));
    const auto request = AnalyzerRequest(2);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mId, 2u);
    EXPECT_EQ(request->mWidthPx, 800u);
    EXPECT_EQ(Frames().back()->mViewState.mCSSPixelWidth, 800.0);
}

// Only the columns up to the end of the data are rendered: CSS width 1000,
// ratio 2, a 10 s view; at least one CSS pixel is.
TEST_F(FrameAssemblyTest, PhysicalWidthEndsAtTheRenderableEnd)
{
    struct Case {
        const char* mName;
        double mLeft;
        uint32_t mWidthPx;
    };
    const Case cases[] = {
        {"ending 2 s after the data", 2.0, 1600},
        {"wholly after the data", 20.0, 2},
        {"inside the data", 0.0, 2000},
    };
    AddDigital("d", 10.0);
    ConfigureAnalyzer();
    mRatio = 2.0;
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        SetView(c.mLeft, 10.0);
        Send(Event(++id));
        const auto request = AnalyzerRequest(id);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->mLeftEdgeTime, Seconds(c.mLeft));
        EXPECT_EQ(request->mWidthPx, c.mWidthPx);
        ASSERT_NE(Complete(request->mId, id), nullptr);
    }
}

// LatestData puts the newest data at 95% of the view, never before the data.
// (One data length per test: the displayable end never moves back.)
class LatestDataTest : public FrameGraphFixture {
protected:
    void ExpectLeftEdge(double dataSeconds, double left)
    {
        AddDigital("d", dataSeconds);
        mConfiguration.mFollowViewMode = FollowViewMode::LatestData;
        ConfigureAnalyzer();
        SetView(0.0, 4.0);
        Send(Event(1));
        const auto request = AnalyzerRequest(1);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->mLeftEdgeTime, Seconds(left)) << request->mLeftEdgeTime.ToLogString();
        const auto frame = Complete(1, 1);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->mViewState.mLeftEdgeTime, Seconds(left));
        EXPECT_EQ(frame->mFollowViewMode, FollowViewMode::LatestData);
        // The target is set anew at every event, so a render follows each one.
        Send(Event(2));
        ASSERT_NE(AnalyzerRequest(2), nullptr);
    }
};

TEST_F(LatestDataTest, TenSecondsOfDataStartAt6Point2Seconds)
{
    ExpectLeftEdge(10.0, 6.2);
}

TEST_F(LatestDataTest, ThreeSecondsOfDataStartAtZero)
{
    ExpectLeftEdge(3.0, 0.0);
}

// A waiting analyzer trigger hit at 5 s with a 2 s view is shown in the
// middle (left edge 4 s) once the data reaches past the view; until then it
// waits and the view follows the newest data.
class LatestAnalyzerTriggerTest : public FrameGraphFixture {
protected:
    // Renders once without a hit (following the data), then sends the hit,
    // completes that render and returns the next render's request.
    std::shared_ptr<const AnalyzerRenderRequestData> RenderAfterHit(double dataSeconds)
    {
        AddDigital("d", dataSeconds);
        mConfiguration.mFollowViewMode = FollowViewMode::LatestAnalyzerTrigger;
        ConfigureAnalyzer();
        SetView(0.0, 2.0);
        Send(Event(1));
        const auto first = AnalyzerRequest(1);
        EXPECT_NE(first, nullptr);
        if (!first) {
            return nullptr;
        }
        EXPECT_EQ(first->mLeftEdgeTime, Seconds(std::max(0.0, dataSeconds - 1.9)));
        auto hit = std::make_shared<AnalyzerTriggerResultData>();
        hit->mTriggerTime = Seconds(5.0);
        mGraph->PushInput("triggers", 0, hit);
        EXPECT_NE(Complete(1, 1), nullptr);
        Send(Event(2));
        return AnalyzerRequest(2);
    }
};

TEST_F(LatestAnalyzerTriggerTest, HitIsShownOnceTheDataReachesPastTheView)
{
    const auto request = RenderAfterHit(6.5);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mLeftEdgeTime, Seconds(4.0)) << request->mLeftEdgeTime.ToLogString();
    const auto frame = Complete(2, 2);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mViewState.mLeftEdgeTime, Seconds(4.0));
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerTime, Seconds(5.0));
    EXPECT_EQ(frame->mCurrentTrigger.mType, TriggerInfoType::Real);
    EXPECT_FALSE(frame->mCurrentTrigger.mTriggerId.has_value());
}

TEST_F(LatestAnalyzerTriggerTest, HitWaitsWhileTheDataEndsAt4Point05Seconds)
{
    auto request = RenderAfterHit(4.05);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mLeftEdgeTime, Seconds(2.15)) << request->mLeftEdgeTime.ToLogString();
    auto frame = Complete(2, 2);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mCurrentTrigger.mType, TriggerInfoType::Placeholder);

    // More data, and the next render shows the hit that kept waiting.
    ExtendDigital("d", 2.45);
    Send(Event(3));
    request = AnalyzerRequest(3);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mLeftEdgeTime, Seconds(4.0)) << request->mLeftEdgeTime.ToLogString();
    frame = Complete(3, 3);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerTime, Seconds(5.0));
}

// A pinned trigger that left the store is unpinned and the next render shows
// no pin.
TEST_F(FrameAssemblyTest, DroppedPinIsCleared)
{
    AddDigital("d", 10.0);
    AddTrigger(1.0);
    AddTrigger(2.0);
    ConfigureAnalyzer();
    auto pin = std::make_shared<SetPinnedTrigger>();
    pin->mTriggerId = 1;
    Send(pin);
    Send(Event(1));
    auto frame = Complete(1, 1);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mPinnedTriggerId, 1u);

    mCollections->GetTriggerDataCollection()->ReleaseBefore(Seconds(1.5));
    Send(Event(2));
    const auto request = AnalyzerRequest(2);
    ASSERT_NE(request, nullptr);
    frame = Complete(request->mId, 2);
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(frame->mPinnedTriggerId.has_value());
    EXPECT_NE(mLog.Text().find("Pinned trigger not found, clearing"), std::string::npos);
}

// LatestTrigger takes the newest stored trigger and raises the maximum
// trigger to it. The first one goes to the middle of the view; later ones
// keep the view's offset from the current trigger.
TEST_F(FrameAssemblyTest, LatestTriggerRaisesTheMaximumTrigger)
{
    AddDigital("d", 10.0);
    AddTrigger(2.0);
    AddTrigger(4.0);
    mConfiguration.mFollowViewMode = FollowViewMode::LatestTrigger;
    ConfigureAnalyzer();
    SetView(0.0, 1.0);
    Send(Event(1));
    auto request = AnalyzerRequest(1);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mLeftEdgeTime, Seconds(3.5));
    auto frame = Complete(1, 1);
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(frame->mMaxTrigger.has_value());
    EXPECT_EQ(frame->mMaxTrigger->mMaxTriggerId, 2u);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerId, 2u);
    EXPECT_EQ(frame->mViewState.mLeftEdgeTime, Seconds(3.5));

    // Nothing newer: no render.
    Send(Event(2));
    Drain();
    EXPECT_EQ(AnalyzerRequestCount(), 1u);

    AddTrigger(6.5);
    Send(Event(3));
    request = AnalyzerRequest(2);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mLeftEdgeTime, Seconds(6.0));
    frame = Complete(2, 2);
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(frame->mMaxTrigger.has_value());
    EXPECT_EQ(frame->mMaxTrigger->mMaxTriggerId, 3u);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerId, 3u);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerTime, Seconds(6.5));
}

// Captures are stamped in wall-clock time. The first ready trigger goes to
// the middle of the view (a trigger beyond the data is not ready yet), and
// the next keeps the view's offset from it.
TEST_F(FrameAssemblyTest, LatestTriggerFollowsTriggersAtWallClockTimes)
{
    mOrigin = GraphTime(1'700'000'000'000, 0);
    AddDigital("d", 10.0);
    AddTrigger(2.0);
    const uint64_t shown = AddTrigger(4.0);
    const uint64_t beyond = AddTrigger(12.0);
    mConfiguration.mFollowViewMode = FollowViewMode::LatestTrigger;
    ConfigureAnalyzer();
    SetView(0.0, 1.0);
    Send(Event(1));
    auto request = AnalyzerRequest(1);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mLeftEdgeTime, mOrigin + 3.5) << request->mLeftEdgeTime.ToLogString();
    auto frame = Complete(1, 1);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mViewState.mLeftEdgeTime, mOrigin + 3.5) << frame->mViewState.mLeftEdgeTime.ToLogString();
    EXPECT_EQ(frame->mCurrentTrigger.mType, TriggerInfoType::Real);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerId, shown);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerTime, mOrigin + 4.0);
    ASSERT_TRUE(frame->mMaxTrigger.has_value());
    EXPECT_EQ(frame->mMaxTrigger->mMaxTriggerId, shown);

    // The data reaches past the newest trigger: it is shown half a second
    // after the view's left edge, as the one before.
    ExtendDigital("d", 5.0);
    Send(Event(2));
    request = AnalyzerRequest(2);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mLeftEdgeTime, mOrigin + 11.5) << request->mLeftEdgeTime.ToLogString();
    frame = Complete(2, 2);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mViewState.mLeftEdgeTime, mOrigin + 11.5);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerId, beyond);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerTime, mOrigin + 12.0);
}

// A maximum trigger set before any trigger has been shown goes to the middle
// of the view too, even when it is not ready (beyond the data).
TEST_F(FrameAssemblyTest, LatestTriggerGoesToAMaximumTriggerAtWallClockTimes)
{
    mOrigin = GraphTime(1'700'000'000'000, 0);
    AddDigital("d", 10.0);
    const uint64_t maximum = AddTrigger(12.0);
    mConfiguration.mFollowViewMode = FollowViewMode::LatestTrigger;
    ConfigureAnalyzer();
    SetView(0.0, 1.0);
    auto action = std::make_shared<SetMaxTriggerId>();
    action->mTriggerId = maximum;
    Send(action);
    Send(Event(1));
    const auto request = AnalyzerRequest(1);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mLeftEdgeTime, mOrigin + 11.5) << request->mLeftEdgeTime.ToLogString();
    const auto frame = Complete(1, 1);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerId, maximum);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerTime, mOrigin + 12.0);
    EXPECT_EQ(frame->mViewState.mLeftEdgeTime, mOrigin + 11.5) << frame->mViewState.mLeftEdgeTime.ToLogString();
}

// In Single mode the waveforms are tied to the current trigger; once that
// trigger has left the store, the next render shows no waveform while the
// digital channel is still rendered.
TEST_F(FrameAssemblyTest, VanishedWaveformTriggerSuppressesTheWaveforms)
{
    AddDigital("d", 10.0);
    {
        RawWaveformData chunk = Testing::MakeChunk(7, 0, 1, 0, std::vector<int16_t>(1000), GraphTime(), 1);
        chunk.mSamplingConfiguration.mSampleRate = 1000.0;
        mCollections->FindOrCreate_Waveform(DataId("w"))->GetWriter().PushBack(chunk);
    }
    AddTrigger(0.5, Waveform_DataAvailable{7});
    mConfiguration.mWaveformChannelsToRender.emplace_back("w");
    ConfigureAnalyzer();
    SetView(0.0, 1.0);
    Send(Event(1));
    auto frame = Complete(1, 1);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerId, 1u);
    EXPECT_EQ(frame->mWaveformRenderers.count("w"), 1u);
    EXPECT_EQ(frame->mDigitalRenderers.count("d"), 1u);

    mCollections->GetTriggerDataCollection()->ReleaseBefore(Seconds(0.75));
    SetView(0.25, 1.0);
    Send(Event(2));
    const auto request = AnalyzerRequest(2);
    ASSERT_NE(request, nullptr);
    frame = Complete(request->mId, 2);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->mWaveformRenderers.empty());
    EXPECT_EQ(frame->mDigitalRenderers.count("d"), 1u);
}

// Nothing to render, or nowhere to render it: delta frames only.
TEST_F(FrameAssemblyTest, NoRenderWithoutChannelsDataOrWidth)
{
    struct Case {
        const char* mName;
        bool mListed;
        bool mData;
        double mRatio;
    };
    const Case cases[] = {
        {"no channel listed", false, true, 1.0},
        {"no data", true, false, 1.0},
        {"below one physical pixel", true, true, 0.0005},
    };
    ConfigureAnalyzer();
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const std::string channel = "c" + std::to_string(id);
        if (c.mData) {
            AddDigital(channel, 1.0);
        }
        mConfiguration.mDigitalChannelsToRender.clear();
        if (c.mListed) {
            mConfiguration.mDigitalChannelsToRender.emplace_back(channel);
        }
        mRatio = c.mRatio;
        mWidth += 1.0;  // a new view each time
        const std::size_t before = Frames().size();
        Send(Event(++id));
        Drain();
        EXPECT_EQ(Frames().size(), before + 1);
        EXPECT_EQ(AnalyzerRequestCount(), 0u);
    }
}

class MeasurementRequestsTest : public FrameGraphFixture {};

// Without both measurement ports nothing is measured; with them, a render
// without a waveform gets an empty complete result in one delta frame of its
// own, once.
TEST_F(MeasurementRequestsTest, WithoutAWaveformAnEmptyResultGoesOutOnce)
{
    struct Case {
        const char* mName;
        bool mLinked;
        std::size_t mFrames;
    };
    const Case cases[] = {{"no link", false, 1}, {"linked", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        if (c.mLinked) {
            ConnectMeasurements();
        }
        mWidth += 1.0;
        const std::size_t before = Frames().size();
        Send(Event(before + 1));
        Drain();
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), before + c.mFrames);
        EXPECT_TRUE(frames.back()->mDeltaFrame);
        EXPECT_TRUE(frames.back()->mMeasurementResults.empty());
        if (c.mLinked) {
            EXPECT_FALSE(frames.back()->mTriggeringFrameStartEvent.has_value());
        }
        Send(Event(before + 2));
        Drain();
        EXPECT_EQ(Frames().size(), before + c.mFrames);
        EXPECT_TRUE(MeasurementRequests().empty());
    }
}

// Each render without a waveform gets one empty result and one delta frame;
// the results being up to date, later events send nothing more.
TEST_F(MeasurementRequestsTest, EachRenderWithoutAWaveformGetsOneEmptyResult)
{
    AddDigital("d", 10.0);
    ConnectMeasurements();
    ConfigureAnalyzer();
    Send(Event(1));  // the event's delta frame and render 0's empty result
    ASSERT_NE(Complete(1, 1), nullptr);
    const std::size_t before = Frames().size();
    ASSERT_EQ(before, 3u);
    Send(Event(2));
    Drain();
    auto frames = Frames();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_TRUE(frames.back()->mDeltaFrame);
    EXPECT_FALSE(frames.back()->mTriggeringFrameStartEvent.has_value());
    EXPECT_TRUE(frames.back()->mMeasurementResults.empty());
    Send(Event(3));
    Drain();
    EXPECT_EQ(Frames().size(), before + 1);
    EXPECT_TRUE(MeasurementRequests().empty());
}

// A render on a waveform trigger is measured over its own interval, at most
// once per 0.2 s of the steady clock counted from the request of the results
// shown; the answer goes out in a delta frame.
TEST_F(MeasurementRequestsTest, WaveformRendersAreMeasuredAtMostEveryFifthOfASecond)
{
    AddDigital("d", 10.0);
    AddTrigger(0.5, Waveform_DataAvailable{7});
    ConnectMeasurements();
    ConfigureAnalyzer();
    auto pin = std::make_shared<SetPinnedTrigger>();
    pin->mTriggerId = 1;
    Send(pin);
    SetView(0.0, 1.0);
    Send(Event(1));  // an empty result for render 0, then render 1
    ASSERT_NE(Complete(1, 1), nullptr);

    mClock->Advance(100ms);
    Send(Event(2));
    Drain();
    EXPECT_TRUE(MeasurementRequests().empty());

    mClock->Advance(100ms);
    Send(Event(3));
    Drain();
    auto requests = MeasurementRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->mId, 1u);
    EXPECT_EQ(requests[0]->mWaveformId, 7u);
    EXPECT_EQ(requests[0]->mInterval, (GraphInterval{GraphTime(), Seconds(1.0)}));
    // One request at a time.
    Send(Event(4));
    Drain();
    EXPECT_EQ(MeasurementRequests().size(), 1u);

    auto answer = std::make_shared<MeasurementsResultData>();
    answer->mId = 1;
    answer->mResult.mComplete = true;
    answer->mResult.mMeasurerResults.resize(2);
    const std::size_t before = Frames().size();
    mGraph->PushInput("measured", 0, answer);
    Drain();
    auto frames = Frames();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_TRUE(frames.back()->mDeltaFrame);
    EXPECT_EQ(frames.back()->mMeasurementResults.size(), 2u);

    // Render 2 (a pan) completes 0.1 s after the request: it waits.
    SetView(0.5, 1.0);
    Send(Event(5));
    ASSERT_NE(Complete(2, 2), nullptr);
    EXPECT_EQ(CompleteFrame(2)->mMeasurementResults.size(), 2u);
    mClock->Advance(100ms);
    Send(Event(6));
    Drain();
    EXPECT_EQ(MeasurementRequests().size(), 1u);
    mClock->Advance(100ms);
    Send(Event(7));
    Drain();
    requests = MeasurementRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]->mId, 2u);
    EXPECT_EQ(requests[1]->mInterval, (GraphInterval{Seconds(0.5), Seconds(1.5)}));
}

} // namespace
} // namespace Varnel::Graph
