/*
 * Drives a rendering manager node through whole render cycles and checks the frames that come out.
 * A typical test fills the data collections, lists the channels to render, starts a render on the
 * node's mailbox, drains the tasks and reads the resulting frames and the node's own tables.
 * Replaced render functions record the requests they get, wait inside a render or throw, which
 * makes the order of events and the failures repeatable. Node state is mostly changed inside
 * OnMailbox, and direct reads from the test thread come after a drain or while the render is held.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "render_pipeline_fixture.h"

#include "analog_data/analog_data.h"
#include "analog_data/analog_data_collection.h"
#include "digital_data_testing/digital_test_support.h"
#include "test_support/log_capture.h"
#include "test_support/wait.h"
#include "trigger_data/trigger_data_collection.h"
#include "varnel_base/varnel_log.h"
#include "waveform_data/waveform_data_collection.h"
#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

using Params = RenderingManagerNode::RenderDispatchParams;

// Default-constructed GraphTime is the zero point used here for views, triggers and sampling
// configurations alike, so At(0.5) is the time of sample 500 in a 1 kS/s channel.
GraphTime At(double seconds)
{
    return GraphTime() + seconds;
}

// Holds render tasks inside their render until the test opens it.
class Gate {
public:
    // A promise accepts only one set_value, and a second one throws, so call_once lets more than
    // one task go through the same gate. The wait gives up after 30 seconds and its result is
    // ignored: a test that fails before it opens the gate then ends late instead of hanging.
    void Pass()
    {
        std::call_once(mEnteredOnce, [this] { mEntered.set_value(); });
        (void)mOpened.wait_for(std::chrono::seconds(30));
    }
    // Returns false if no task has arrived within 30 seconds. Callers assert on it, because what
    // they check next only means something while a task is inside its render.
    [[nodiscard]] bool WaitEntered()
    {
        return mEnteredFuture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    // May be called once per gate, since a second set_value on the same promise throws. Calling it
    // before a task arrives is fine: Pass then returns at once.
    void Open() { mOpen.set_value(); }

private:
    std::once_flag mEnteredOnce;
    // Each promise has to stay above the future taken from it, because members are initialised in
    // the order of their declaration and get_future needs a promise that already exists.
    std::promise<void> mEntered;
    std::future<void> mEnteredFuture = mEntered.get_future();
    std::promise<void> mOpen;
    std::shared_future<void> mOpened = mOpen.get_future().share();
};

// Raises the frame code's log level for one test.
class DebugFrameLog {
public:
    // The destructor sets the level to Info and does not restore what was there before, so two of
    // these in nested scopes would leave the outer one without debug output.
    DebugFrameLog() { ApplyLoggerSettings({{"rendering.frame", LogLevels::Debug}}); }
    ~DebugFrameLog() { ApplyLoggerSettings({{"rendering.frame", LogLevels::Info}}); }
    // A copy would put the level back to Info when it is destroyed, while the first object is
    // still in use.
    DebugFrameLog(const DebugFrameLog&) = delete;
    DebugFrameLog& operator=(const DebugFrameLog&) = delete;
};

// Adds helpers for filling channels, triggers and analyzers to the shared fixture. Storing data
// and rendering it are separate steps: the Add helpers only fill the collections, and a channel is
// rendered once ListChannels names it. Tests can therefore list channels that have no data.
class RenderPipelineTest : public Testing::RenderPipelineFixture {
protected:
    // 1000 samples at 1 kS/s from time zero, alternating every 100.
    void AddDigital(const std::string& id)
    {
        auto collection = mCollections->FindOrCreate_Digital(DataId(id));
        auto writer = collection->GetWriter();
        // Needed before a render can use the channel: a collection without a sampling
        // configuration counts as not ready and gets an empty result instead of a task.
        writer.SetSamplingConfiguration({1000.0, GraphTime()});
        // Ten runs of 100 samples starting with Low: samples 0 to 99 are low, 100 to 199 high and
        // so on. At 1 kS/s that makes an edge every 0.1 s and one second of data.
        writer.PushBack(Testing::MakeDigitalData({100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
                                                 Digital::BitState::Low));
    }

    void AddAnalog(const std::string& id)
    {
        auto collection = mCollections->FindOrCreate_Analog(DataId(id));
        collection->SetSamplingConfiguration({1000.0, GraphTime()});
        auto samples = std::make_shared<std::vector<int16_t>>();
        for (int i = 0; i < 1000; ++i) {
            // A ramp from 0 to 49 that starts again every 50 samples, so every 50 ms at 1 kS/s.
            // The 1000 samples hold 20 ramps.
            samples->push_back(static_cast<int16_t>(i % 50));
        }
        // A failed ASSERT in a helper returns from the helper only. The test itself goes on, with
        // a channel that has no samples.
        ASSERT_TRUE(collection->PushBack(std::make_shared<AnalogData>(samples)));
    }

    // One single-chunk waveform per entry {waveform id, trigger id}, 10 ms
    // each at 1 kS/s, one after the other from time zero.
    void AddWaveforms(const std::string& id, const std::vector<std::pair<uint64_t, uint64_t>>& waveforms)
    {
        auto collection = mCollections->FindOrCreate_Waveform(DataId(id));
        auto writer = collection->GetWriter();
        int64_t first = 0;
        for (const auto& [waveformId, triggerId] : waveforms) {
            // The running sample index puts the waveforms back to back. For {10, 3}, {11, 5}, {12,
            // 8} they start at samples 0, 10 and 20, which is 0, 10 and 20 ms.
            RawWaveformData chunk =
                Testing::MakeChunk(waveformId, 0, 1, first, std::vector<int16_t>(10, int16_t{7}), GraphTime(), triggerId);
            chunk.mSamplingConfiguration = {1000.0, GraphTime()};
            writer.PushBack(chunk);
            first += 10;
        }
    }

    uint64_t AddTrigger(uint64_t id, double seconds, TriggerWaveform waveform)
    {
        TriggerData trigger;
        trigger.mId = id;
        trigger.mTime = At(seconds);
        trigger.mIsReal = true;
        trigger.mWaveform = waveform;
        auto writer = mCollections->GetTriggerDataCollection()->GetWriter();
        // The id is set by the caller and not handed out by the collection, so that tests can name
        // the same trigger in a render's parameters and in the expected summary ids.
        writer.PushTriggerWithManualId(trigger);
        return id;
    }

    // Connects analyzer pipe `index` on both ports, with a template.
    void ConnectAnalyzer(uint64_t index)
    {
        // The marker limit and the channel depend on the index, so a request shows which template
        // it was made from: analyzer 3 has a limit of 43 and channel 3. A render asks an analyzer
        // only if it has a template and both of its pipes are connected, which is why all three
        // are set here.
        AnalyzerRenderRequestData request;
        request.mMaximumMarkerResults = 40 + static_cast<uint32_t>(index);
        request.mChannels = {static_cast<uint32_t>(index)};
        mNode->mAnalyzerRequestTemplates[index] = request;
        mNode->ConnectInputPipe("analyzer-render-responses", index);
        mNode->ConnectOutputPipe("analyzer-render-requests", index);
    }

    void Answer(uint64_t analyzer, const std::shared_ptr<AnalyzerRenderResultData>& answer)
    {
        // The handler has finished when this returns. The lambda refers to the caller's arguments,
        // and tests read the frames straight after an answer without draining.
        OnMailbox([&] { mNode->HandlePipeData("analyzer-render-responses", analyzer, answer); });
    }

    static std::shared_ptr<AnalyzerRenderResultData> AnalyzerAnswer(uint64_t renderId)
    {
        auto answer = std::make_shared<AnalyzerRenderResultData>();
        answer->mId = renderId;
        return answer;
    }

    // Replaces all three lists at once, so a kind passed as an empty list is not rendered at all,
    // even if its collections hold data.
    void ListChannels(std::vector<std::string> digital, std::vector<std::string> analog,
                      std::vector<std::string> waveform)
    {
        auto ids = [](const std::vector<std::string>& names) {
            std::vector<DataId> result;
            for (const std::string& name : names) {
                result.emplace_back(name);
            }
            return result;
        };
        mNode->mFrameConfiguration.mDigitalChannelsToRender = ids(digital);
        mNode->mFrameConfiguration.mAnalogChannelsToRender = ids(analog);
        mNode->mFrameConfiguration.mWaveformChannelsToRender = ids(waveform);
    }
};

// Without channels and analyzers a render still asks for its trigger summary
// and sends its frame once that is in, not before.
TEST_F(RenderPipelineTest, EmptyListsWaitOnlyForTheTriggerSummary)
{
    Gate gate;
    SetRenderFunctions([&gate](RenderFunctions& functions) {
        // Keeps the only task of this render inside its function, so that the state between the
        // start and the completion can be looked at for as long as needed.
        functions.mTriggerSummary = [&gate](const GraphInterval&, RenderFunctions::WaveformReaders, TriggerRange,
                                            std::vector<uint64_t>) {
            gate.Pass();
            return TriggerSummary{};
        };
    });
    OnMailbox([&] { StartRender(1, View()); });
    ASSERT_TRUE(gate.WaitEntered());
    // The task is held at the gate and nothing has been delivered to the node yet, so these reads
    // from the test thread see the state the start left behind.
    EXPECT_TRUE(mNode->mDigitalRenders.empty());
    EXPECT_TRUE(mNode->mAnalogRenders.empty());
    EXPECT_TRUE(mNode->mWaveformRenders.empty());
    EXPECT_TRUE(mNode->mTriggerSummaryRequested);
    EXPECT_EQ(mNode->mRenderTasks.size(), 1u);
    EXPECT_TRUE(mNode->mInProgressRender.has_value());
    EXPECT_TRUE(Frames().empty());
    gate.Open();
    Drain();

    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    const RenderedFrameData& frame = *frames[0];
    EXPECT_FALSE(frame.mDeltaFrame);
    ASSERT_TRUE(frame.mTriggerSummary.has_value());
    ASSERT_NE(*frame.mTriggerSummary, nullptr);
    EXPECT_EQ((*frame.mTriggerSummary)->mId, 1);
    EXPECT_TRUE(frame.mDigitalRenderers.empty());
    EXPECT_TRUE(frame.mAnalogRenderers.empty());
    EXPECT_TRUE(frame.mWaveformRenderers.empty());
    EXPECT_TRUE(frame.mAnalyzerRenderers.empty());
    EXPECT_FALSE(mNode->mInProgressRender.has_value());
    EXPECT_EQ(mNode->mLastCompletedRender.mId, 1u);
    EXPECT_EQ(mNode->mLastFrame, frames[0]);
    EXPECT_FALSE(mNode->mTriggerSummary.has_value()) << "the summary leaves with the frame";
}

// A channel whose collection is missing or does not know its sampling yet
// gets an empty result with the render id at once and no task.
TEST_F(RenderPipelineTest, ChannelsWithoutReadyDataCountAsRenderedAtOnce)
{
    (void)mCollections->FindOrCreate_Digital(DataId("not ready"));
    (void)mCollections->FindOrCreate_Analog(DataId("analog not ready"));
    // Covers both ways of not being ready: a collection that exists but has no sampling
    // configuration, and an id for which there is no collection.
    ListChannels({"not ready", "missing"}, {"analog not ready", "analog missing"}, {"waveform missing"});
    OnMailbox([&] {
        // The checks share one mailbox call with the start. The empty results they find must
        // therefore have been stored by the start itself and not by a task that delivered later.
        StartRender(4, View());
        for (const char* id : {"not ready", "missing"}) {
            SCOPED_TRACE(id);
            const auto& entry = mNode->mDigitalRenders.at(id);
            EXPECT_FALSE(entry.mTask.Valid());
            ASSERT_NE(entry.mResult, nullptr);
            EXPECT_EQ(entry.mResult->mId, 4u);
            EXPECT_TRUE(entry.mResult->mDigitalPrimitives.empty());
        }
        for (const char* id : {"analog not ready", "analog missing"}) {
            SCOPED_TRACE(id);
            const auto& entry = mNode->mAnalogRenders.at(id);
            EXPECT_FALSE(entry.mTask.Valid());
            ASSERT_NE(entry.mResult, nullptr);
            EXPECT_EQ(entry.mResult->mId, 4u);
        }
        const auto& waveform = mNode->mWaveformRenders.at("waveform missing");
        EXPECT_FALSE(waveform.mTask.Valid());
        ASSERT_NE(waveform.mResult, nullptr);
        EXPECT_EQ(waveform.mResult->mId, 4);
        EXPECT_EQ(waveform.mResult->mRender, nullptr);
        EXPECT_EQ(mNode->mRenderTasks.size(), 1u) << "only the trigger summary";
    });
    Drain();
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->mDigitalRenderers.size(), 2u);
    EXPECT_EQ(frames[0]->mAnalogRenderers.size(), 2u);
    EXPECT_EQ(frames[0]->mWaveformRenderers.size(), 1u);
}

// Every listed channel's result reaches the frame as the object the task
// made, next to the view the render was made for.
TEST_F(RenderPipelineTest, CompleteFrameSharesTheResultsOfEveryChannel)
{
    AddDigital("d");
    AddAnalog("a");
    AddWaveforms("w", {{1, 1}, {2, 2}});
    // Listed twice: one entry, a task per occurrence.
    ListChannels({"d", "d"}, {"a"}, {"w"});
    Params params = View();
    params.mTimeScaleSeconds = 0.05;
    OnMailbox([&] {
        // Uses the same 0.05 s scale as the parameters, as the frame takes its interval from the
        // view state: 0 to 0.05 s here. Both waveforms, at 0 to 10 ms and 10 to 20 ms, lie inside
        // it.
        mNode->mViewState = RenderViewState{GraphTime(), 0.05, 1000.0};
        StartRender(1, params);
        EXPECT_EQ(mNode->mDigitalRenders.size(), 1u);
        EXPECT_EQ(mNode->mRenderTasks.size(), 5u) << "digital twice, analog, trigger summary, waveform";
    });
    Drain();

    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    const RenderedFrameData& frame = *frames[0];
    ASSERT_EQ(frame.mDigitalRenderers.size(), 1u);
    ASSERT_EQ(frame.mAnalogRenderers.size(), 1u);
    ASSERT_EQ(frame.mWaveformRenderers.size(), 1u);
    // Comparing shared pointers compares addresses, so these lines show that the frame holds the
    // very object in the node's table and not an equal copy. The table still has its results here
    // because they stay until the next render starts.
    EXPECT_EQ(frame.mDigitalRenderers.at("d"), mNode->mDigitalRenders.at("d").mResult);
    EXPECT_EQ(frame.mAnalogRenderers.at("a"), mNode->mAnalogRenders.at("a").mResult);
    EXPECT_EQ(frame.mWaveformRenderers.at("w"), mNode->mWaveformRenders.at("w").mResult);
    EXPECT_EQ(frame.mDigitalRenderers.at("d")->mId, 1u);
    EXPECT_FALSE(frame.mDigitalRenderers.at("d")->mDigitalPrimitives.empty());
    EXPECT_EQ(frame.mAnalogRenderers.at("a")->mId, 1u);
    // Analog output may come as separate lines or as one strip. The check accepts either and fails
    // only if both are empty.
    EXPECT_FALSE(frame.mAnalogRenderers.at("a")->mLines.empty() && frame.mAnalogRenderers.at("a")->mLineStrip.empty());
    EXPECT_EQ(frame.mWaveformRenderers.at("w")->mId, 1);
    EXPECT_NE(frame.mWaveformRenderers.at("w")->mRender, nullptr);
    ASSERT_TRUE(frame.mDataViewState.has_value());
    EXPECT_EQ(*frame.mDataViewState, (RenderViewState{GraphTime(), 0.05, 1000.0}));
    EXPECT_EQ(frame.mInterval, (GraphInterval{GraphTime(), At(0.05)}));
    EXPECT_FALSE(frame.mDeltaFrame);
    EXPECT_FALSE(frame.mTriggeringFrameStartEvent.has_value());

    // The next render forgets the tasks that have run and the old results.
    OnMailbox([&] {
        StartRender(2, params);
        // Again 5 and not 10, since the handles of tasks that have run are dropped at the start.
        // The digital entry is back but empty, because the new task has not delivered yet.
        EXPECT_EQ(mNode->mRenderTasks.size(), 5u);
        EXPECT_EQ(mNode->mDigitalRenders.at("d").mResult, nullptr);
    });
}

// The scale is the whole view's; the shortened physical width only cuts the
// digital, analog and analyzer pixel counts, the waveform covers the view.
TEST_F(RenderPipelineTest, RequestsShareTheScaleAndTruncateTheirWidths)
{
    AddDigital("d");
    AddAnalog("a");
    AddWaveforms("w", {{1, 1}});
    ListChannels({"d"}, {"a"}, {"w"});
    // The replaced functions run on the executor while the test thread reads the vectors, so both
    // sides take this mutex.
    std::mutex mutex;
    std::vector<RenderRequestData> requests;
    std::vector<WaveformRenderRequest> waveformRequests;
    SetRenderFunctions([&](RenderFunctions& functions) {
        functions.mDigital = [&](const RenderRequestData& request, const DigitalDataCollection2::Reader&) {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            auto result = std::make_shared<DigitalRenderData>();
            result->mId = request.mId;
            return result;
        };
        // Unlike the other two kinds, an analog render function does not return its result but
        // fills one that the caller passes in. Recording the request is enough here, so the result
        // is left as it came.
        functions.mAnalog = [&](const RenderRequestData& request, AnalogRenderData&,
                                const AnalogDataCollection::Reader&) {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        };
        functions.mWaveform = [&](const WaveformRenderRequest& request, WaveformDataCollection::Reader&) {
            std::lock_guard lock(mutex);
            waveformRequests.push_back(request);
            auto result = std::make_shared<WaveformRenderResult>();
            result->mId = request.mId;
            return result;
        };
    });
    // Three analyzers are set up but only number 3 meets every condition for being asked: 5 loses
    // its template and 8 has no request pipe. Nobody answers 3, so this render sends no frame and
    // the test looks at the requests alone.
    OnMailbox([&] {
        ConnectAnalyzer(3);
        ConnectAnalyzer(5);
        mNode->ConnectInputPipe("analyzer-render-responses", 8);  // one direction only
        mNode->mAnalyzerRequestTemplates.erase(5);               // no template
    });
    Params params;
    params.mLeftEdgeTime = At(2.0);
    params.mTimeScaleSeconds = 0.9;
    params.mCssPixelWidth = 3.0;
    params.mPhysicalPixelRatio = 1.5;
    params.mPhysicalPixelWidth = 2.7;
    OnMailbox([&] { StartRender(9, params); });
    Drain();

    // The whole view is 3.0 CSS pixels times a ratio of 1.5, so 4.5 physical pixels, and 0.9 s
    // over 4.5 pixels gives 0.2 s per pixel. The shortened width of 2.7 is cut to 2 for digital,
    // analog and analyzer requests, while the waveform gets 4.5 cut to 4. Dividing by a cut width
    // would give a different scale for each kind.
    const double secondsPerPx = 0.9 / 4.5;
    std::lock_guard lock(mutex);
    ASSERT_EQ(requests.size(), 2u);
    for (const RenderRequestData& request : requests) {
        EXPECT_EQ(request.mId, 9u);
        EXPECT_EQ(request.mWidthPx, 2u);
        EXPECT_EQ(request.mLeftEdgeTime, At(2.0));
        EXPECT_DOUBLE_EQ(request.mSecondsPerPx, secondsPerPx);
        EXPECT_TRUE(request.mFindNeighbourTransitions);
    }
    ASSERT_EQ(waveformRequests.size(), 1u);
    EXPECT_EQ(waveformRequests[0].mId, 9);
    EXPECT_EQ(waveformRequests[0].mWidthPx, 4u);
    EXPECT_EQ(waveformRequests[0].mLeftEdgeTime, At(2.0));
    EXPECT_DOUBLE_EQ(waveformRequests[0].mSecondsPerPx, secondsPerPx);
    // Both limits are absent because this render has neither a waveform trigger nor a maximum
    // trigger.
    EXPECT_FALSE(waveformRequests[0].mScopeConfig.has_value());
    EXPECT_FALSE(waveformRequests[0].mMaxWaveformId.has_value());

    const auto sent = Outputs("analyzer-render-requests");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mPipeIndex, std::optional<uint64_t>(3));
    // Pipe outputs are held through a common base type. The cast gives null for any other kind of
    // message, which the assertion below turns into a clean failure.
    const auto* request = dynamic_cast<const AnalyzerRenderRequestData*>(sent[0].mData.get());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mId, 9u);
    EXPECT_EQ(request->mWidthPx, 2u);
    EXPECT_EQ(request->mLeftEdgeTime, At(2.0));
    EXPECT_DOUBLE_EQ(request->mSecondsPerPx, secondsPerPx);
    // The marker limit and the channel come from the analyzer's template (40 + 3), whereas the id,
    // width, left edge and scale above are filled in for this render.
    EXPECT_EQ(request->mMaximumMarkerResults, 43u);
    EXPECT_EQ(request->mChannels, std::vector<uint32_t>{3});
    EXPECT_EQ(mNode->mRequestedAnalyzerPipes, std::set<uint64_t>{3});
}

// Without a waveform trigger, a maximum trigger limits a channel's waveforms
// to the last chunk at or below it, found among chunks of trigger ids 3, 5, 8.
TEST_F(RenderPipelineTest, MaxWaveformIdIsTheLastWaveformAtOrBelowTheMaxTrigger)
{
    AddWaveforms("w", {{10, 3}, {11, 5}, {12, 8}});
    ListChannels({}, {}, {"w"});
    std::mutex mutex;
    std::vector<std::optional<uint64_t>> seen;
    SetRenderFunctions([&](RenderFunctions& functions) {
        functions.mWaveform = [&](const WaveformRenderRequest& request, WaveformDataCollection::Reader&) {
            std::lock_guard lock(mutex);
            seen.push_back(request.mMaxWaveformId);
            auto result = std::make_shared<WaveformRenderResult>();
            result->mId = request.mId;
            return result;
        };
    });
    struct Case {
        std::optional<uint64_t> mMaxTriggerId;
        std::optional<uint64_t> mMaxWaveformId;
    };
    // Each pair is the maximum trigger and the expected waveform limit. For 6, the chunks of
    // triggers 3 and 5 qualify and the later one belongs to waveform 11. For 5, the equal id still
    // counts, so it is 11 again, and for 3 only waveform 10 is left. When the maximum cuts nothing
    // off, no limit is sent.
    const Case cases[] = {
        {6, 11},
        {5, 11},
        {3, 10},
        {std::nullopt, std::nullopt},
        {8, std::nullopt},   // every chunk at or below
        {100, std::nullopt},
        {2, std::nullopt},   // every chunk above
    };
    uint64_t renderId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mMaxTriggerId ? std::to_string(*c.mMaxTriggerId) : "none");
        OnMailbox([&] {
            // Cleared first so that the case without a maximum does not inherit the one of the
            // case before it.
            mNode->mMaxTrigger.reset();
            if (c.mMaxTriggerId) {
                mNode->mMaxTrigger = MaxTriggerInfo{*c.mMaxTriggerId, std::nullopt, true};
            }
            StartRender(++renderId, View());
        });
        Drain();
        // Taken only after the drain. The replaced function needs the same mutex, so holding it
        // while waiting for the tasks would block both sides.
        std::lock_guard lock(mutex);
        // Every render makes one waveform request, so the count equals the render id. Without this
        // check a render that made no request would be compared with the previous case's value.
        ASSERT_EQ(seen.size(), renderId);
        EXPECT_EQ(seen.back(), c.mMaxWaveformId);
    }
}

// A waveform trigger ties every waveform render to its waveform; one that
// names no stored waveform suppresses the waveform renders, nothing else.
TEST_F(RenderPipelineTest, WaveformTriggerTiesOrSuppressesTheWaveformRenders)
{
    AddDigital("d");
    // Both channels hold a waveform with id 42 that starts at time zero, so a single trigger can
    // tie both renders.
    AddWaveforms("w1", {{42, 2}});
    AddWaveforms("w2", {{42, 2}});
    // Trigger 1 exists but has no waveform, and trigger 2 points at waveform 42. The first serves
    // as the pinned trigger and later as one that suppresses the waveform renders.
    AddTrigger(1, 0.001, Waveform_NotEnabled{});
    AddTrigger(2, 0.002, Waveform_DataAvailable{42});
    ListChannels({"d"}, {}, {"w1", "w2"});
    std::mutex mutex;
    std::vector<WaveformRenderRequest> waveformRequests;
    std::vector<std::vector<uint64_t>> summaryIds;
    SetRenderFunctions([&](RenderFunctions& functions) {
        functions.mWaveform = [&](const WaveformRenderRequest& request, WaveformDataCollection::Reader&) {
            std::lock_guard lock(mutex);
            waveformRequests.push_back(request);
            auto result = std::make_shared<WaveformRenderResult>();
            result->mId = request.mId;
            return result;
        };
        functions.mTriggerSummary = [&](const GraphInterval&, RenderFunctions::WaveformReaders readers,
                                        TriggerRange, std::vector<uint64_t> ids) {
            std::lock_guard lock(mutex);
            // Holds for all three renders of this test: the summary gets a reader for each listed
            // waveform channel even when the waveform renders themselves are suppressed.
            EXPECT_EQ(readers.size(), 2u);
            summaryIds.push_back(ids);
            return TriggerSummary{};
        };
    });

    // Tied: the implicit, the pinned and the waveform trigger go to the
    // summary, in that order, repeats kept.
    OnMailbox([&] {
        mNode->mPinnedTrigger = TriggerInfo{At(0.001), TriggerInfoType::Real, std::nullopt, std::nullopt, 1};
        Params params = View();
        params.mWaveformTriggerId = 2;
        // The last argument is the implicit trigger. With 2 as implicit, 1 as pinned and 2 as
        // waveform trigger, the summary is expected to receive 2, 1, 2.
        StartRender(1, params, 2);
    });
    Drain();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(waveformRequests.size(), 2u);
        for (const WaveformRenderRequest& request : waveformRequests) {
            ASSERT_TRUE(request.mScopeConfig.has_value());
            EXPECT_EQ(request.mScopeConfig->mWaveformId, 42u);
            // The expected time is zero, where both waveforms start, and not the 2 ms at which the
            // trigger itself lies.
            EXPECT_EQ(request.mScopeConfig->mOldestWaveformTime, GraphTime());
            EXPECT_EQ(request.mScopeConfig->mMaxWaveformCount, 1);
        }
        ASSERT_EQ(summaryIds.size(), 1u);
        EXPECT_EQ(summaryIds[0], (std::vector<uint64_t>{2, 1, 2}));
    }
    ASSERT_EQ(Frames().size(), 1u);
    EXPECT_EQ(Frames()[0]->mWaveformRenderers.size(), 2u);

    // Suppressed: a trigger without a waveform, and one that left the store.
    for (const uint64_t trigger : {uint64_t{1}, uint64_t{77}}) {
        SCOPED_TRACE(trigger);
        const size_t framesBefore = Frames().size();
        const size_t requestsBefore = waveformRequests.size();
        OnMailbox([&] {
            Params params = View();
            params.mWaveformTriggerId = trigger;
            // Continues from the last completed id, so the two passes run as renders 2 and 3.
            StartRender(mNode->mLastCompletedRender.mId + 1, params);
            EXPECT_TRUE(mNode->mWaveformRenders.empty());
            EXPECT_EQ(mNode->mDigitalRenders.size(), 1u);
        });
        Drain();
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), framesBefore + 1);
        EXPECT_TRUE(frames.back()->mWaveformRenderers.empty());
        EXPECT_EQ(frames.back()->mDigitalRenderers.size(), 1u);
        std::lock_guard lock(mutex);
        // An unchanged count shows that no waveform task ran at all, while the trigger still
        // reaches the summary as its last id.
        EXPECT_EQ(waveformRequests.size(), requestsBefore);
        EXPECT_EQ(summaryIds.back().back(), trigger);
    }
}

// A result of a superseded render is dropped (the analog one with a debug
// line) and leaves the current render's tables alone.
TEST_F(RenderPipelineTest, StaleResultsAreDropped)
{
    Varnel::Testing::LogCapture log;
    // The message about a stale response is written at debug level, so it would not reach the
    // capture at the Info level this class goes back to.
    DebugFrameLog debug;
    AddAnalog("a");
    AddWaveforms("w", {{1, 1}});
    ListChannels({}, {"a"}, {"w"});
    // Render 2 starts before any task of render 1 has run.
    OnMailbox([&] {
        StartRender(1, View());
        StartRender(2, View());
    });
    Drain();
    auto frames = Frames();
    // Only render 2 makes a frame. Render 1's analog task still delivers its result, as the log
    // line below shows, but that result no longer matches the current render.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->mAnalogRenderers.at("a")->mId, 2u);
    EXPECT_EQ(frames[0]->mWaveformRenderers.at("w")->mId, 2);
    EXPECT_EQ((*frames[0]->mTriggerSummary)->mId, 2);
    EXPECT_NE(log.Text().find("Throwing away render, stale response"), std::string::npos);

    // Results of render 3 while render 4 waits.
    OnMailbox([&] {
        // Analyzer 1 is asked but does not answer, which keeps render 4 in progress after the
        // drain. Its tables are then filled and still in place when the stale results arrive.
        mNode->ConnectInputPipe("analyzer-render-responses", 1);
        mNode->ConnectOutputPipe("analyzer-render-requests", 1);
        mNode->mAnalyzerRequestTemplates[1] = AnalyzerRenderRequestData();
        StartRender(4, View());
    });
    Drain();
    OnMailbox([&] {
        // Copies of what render 4 has stored so far. The comparisons further down would notice a
        // stale result that replaced any of them.
        const auto analog = mNode->mAnalogRenders.at("a").mResult;
        const auto waveform = mNode->mWaveformRenders.at("w").mResult;
        const auto summary = mNode->mTriggerSummary;
        ASSERT_NE(analog, nullptr);
        auto staleAnalog = std::make_shared<AnalogRenderData>();
        staleAnalog->mId = 3;
        mNode->HandleAnalogRenderResult(staleAnalog, DataId("a"));
        auto staleDigital = std::make_shared<DigitalRenderData>();
        staleDigital->mId = 3;
        // No digital channel is listed, so this also checks that a stale result does not add an
        // entry to the empty table.
        mNode->HandleDigitalRenderResult(DataId("a"), staleDigital);
        auto staleWaveform = std::make_shared<WaveformRenderResult>();
        staleWaveform->mId = 3;
        mNode->HandleWaveformRenderResult(staleWaveform, DataId("w"));
        auto staleSummary = std::make_shared<TriggerSummaryResult>();
        staleSummary->mId = 3;
        mNode->HandleTriggerSummaryResult(staleSummary);
        EXPECT_EQ(mNode->mAnalogRenders.at("a").mResult, analog);
        EXPECT_EQ(mNode->mWaveformRenders.at("w").mResult, waveform);
        EXPECT_EQ(mNode->mTriggerSummary, summary);
        EXPECT_TRUE(mNode->mDigitalRenders.empty());
        EXPECT_TRUE(mNode->mInProgressRender.has_value());
    });
    // Still the single frame of render 2: none of the stale results completed render 4.
    EXPECT_EQ(Frames().size(), 1u);
}

// The first answer of an analyzer stays; the frame waits for every analyzer
// asked that is still connected, and no more.
TEST_F(RenderPipelineTest, FrameWaitsForTheFirstAnswerOfEveryAskedAnalyzer)
{
    OnMailbox([&] {
        ConnectAnalyzer(1);
        ConnectAnalyzer(2);
        mNode->ConnectInputPipe("analyzer-render-responses", 6);
        mNode->ConnectOutputPipe("analyzer-render-requests", 6);  // no template: not asked
        StartRender(1, View());
        EXPECT_EQ(mNode->mRequestedAnalyzerPipes, (std::set<uint64_t>{1, 2}));
    });
    Drain();
    const auto requests = Outputs("analyzer-render-requests");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].mPipeIndex, std::optional<uint64_t>(1));
    EXPECT_EQ(requests[1].mPipeIndex, std::optional<uint64_t>(2));
    // The drain has brought in the trigger summary, so from here on only the two analyzers hold
    // the frame back.
    EXPECT_TRUE(Frames().empty());

    const auto first = AnalyzerAnswer(1);
    Answer(1, AnalyzerAnswer(0));  // stale
    Answer(1, first);
    // Has the right render id but must neither replace the first answer nor count in place of
    // analyzer 2. The empty frame list and the pointer comparison below check one each.
    Answer(1, AnalyzerAnswer(1));  // a second answer of analyzer 1
    EXPECT_TRUE(Frames().empty());
    const auto second = AnalyzerAnswer(1);
    Answer(2, second);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0]->mAnalyzerRenderers.size(), 2u);
    EXPECT_EQ(frames[0]->mAnalyzerRenderers.at(1), first);
    EXPECT_EQ(frames[0]->mAnalyzerRenderers.at(2), second);
    // The answers go out with the frame, so the next render starts without any left over.
    EXPECT_TRUE(mNode->mAnalyzerRenderResults.empty());

    // The id is that of the last render, but no render is in progress any more, so the answer is
    // not stored for a later one.
    Answer(2, AnalyzerAnswer(1));  // after the render: stale
    EXPECT_EQ(Frames().size(), 1u);
    EXPECT_TRUE(mNode->mAnalyzerRenderResults.empty());
}

// Losing either pipe of the analyzer a render waits for sends the frame.
TEST_F(RenderPipelineTest, DisconnectingAWaitedForAnalyzerReleasesTheFrame)
{
    struct Case {
        const char* mPort;
        bool mInput;
    };
    const Case cases[] = {{"analyzer-render-responses", true}, {"analyzer-render-requests", false}};
    uint64_t renderId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mPort);
        const size_t before = Frames().size();
        OnMailbox([&] {
            // Connected anew in each pass, because the pass before took away one of analyzer 1's
            // pipes.
            ConnectAnalyzer(1);
            ConnectAnalyzer(2);
            StartRender(++renderId, View());
        });
        Drain();
        // With analyzer 2 answered and the summary in, analyzer 1 is the only thing left to wait
        // for. The disconnect below must then send the frame itself, without any further message.
        Answer(2, AnalyzerAnswer(renderId));
        EXPECT_EQ(Frames().size(), before);
        OnMailbox([&] {
            if (c.mInput) {
                mNode->DisconnectInputPipe(c.mPort, 1);
            } else {
                mNode->DisconnectOutputPipe(c.mPort, 1);
            }
        });
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), before + 1);
        EXPECT_EQ(frames.back()->mAnalyzerRenderers.size(), 1u);
        EXPECT_EQ(frames.back()->mAnalyzerRenderers.count(2), 1u);
        EXPECT_FALSE(mNode->mInProgressRender.has_value());
    }
}

// An animation that records its re-bases and may refuse them.
class RecordingAnimation final : public RenderingManager::Animation {
public:
    RecordingAnimation(const RenderViewState& start, bool accept) : Animation(start), mAccept(accept) {}

    // Returns the start state for every position, so a view change seen in a test does not come
    // from the animation's own movement.
    [[nodiscard]] RenderViewState Interpolate(const RenderingManagerNode&, double) const override { return mStart; }
    // Moves by a time difference, used when the render's target is a trigger. Returning false
    // means the animation cannot be carried along, and the node then stops it.
    bool OffsetLeftEdge(double seconds) override
    {
        mOffsets->push_back(seconds);
        return mAccept;
    }
    bool SetLeftEdge(GraphTime leftEdge) override
    {
        mLeftEdges->push_back(leftEdge);
        return mAccept;
    }

    // Shared with the test because the node owns the animation and destroys it on a refusal. The
    // test keeps its own pointers and can still read the recorded calls.
    std::shared_ptr<std::vector<double>> mOffsets = std::make_shared<std::vector<double>>();
    std::shared_ptr<std::vector<GraphTime>> mLeftEdges = std::make_shared<std::vector<GraphTime>>();

private:
    bool mAccept;
};

// The render's view target moves the view when the render completes, from
// the triggers of the render before it; an animation is carried along or
// stopped, and the frame reports the animation as the last frame start saw it.
TEST_F(RenderPipelineTest, CompletionMovesTheViewToTheRenderTarget)
{
    const TriggerInfo lastCurrent{At(10.0), TriggerInfoType::Real, std::nullopt, std::nullopt, 3};
    const TriggerInfo lastImplicit{At(12.0), TriggerInfoType::Real, std::nullopt, std::nullopt, 4};
    const TriggerInfo target{At(20.0), TriggerInfoType::Real, 5, std::nullopt, 9};
    const ActiveAnimation reported{7, 0.25, RenderViewState{At(11.0), 2.0, 1000.0}};
    // An empty mOffset or mAnimationLeftEdge means that the matching animation method must not be
    // called in that case.
    struct Case {
        const char* mName;
        RenderingManagerNode::PendingNavigation mTarget;
        bool mAnimationAccepts;
        GraphTime mLeftEdge;
        TriggerInfo mCurrentTrigger;
        std::optional<double> mOffset;
        std::optional<GraphTime> mAnimationLeftEdge;
    };
    // Every case starts with the left edge at 11. Going from the last current trigger at 10 to the
    // target at 20 is a shift of 10, so keeping the offset gives 11 + 10 = 21. An implicit target
    // is measured from the implicit trigger at 12, giving 11 + 8 = 19, and the current trigger
    // stays. A given left edge is used as it is, yet in the trigger case the animation is still
    // shifted by the triggers' distance of 10.
    const Case cases[] = {
        {"trigger with left edge", RenderingManagerNode::PendingNavigation(std::in_place_index<0>, TriggerTarget{target, At(19.5)}),
         true, At(19.5), target, 10.0, std::nullopt},
        {"trigger keeping the offset", RenderingManagerNode::PendingNavigation(std::in_place_index<0>, TriggerTarget{target, std::nullopt}),
         false, At(21.0), target, 10.0, std::nullopt},
        {"implicit trigger", RenderingManagerNode::PendingNavigation(std::in_place_index<1>, TriggerTarget{target, std::nullopt}),
         true, At(19.0), lastCurrent, 8.0, std::nullopt},
        {"left edge", RenderingManagerNode::PendingNavigation(std::in_place_index<2>, At(30.0)), false, At(30.0),
         lastCurrent, std::nullopt, At(30.0)},
        {"left edge accepted", RenderingManagerNode::PendingNavigation(std::in_place_index<2>, At(30.0)), true,
         At(30.0), lastCurrent, std::nullopt, At(30.0)},
    };
    uint64_t renderId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        std::shared_ptr<std::vector<double>> offsets;
        std::shared_ptr<std::vector<GraphTime>> leftEdges;
        OnMailbox([&] {
            // The state is set up again for each case, since completing the previous one moved the
            // view and changed the current trigger.
            mNode->mViewState = RenderViewState{At(11.0), 2.0, 1000.0};
            mNode->mLastCompletedRender.mCurrentTrigger = lastCurrent;
            mNode->mLastCompletedRender.mImplicitTrigger = lastImplicit;
            auto animation = std::make_unique<RecordingAnimation>(mNode->mViewState, c.mAnimationAccepts);
            // Taken before the animation is moved into the node, as the local pointer is empty
            // afterwards.
            offsets = animation->mOffsets;
            leftEdges = animation->mLeftEdges;
            mNode->mRunningAnimation = RenderingManagerNode::RunningAnimation{
                7, std::move(animation), std::make_unique<RenderingManager::LinearUnbounded>(0.0)};
            // Set by hand in place of a frame start. The frame must report this value even in the
            // cases where completion stops the animation.
            mNode->mActiveAnimation = reported;
            // Has to be set before the start, as the render takes its target from here and applies
            // it on completion.
            mNode->mPendingNavigation = c.mTarget;
            StartRender(++renderId, View());
        });
        Drain();
        const auto frame = Frames().back();
        EXPECT_EQ(mNode->mLastCompletedRender.mId, renderId);
        EXPECT_EQ(mNode->mViewState.mLeftEdgeTime, c.mLeftEdge);
        EXPECT_EQ(frame->mInterval.mBegin, c.mLeftEdge);
        // Only the left edge moves. The view keeps its 2 s length whatever the target is.
        EXPECT_EQ(frame->mInterval.mEnd, c.mLeftEdge + 2.0);
        EXPECT_EQ(frame->mCurrentTrigger, c.mCurrentTrigger);
        EXPECT_EQ(mNode->mLastCompletedRender.mCurrentTrigger, c.mCurrentTrigger);
        EXPECT_EQ(frame->mActiveAnimation, std::optional<ActiveAnimation>(reported));
        EXPECT_EQ(mNode->mRunningAnimation.has_value(), c.mAnimationAccepts);
        EXPECT_EQ(*offsets, c.mOffset ? std::vector<double>{*c.mOffset} : std::vector<double>{});
        EXPECT_EQ(*leftEdges,
                  c.mAnimationLeftEdge ? std::vector<GraphTime>{*c.mAnimationLeftEdge} : std::vector<GraphTime>{});
        // An animation that accepted its move is still running and would otherwise reach into the
        // next case.
        OnMailbox([&] { mNode->CancelActiveAnimation(); });
    }
}

// A delta frame has the view and the last completed render's triggers and
// none of its results.
TEST_F(RenderPipelineTest, DeltaFrameCarriesTheViewWithoutResults)
{
    AddDigital("d");
    ListChannels({"d"}, {}, {});
    const TriggerInfo current{At(0.25), TriggerInfoType::Timeout, std::nullopt, std::nullopt, 2};
    OnMailbox([&] {
        mNode->mViewState = RenderViewState{GraphTime(), 1.0, 1000.0};
        mNode->mPendingNavigation.emplace(std::in_place_index<0>, TriggerTarget{current, At(0.2)});
        // Set so that the comparison of the two frames' maximum triggers below works on a real
        // value and not on two empty ones.
        mNode->mMaxTrigger = MaxTriggerInfo{5, 1, false};
        mNode->mPinnedTrigger = current;
        StartRender(1, View());
    });
    Drain();
    ASSERT_EQ(Frames().size(), 1u);
    const auto complete = Frames()[0];
    std::shared_ptr<RenderedFrameData> delta;
    OnMailbox([&] {
        // Moves the view after the complete frame was built, so the delta frame must read the
        // current view and not the one the last render ended with.
        mNode->mViewState.mLeftEdgeTime = At(0.5);
        delta = mNode->BuildDeltaFrame();
    });
    ASSERT_NE(delta, nullptr);
    EXPECT_TRUE(delta->mDeltaFrame);
    EXPECT_TRUE(delta->mDigitalRenderers.empty());
    EXPECT_FALSE(delta->mTriggerSummary.has_value());
    EXPECT_FALSE(delta->mDataViewState.has_value());
    EXPECT_EQ(delta->mCurrentTrigger, complete->mCurrentTrigger);
    EXPECT_EQ(delta->mCurrentTrigger, current);
    EXPECT_EQ(delta->mImplicitTrigger, complete->mImplicitTrigger);
    EXPECT_EQ(delta->mMaxTrigger, complete->mMaxTrigger);
    EXPECT_EQ(delta->mPinnedTriggerId, std::optional<uint64_t>(2));
    EXPECT_EQ(delta->mInterval, (GraphInterval{At(0.5), At(1.5)}));
    // The offset is the left edge minus the current trigger's time: 0.5 - 0.25 s is 250 ms. The
    // complete frame had its left edge at 0.2 s, which gives the -50 ms below.
    EXPECT_EQ(delta->mTriggerOffset.mMilliseconds, 250);
    EXPECT_NEAR(delta->mTriggerOffset.mFractionalMilliseconds, 0.0, 1e-9);
    EXPECT_EQ(complete->mTriggerOffset.mMilliseconds, -50);
}

// A render that throws is logged and answered with an empty result of its
// render, so the frame still goes out.
TEST_F(RenderPipelineTest, AThrowingRenderDeliversAnEmptyResult)
{
    AddDigital("d");
    AddAnalog("a");
    AddWaveforms("w", {{1, 1}});
    ListChannels({"d"}, {"a"}, {"w"});
    struct Case {
        const char* mKind;
        std::function<void(RenderFunctions&)> mBreak;
    };
    const Case cases[] = {
        {"digital",
         [](RenderFunctions& f) {
             f.mDigital = [](const RenderRequestData&, const DigitalDataCollection2::Reader&)
                 -> std::shared_ptr<DigitalRenderData> { throw std::runtime_error("no digital"); };
         }},
        {"analog",
         [](RenderFunctions& f) {
             f.mAnalog = [](const RenderRequestData&, AnalogRenderData& result, const AnalogDataCollection::Reader&) {
                 // The result belongs to the caller, so these three lines are still in it after
                 // the exception. The frame must carry a new empty result instead of this one.
                 result.mLines.resize(3);
                 throw std::runtime_error("no analog");
             };
         }},
        {"waveform",
         [](RenderFunctions& f) {
             f.mWaveform = [](const WaveformRenderRequest&, WaveformDataCollection::Reader&)
                 -> std::shared_ptr<WaveformRenderResult> { throw std::runtime_error("no waveform"); };
         }},
        {"trigger summary",
         [](RenderFunctions& f) {
             // Throws an int, which a handler for std::exception alone would let through.
             f.mTriggerSummary = [](const GraphInterval&, RenderFunctions::WaveformReaders, TriggerRange,
                                    std::vector<uint64_t>) -> TriggerSummary { throw 17; };
         }},
    };
    uint64_t renderId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mKind);
        Varnel::Testing::LogCapture log;
        SetRenderFunctions(c.mBreak);
        OnMailbox([&] { StartRender(++renderId, View()); });
        Drain();
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), renderId);
        const RenderedFrameData& frame = *frames.back();
        // The ids are checked for all four kinds, because one result without the right id would
        // keep the frame from going out. Only the kind that was broken is checked for being empty.
        ASSERT_NE(frame.mDigitalRenderers.at("d"), nullptr);
        EXPECT_EQ(frame.mDigitalRenderers.at("d")->mId, renderId);
        ASSERT_NE(frame.mAnalogRenderers.at("a"), nullptr);
        EXPECT_EQ(frame.mAnalogRenderers.at("a")->mId, renderId);
        ASSERT_NE(frame.mWaveformRenderers.at("w"), nullptr);
        EXPECT_EQ(frame.mWaveformRenderers.at("w")->mId, static_cast<int32_t>(renderId));
        ASSERT_TRUE(frame.mTriggerSummary.has_value());
        EXPECT_EQ((*frame.mTriggerSummary)->mId, static_cast<int32_t>(renderId));
        const std::string kind = c.mKind;
        if (kind == "digital") {
            EXPECT_TRUE(frame.mDigitalRenderers.at("d")->mDigitalPrimitives.empty());
        } else if (kind == "analog") {
            EXPECT_TRUE(frame.mAnalogRenderers.at("a")->mLines.empty()) << "not the half-filled result";
        } else if (kind == "waveform") {
            EXPECT_EQ(frame.mWaveformRenderers.at("w")->mRender, nullptr);
        } else {
            EXPECT_TRUE((*frame.mTriggerSummary)->mSummary.mTriggers.empty());
        }
        // Stops at the colon since the text after it depends on what was thrown, and the thrown
        // int has no message.
        const std::string expected = "The " + kind + " render of render " + std::to_string(renderId) + " failed: ";
        EXPECT_NE(log.Text().find(expected), std::string::npos) << log.Text();
    }
}

// Render ids past 2^31 complete: the 32-bit ids of the waveform results and
// the trigger summary match by the low 32 bits.
TEST_F(RenderPipelineTest, RendersPastTwoToTheThirtyOneStillComplete)
{
    AddWaveforms("w", {{1, 1}});
    ListChannels({}, {}, {"w"});
    // As signed 32-bit values the second id becomes -2147483643 and the third -1, and the last
    // keeps only 7. A comparison that widened them back to 64 bits would find no match for these
    // three, and their renders would not complete.
    const uint64_t ids[] = {5, (uint64_t{1} << 31) + 5, (uint64_t{1} << 32) - 1, (uint64_t{1} << 32) + 7};
    for (const uint64_t id : ids) {
        SCOPED_TRACE(id);
        const size_t before = Frames().size();
        OnMailbox([&] { StartRender(id, View()); });
        Drain();
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), before + 1);
        EXPECT_EQ(mNode->mLastCompletedRender.mId, id);
        EXPECT_EQ(static_cast<uint32_t>(frames.back()->mWaveformRenderers.at("w")->mId), static_cast<uint32_t>(id));
        EXPECT_EQ(static_cast<uint32_t>((*frames.back()->mTriggerSummary)->mId), static_cast<uint32_t>(id));
    }
    // A 32-bit id of another render is still stale.
    OnMailbox([&] {
        StartRender((uint64_t{1} << 32) + 8, View());
        auto other = std::make_shared<TriggerSummaryResult>();
        // 7 is the low part of the render before, while the current one has 8. The check runs in
        // the same mailbox call as the start, before the render's own summary can be stored.
        other->mId = 7;
        mNode->HandleTriggerSummaryResult(other);
        EXPECT_FALSE(mNode->mTriggerSummary.has_value());
    });
}

// Destroying the node cancels every task it started that has not run, those
// of superseded renders and the trigger summaries included: none runs later.
TEST_F(RenderPipelineTest, DestructionCancelsEveryTaskNotYetRun)
{
    AddDigital("d");
    AddWaveforms("w", {{1, 1}});
    ListChannels({"d"}, {}, {"w"});
    // The functions share ownership of the counter, so it would still be valid if a task ran later
    // than expected.
    auto calls = std::make_shared<std::atomic<int>>(0);
    SetRenderFunctions([calls](RenderFunctions& functions) {
        functions.mDigital = [calls](const RenderRequestData& request, const DigitalDataCollection2::Reader&) {
            ++*calls;
            auto result = std::make_shared<DigitalRenderData>();
            result->mId = request.mId;
            return result;
        };
        functions.mWaveform = [calls](const WaveformRenderRequest& request, WaveformDataCollection::Reader&) {
            ++*calls;
            auto result = std::make_shared<WaveformRenderResult>();
            result->mId = request.mId;
            return result;
        };
        functions.mTriggerSummary = [calls](const GraphInterval&, RenderFunctions::WaveformReaders, TriggerRange,
                                            std::vector<uint64_t>) {
            ++*calls;
            return TriggerSummary{};
        };
    });
    // The render thread waits while this thread, the only other one touching
    // the node, starts two renders.
    Gate busy;
    Tasks::TaskHandle blocker = mExecutor->CreateTask([&busy](Tasks::TaskHandle&) { busy.Pass(); }, "busy", 0, 0);
    blocker.EnableTask();
    // Without this wait the blocker might not have started yet, and tasks of the two renders could
    // run before the node is destroyed.
    ASSERT_TRUE(busy.WaitEntered());
    StartRender(1, View());
    StartRender(2, View());
    // Copies of the handles, as the node's own list goes away with it. Two renders with a digital,
    // a waveform and a summary task each make 6: tasks that have not run stay in the list when a
    // new render starts.
    const std::vector<Tasks::TaskHandle> tasks = mNode->mRenderTasks;
    ASSERT_EQ(tasks.size(), 6u);
    DestroyNode();
    // Checked while the thread is still blocked, so the cancelling must have happened during the
    // destruction and not when the tasks came up to run.
    for (const Tasks::TaskHandle& task : tasks) {
        EXPECT_EQ(task.GetStatus(), Tasks::Status::Cancelled);
    }
    // Opened only after the node is gone. The drain then gives any task that escaped the
    // cancelling its chance to run and be counted.
    busy.Open();
    Drain();
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ(LateMail(), 0);
}

// A task inside its render while the node goes finds the node's token gone
// once the render returns, and posts nothing.
TEST_F(RenderPipelineTest, ATaskRunningWhileTheNodeGoesPostsNothing)
{
    AddDigital("d");
    ListChannels({"d"}, {}, {});
    Gate gate;
    SetRenderFunctions([&gate](RenderFunctions& functions) {
        functions.mDigital = [&gate](const RenderRequestData& request, const DigitalDataCollection2::Reader&) {
            gate.Pass();
            auto result = std::make_shared<DigitalRenderData>();
            result->mId = request.mId;
            return result;
        };
    });
    OnMailbox([&] { StartRender(1, View()); });
    ASSERT_TRUE(gate.WaitEntered());
    // A weak pointer watches the token without keeping it alive. A shared one would stop it from
    // ever expiring here.
    const std::weak_ptr<RenderingManagerNode::RenderToken> token = mNode->mRenderToken;
    // Needs its own thread: the destructor waits for the task, the task waits for the gate, and
    // this thread has to open the gate.
    std::thread destroyer([this] { DestroyNode(); });
    // The destructor drops the token, then waits for the running task.
    const bool dropped = Varnel::Testing::WaitUntil([&] { return token.expired(); });
    gate.Open();
    destroyer.join();
    // Checked only after the join. An assertion that returned earlier would destroy a thread
    // object that is still joinable, which ends the whole program.
    EXPECT_TRUE(dropped);
    Drain();
    EXPECT_EQ(LateMail(), 0);
    EXPECT_TRUE(Frames().empty());
}

} // namespace
} // namespace Varnel::Graph
