/*
 * Calls the rendering manager node directly, without a graph, and reads its members to see what
 * each event changed. The first suite covers the state of a new node, its declared ports, and how
 * HandlePipeData queues actions until a frame start and keeps or drops analyzer, trigger and
 * measurement results. The second covers connections: pipes that count once both their ports are
 * joined, and APIs stored by kind and index. Several tests use the fixture's initialized node;
 * others build a bare one so that nothing done earlier shows in it.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "fake_analyzer_api.h"
#include "rendering_manager_node_fixture.h"

#include "measurement_node/measurement_node.h"
#include "measurement_node/measurement_node_messages.h"
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_instrument_node.h"
#include "test_support/log_capture.h"
#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::Seconds;

// Adds nothing to the fixture; the separate class gives these tests a suite name of their own.
class RenderingManagerNodeTest : public Testing::RenderingManagerNodeFixture {};

TEST_F(RenderingManagerNodeTest, NewNodeHoldsItsDefaults)
{
    RenderingManagerNode node;
    EXPECT_EQ(node.GetState(), nullptr);
    // The view begins at the GraphTime origin with a time scale of 1e-05 s and a width of 300 CSS
    // pixels, so both are nonzero before any frame start has supplied a width.
    EXPECT_EQ(node.mViewState, (RenderViewState{GraphTime(), 1e-05, 300.0}));
    EXPECT_EQ(node.mFrameConfiguration, FrameConfiguration());
    EXPECT_EQ(node.mConfigureRendersCount, 0u);
    EXPECT_EQ(node.mFrameStartTimestamp, 0.0);
    EXPECT_FALSE(node.mInProgressRender || node.mPendingNavigation || node.mPinnedTrigger || node.mMaxTrigger ||
                 node.mRunningAnimation || node.mActiveAnimation || node.mPendingAnalyzerTriggerTime ||
                 node.mMeasurementResults || node.mPendingMeasurement || node.mLastFrame);
    // Unlike the current view, the last completed render begins with zero scale and width and id
    // 0, as no render has been completed yet.
    const RenderingManagerNode::RenderParams& last = node.mLastCompletedRender;
    EXPECT_EQ(last.mId, 0u);
    EXPECT_EQ(last.mViewState, (RenderViewState{GraphTime(), 0.0, 0.0}));
    EXPECT_EQ(last.mCurrentTrigger.mType, TriggerInfoType::Placeholder);
    EXPECT_EQ(last.mImplicitTrigger.mType, TriggerInfoType::Placeholder);
    EXPECT_FALSE(last.mCurrentTrigger.mTriggerId || last.mCurrentTrigger.mWaveformId ||
                 last.mCurrentTrigger.mConfigurationCallId);
    EXPECT_TRUE(last.mDataIntervals.empty());
    // 10'000'000'000'000 ms is 1e10 s, roughly 317 years to either side of the origin.
    EXPECT_EQ(node.mViewLimits.mMinLeftEdgeTime, GraphTime(-10'000'000'000'000, 0.0));
    EXPECT_EQ(node.mViewLimits.mMaxLeftEdgeTime, GraphTime(10'000'000'000'000, 0.0));
}

TEST_F(RenderingManagerNodeTest, InitializeDeclaresTheSevenPorts)
{
    // The number is maxPipes: 1 lets a port take a single pipe, while 0 sets no bound, so
    // analyzers and trigger sources can each have a pipe index of their own.
    const std::map<std::string, uint64_t> inputs = {{"events-in", 1},
                                                    {"analyzer-render-responses", 0},
                                                    {"measurement-render-responses", 1},
                                                    {"trigger-events-in", 0}};
    const std::map<std::string, uint64_t> outputs = {
        {"frame-out", 1}, {"analyzer-render-requests", 0}, {"measurement-render-requests", 1}};
    // Copied into plain maps so that one comparison catches a missing port, an extra one and a
    // changed limit.
    std::map<std::string, uint64_t> declaredInputs;
    for (const auto& [name, port] : mConfiguration.inputs) {
        declaredInputs[name] = port.maxPipes;
        // An empty type list fits HandlePipeData, which takes actions and frame starts on any
        // input port.
        EXPECT_TRUE(port.dataTypes.empty());
    }
    std::map<std::string, uint64_t> declaredOutputs;
    for (const auto& [name, port] : mConfiguration.outputs) {
        declaredOutputs[name] = port.maxPipes;
    }
    EXPECT_EQ(declaredInputs, inputs);
    EXPECT_EQ(declaredOutputs, outputs);
    EXPECT_EQ(mConfiguration.api, nullptr);
    // Initialize stores the provider's render executor, and GetTaskExecutor has to hand back that
    // same one.
    EXPECT_EQ(mNode.mRenderTaskExecutor, mInjector.Get<TaskExecutorProvider>()->GetRenderExecutor());
    EXPECT_EQ(mNode.GetTaskExecutor(mInjector), mNode.mRenderTaskExecutor);
}

TEST_F(RenderingManagerNodeTest, InitializeNeedsADataCollectionManager)
{
    // A separate injector is needed because the fixture's own already holds a
    // DataCollectionManager.
    DependencyInjector injector;
    injector.Add(std::make_shared<DefaultTaskExecutorProvider>());
    RenderingManagerNode node;
    try {
        (void)node.Initialize(injector, {});
        FAIL() << "no DataCollectionManager";
    } catch (const VarnelException& error) {
        EXPECT_NE(std::string(error.what()).find("Unable to obtain desired interface"), std::string::npos);
    }
}

// Actions are taken on any input port, kept in arrival order and applied
// together at the next frame start.
TEST_F(RenderingManagerNodeTest, ActionsFromAnyPortAreAppliedInArrivalOrderAtTheNextFrame)
{
    // Leaves a known view, 1 s across 1000 pixels starting at 10 s, and an empty queue, since it
    // runs a whole frame.
    StartAt(10.0, 1.0);
    auto configure = std::make_shared<ConfigureRenders>();
    configure->mAnalyzerRequestTemplates[3] = AnalyzerRenderRequestData();
    mNode.HandlePipeData("trigger-events-in", 4, std::make_shared<AnimateViewStatePanPixels>(Testing::PanPixels(100, 0)));
    mNode.HandlePipeData("events-in", 0, configure);
    mNode.HandlePipeData("analyzer-render-responses", 2,
                         std::make_shared<AnimateViewStatePanPixels>(Testing::PanPixels(-300, 0)));
    ASSERT_EQ(mNode.mPendingActions.size(), 3u);
    // index() is the position of the alternative in the Action variant, 1 for a pan by pixels and
    // 10 for ConfigureRenders, so reordering the variant changes these numbers.
    EXPECT_EQ(mNode.mPendingActions[0].index(), 1u);
    EXPECT_EQ(mNode.mPendingActions[1].index(), 10u);
    EXPECT_EQ(std::get<AnimateViewStatePanPixels>(mNode.mPendingActions[2]).mDeltaCSSPixels, -300.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.0));  // nothing applied on arrival

    // Built by hand because Frame calls ApplyFrameStartView directly, while here the event has to
    // pass through HandlePipeData.
    auto event = std::make_shared<FrameStartEvent>();
    event->mStartTimestamp = TimestampMilliseconds(40.0);
    event->mCSSPixelWidth = 1000.0;
    event->mPhysicalPixelRatio = 1.0;
    mNode.HandlePipeData("measurement-render-responses", 0, event);  // a frame start on any port
    EXPECT_TRUE(mNode.mPendingActions.empty());
    // With 1 s across 1000 pixels, 100 pixels are 0.1 s and -300 pixels are -0.3 s: 10.0 + 0.1 -
    // 0.3 = 9.8. Both pans have a duration of 0, so they are complete within this one frame, and
    // the second continues from where the first ended.
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(9.8));
    EXPECT_EQ(mNode.mConfigureRendersCount, 1u);
    EXPECT_EQ(mNode.mAnalyzerRequestTemplates.count(3), 1u);
    EXPECT_EQ(mNode.mFrameStartTimestamp, 40.0);
}

TEST_F(RenderingManagerNodeTest, AnalyzerResultsKeepTheFirstAnswerOfTheRenderInFlight)
{
    auto result = [](uint64_t id) {
        auto data = std::make_shared<AnalyzerRenderResultData>();
        data->mId = id;
        return data;
    };
    mNode.HandlePipeData("analyzer-render-responses", 1, result(0));  // nothing in flight
    EXPECT_TRUE(mNode.mAnalyzerRenderResults.empty());

    // Puts a render with id 5 in flight without the work of starting one. Results are matched
    // against this id, so 4 counts as stale and 5 as an answer.
    mNode.mInProgressRender.emplace();
    mNode.mInProgressRender->mId = 5;
    // Analyzer 3 never answers, so the render stays in flight.
    mNode.mAnalyzerPipes = {1, 2, 3};
    mNode.mRequestedAnalyzerPipes = {1, 2, 3};
    mNode.HandlePipeData("analyzer-render-responses", 1, result(4));  // stale
    EXPECT_TRUE(mNode.mAnalyzerRenderResults.empty());
    auto first = result(5);
    mNode.HandlePipeData("analyzer-render-responses", 1, first);
    mNode.HandlePipeData("analyzer-render-responses", 1, result(5));  // repeated on the same pipe
    mNode.HandlePipeData("analyzer-render-responses", 2, result(5));
    ASSERT_EQ(mNode.mAnalyzerRenderResults.size(), 2u);
    // Comparing the pointers shows that the repeated answer, which has the same id, didn't replace
    // the first.
    EXPECT_EQ(mNode.mAnalyzerRenderResults.at(1), first);
}

TEST_F(RenderingManagerNodeTest, TheFirstAnalyzerTriggerTimeIsKept)
{
    auto trigger = [](double seconds) {
        auto data = std::make_shared<AnalyzerTriggerResultData>();
        data->mTriggerTime = Seconds(seconds);
        return data;
    };
    mNode.HandlePipeData("trigger-events-in", 0, trigger(3.0));
    // Another pipe makes no difference: the node holds a single pending time for the whole port,
    // and the first to arrive stays until it is cleared.
    mNode.HandlePipeData("trigger-events-in", 7, trigger(4.0));
    ASSERT_TRUE(mNode.mPendingAnalyzerTriggerTime.has_value());
    EXPECT_EQ(*mNode.mPendingAnalyzerTriggerTime, Seconds(3.0));

    // A change of the follow mode clears it.
    mFrameConfiguration.mFollowViewMode = FollowViewMode::LatestAnalyzerTrigger;
    // The new mode reaches the node with the frame start, so the time is cleared here and not by
    // the assignment above.
    Frame(0.0);
    EXPECT_FALSE(mNode.mPendingAnalyzerTriggerTime.has_value());
}

// Results that are not the answer to the pending request are dropped with a
// warning instead of ending the process.
TEST_F(RenderingManagerNodeTest, MeasurementResultsMustAnswerThePendingRequest)
{
    // One capture serves all the cases. The warnings searched for differ, so text logged by an
    // earlier case can't satisfy a later one.
    Varnel::Testing::LogCapture log;
    struct Case {
        const char* mName;
        bool mComplete;
        std::optional<uint64_t> mPendingRender;
        uint64_t mResultRender;
        const char* mWarning;
    };
    const Case cases[] = {
        {"incomplete", false, 3, 3, "Incomplete measurement results not currently supported"},
        {"unrequested", true, std::nullopt, 3, "Measurement results received without a pending measurement"},
        {"another render", true, 3, 2, "Measurement results for render 2 dropped: the pending measurement is for render 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // The cases share the fixture's node, so each sets up its pending request anew.
        mNode.mPendingMeasurement.reset();
        if (c.mPendingRender) {
            // The fields are the render id and then the request time; 77 is an arbitrary mark that
            // can be recognized in the accepted results below.
            mNode.mPendingMeasurement = RenderingManagerNode::PendingMeasurement{*c.mPendingRender, 77, {}};
        }
        auto results = std::make_shared<MeasurementsResultData>();
        results->mId = c.mResultRender;
        results->mResult.mComplete = c.mComplete;
        mNode.HandlePipeData("measurement-render-responses", 0, results);
        EXPECT_FALSE(mNode.mMeasurementResults.has_value());
        // A dropped answer doesn't use up the request: it stays pending, so the matching results
        // can still be taken.
        EXPECT_EQ(mNode.mPendingMeasurement.has_value(), c.mPendingRender.has_value());
        EXPECT_NE(log.Text().find(c.mWarning), std::string::npos);
    }

    mNode.mPendingMeasurement = RenderingManagerNode::PendingMeasurement{3, 77, {}};
    auto results = std::make_shared<MeasurementsResultData>();
    results->mId = 3;
    results->mResult.mComplete = true;
    // Read before the results are handled, which makes it a lower bound for mReceiveTime. The
    // division by 100 has to agree with the unit the node stores, or the comparison below means
    // nothing.
    const auto before = std::chrono::system_clock::now().time_since_epoch().count() / 100;
    mNode.HandlePipeData("measurement-render-responses", 0, results);
    ASSERT_TRUE(mNode.mMeasurementResults.has_value());
    EXPECT_EQ(mNode.mMeasurementResults->mRenderId, 3u);
    EXPECT_EQ(mNode.mMeasurementResults->mRequestTime, 77);
    EXPECT_GE(mNode.mMeasurementResults->mReceiveTime, before);
    EXPECT_EQ(mNode.mMeasurementResults->mResults, results);
    EXPECT_FALSE(mNode.mPendingMeasurement.has_value());
    // Only the accepted results go out, in a delta frame of their own.
    ASSERT_EQ(mSent.size(), 1u);
    // mSent has been collecting since the fixture was built, so the count of 1 also shows that the
    // three refused cases sent nothing.
    EXPECT_EQ(mSent[0].mPort, "frame-out");
    const auto frame = std::dynamic_pointer_cast<const RenderedFrameData>(mSent[0].mData);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->mDeltaFrame);
    EXPECT_EQ(frame, mNode.mLastFrame);
}

TEST_F(RenderingManagerNodeTest, DestructionCancelsEveryRenderTaskFirst)
{
    auto executor = mInjector.Get<TaskExecutorProvider>()->GetRenderExecutor();
    // Held outside the node's scope so that the status can still be read once the node is gone.
    std::vector<Tasks::TaskHandle> tasks;
    {
        RenderingManagerNode node;
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(executor->CreateTask([](Tasks::TaskHandle&) {}, "render", 0, 0));
        }
        // One task goes into each of three render maps, so a map left out of the cancelling shows
        // up as a task with another status.
        node.mDigitalRenders["d"].mTask = tasks[0];
        node.mAnalogRenders["a"].mTask = tasks[1];
        node.mWaveformRenders["w"].mTask = tasks[2];
    }
    for (const Tasks::TaskHandle& task : tasks) {
        EXPECT_EQ(task.GetStatus(), Tasks::Status::Cancelled);
    }
}

class RenderingManagerConnectionsTest : public Testing::RenderingManagerNodeFixture {};

TEST_F(RenderingManagerConnectionsTest, AnalyzerPipesNeedBothPorts)
{
    enum Step { ConnectRequest, ConnectResponse, DisconnectRequest, DisconnectResponse };
    struct Case {
        const char* mName;
        std::vector<std::pair<Step, uint64_t>> mSteps;
        std::set<uint64_t> mPipes;
        std::set<uint64_t> mRequests;
        std::set<uint64_t> mResponses;
    };
    // A pipe index counts when both sets hold it. In the one-sided case the requests hold 5 and
    // the responses 4, so there is no common pipe. Where one side drops 3, the pair goes but the
    // other side keeps its 3, which is why reconnecting the dropped side alone restores it.
    const Case cases[] = {
        {"request then response", {{ConnectRequest, 3}, {ConnectResponse, 3}}, {3}, {3}, {3}},
        {"response then request", {{ConnectResponse, 3}, {ConnectRequest, 3}}, {3}, {3}, {3}},
        {"one-sided", {{ConnectResponse, 4}, {ConnectRequest, 5}}, {}, {5}, {4}},
        {"response dropped", {{ConnectRequest, 3}, {ConnectResponse, 3}, {DisconnectResponse, 3}}, {}, {3}, {}},
        {"response reconnected",
         {{ConnectRequest, 3}, {ConnectResponse, 3}, {DisconnectResponse, 3}, {ConnectResponse, 3}}, {3}, {3}, {3}},
        {"request dropped", {{ConnectRequest, 3}, {ConnectResponse, 3}, {DisconnectRequest, 3}}, {}, {}, {3}},
        {"unknown index dropped", {{ConnectRequest, 3}, {ConnectResponse, 3}, {DisconnectRequest, 9}}, {3}, {3}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // A fresh node for each case keeps pipes from carrying over. It is neither attached nor
        // initialized, and the connect and disconnect calls have to work without either.
        RenderingManagerNode node;
        for (const auto& [step, index] : c.mSteps) {
            switch (step) {
            case ConnectRequest:
                node.ConnectOutputPipe("analyzer-render-requests", index);
                break;
            case ConnectResponse:
                node.ConnectInputPipe("analyzer-render-responses", index);
                break;
            case DisconnectRequest:
                node.DisconnectOutputPipe("analyzer-render-requests", index);
                break;
            case DisconnectResponse:
                node.DisconnectInputPipe("analyzer-render-responses", index);
                break;
            }
        }
        EXPECT_EQ(node.mAnalyzerPipes, c.mPipes);
        EXPECT_EQ(node.mAnalyzerRequestPipes, c.mRequests);
        EXPECT_EQ(node.mAnalyzerResponsePipes, c.mResponses);
    }
}

TEST_F(RenderingManagerConnectionsTest, MeasurementNeedsBothPorts)
{
    RenderingManagerNode& node = mNode;
    node.ConnectInputPipe("measurement-render-responses", 0);
    EXPECT_FALSE(node.mMeasurementConnected);
    node.ConnectOutputPipe("measurement-render-requests", 0);
    EXPECT_TRUE(node.mMeasurementConnected);
    // Losing one side clears the joint flag and leaves the other side's own flag set, so the next
    // ConnectOutputPipe is enough to bring the connection back.
    node.DisconnectOutputPipe("measurement-render-requests", 0);
    EXPECT_FALSE(node.mMeasurementConnected);
    EXPECT_TRUE(node.mMeasurementResponsesConnected);
    node.ConnectOutputPipe("measurement-render-requests", 0);
    EXPECT_TRUE(node.mMeasurementConnected);
    node.DisconnectInputPipe("measurement-render-responses", 0);
    EXPECT_FALSE(node.mMeasurementConnected);
    EXPECT_TRUE(node.mMeasurementRequestsConnected);
    node.ConnectInputPipe("measurement-render-responses", 0);
    EXPECT_TRUE(node.mMeasurementConnected);
    // The other ports change nothing.
    node.ConnectInputPipe("events-in", 0);
    node.ConnectInputPipe("trigger-events-in", 2);
    node.ConnectOutputPipe("frame-out", 0);
    node.DisconnectOutputPipe("frame-out", 0);
    EXPECT_TRUE(node.mMeasurementConnected);
    EXPECT_TRUE(node.mAnalyzerPipes.empty());
}

// An Api of a kind the node doesn't know, used to reach the path that logs it and leaves it out.
class OtherApi : public Api {};

TEST_F(RenderingManagerConnectionsTest, ApisAreKeptByKindAndIndex)
{
    Varnel::Testing::LogCapture log;
    auto firstAnalyzer = std::make_shared<Testing::FakeAnalyzerApi>();
    auto secondAnalyzer = std::make_shared<Testing::FakeAnalyzerApi>();
    auto firstScope = std::make_shared<MsoOscilloscopeNodeApi>(nullptr);
    auto secondScope = std::make_shared<MsoOscilloscopeNodeApi>(nullptr);
    auto measurement =
        std::make_shared<MeasurementNodeApi>(std::make_shared<ConfigurationChangedCallbacks>());

    mNode.SetApi(firstAnalyzer, 1);
    mNode.SetApi(secondAnalyzer, 1);  // the index is taken: the first stays
    mNode.SetApi(secondAnalyzer, 2);
    mNode.SetApi(firstScope, 5);
    mNode.SetApi(secondScope, 6);  // replaces the first
    mNode.SetApi(measurement, 8);
    mNode.SetApi(std::make_shared<OtherApi>(), 9);  // refused, the process goes on

    // Two rules meet here: an analyzer index keeps its first API, so the second try at index 1
    // changed nothing, while the single oscilloscope slot takes the latest API together with its
    // index.
    ASSERT_EQ(mNode.mAnalyzerApis.size(), 2u);
    EXPECT_EQ(mNode.mAnalyzerApis.at(1), firstAnalyzer);
    EXPECT_EQ(mNode.mAnalyzerApis.at(2), secondAnalyzer);
    EXPECT_EQ(mNode.mOscilloscopeApi, secondScope);
    EXPECT_EQ(mNode.mOscilloscopeApiIndex, 6u);
    EXPECT_EQ(mNode.mMeasurementApi, measurement);
    EXPECT_EQ(mNode.mMeasurementApiIndex, 8u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Connecting analyzer API"), std::string::npos);
    EXPECT_NE(text.find("Connecting oscilloscope API"), std::string::npos);
    EXPECT_NE(text.find("Connecting measurement API"), std::string::npos);
    EXPECT_NE(text.find("Unsupported API type"), std::string::npos);

    // Clearing goes by the index now held: 5 was given up when the API at 6 took over, so a late
    // ClearApi for it must not remove the newer one.
    mNode.ClearApi(5);  // the old oscilloscope index: nothing
    EXPECT_EQ(mNode.mOscilloscopeApi, secondScope);
    mNode.ClearApi(6);
    EXPECT_EQ(mNode.mOscilloscopeApi, nullptr);
    EXPECT_FALSE(mNode.mOscilloscopeApiIndex.has_value());
    EXPECT_EQ(mNode.mAnalyzerApis.size(), 2u);
    EXPECT_EQ(mNode.mMeasurementApi, measurement);
    mNode.ClearApi(1);
    mNode.ClearApi(8);
    // An index that was never set is ignored, and the analyzer at 2 stays.
    mNode.ClearApi(42);
    EXPECT_EQ(mNode.mAnalyzerApis.count(1), 0u);
    EXPECT_EQ(mNode.mAnalyzerApis.count(2), 1u);
    EXPECT_EQ(mNode.mMeasurementApi, nullptr);
    EXPECT_FALSE(mNode.mMeasurementApiIndex.has_value());
}

// The analyzer APIs feed the channel data intervals under "analyzer/<index>".
TEST_F(RenderingManagerConnectionsTest, AnalyzerApisFeedTheChannelIntervals)
{
    auto frames = std::make_shared<AnalyzerDataCollection>();
    frames->PushBack(FrameV2Data{"x", GraphInterval{Seconds(1), Seconds(2)}, {}});
    mNode.SetApi(std::make_shared<Testing::FakeAnalyzerApi>(frames), 7);
    // This channel adds no entry to the result, so the single interval expected below is the
    // analyzer's, from 1 s to 2 s under the key for index 7.
    mFrameConfiguration.mCapturingChannels = {DataId("none")};
    const ChannelDataIntervals intervals = mNode.CollectChannelDataIntervals();
    ASSERT_EQ(intervals.size(), 1u);
    EXPECT_EQ(intervals.at(AnalyzerChannelKey(7)), (GraphInterval{Seconds(1), Seconds(2)}));
    // A frame start brings both intervals up to date. With one channel interval to go by, each
    // equals it, 1 s to 2 s.
    Frame(0.0);
    EXPECT_EQ(mNode.mDisplayableInterval, (GraphInterval{Seconds(1), Seconds(2)}));
    EXPECT_EQ(mNode.mRenderableInterval, (GraphInterval{Seconds(1), Seconds(2)}));
}

} // namespace
} // namespace Varnel::Graph
