#include "render_reference.h"

#include "rendering_manager_node_testing/render_pipeline_graph.h"

#include "rendering_manager_node/action_records.h"

#include "graph/graph.h"
#include "measurement_node/measurement_node_messages.h"
#include "session/data_collection_manager.h"
#include "waveform_data/waveform_data_collection.h"
#include "waveform_data_testing/waveform_test_util.h"
#include "test_support/wait.h"
#include "varnel_python_testing/python_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::kPipelineCaptureStart;
using Testing::RenderPipelineGraph;

const DataId kSerial("serial");
// 1 Mbaud at 10 samples per bit.
const SamplingConfiguration kSerialSampling{10'000'000.0, kPipelineCaptureStart};

std::string Hex(uint8_t value)
{
    static const char* const kDigits = "0123456789ABCDEF";
    return std::string("0x") + kDigits[value >> 4] + kDigits[value & 15];
}

// The render road with real nodes around the rendering manager: a serial
// analyzer over 2,000 decoded bytes, a high-level analyzer, an analyzer
// trigger node and a measurement node, as the options ask.
class RenderPipelineGraphTest : public ::testing::Test {
protected:
    static Testing::RenderPipelineOptions AllNodes()
    {
        Testing::RenderPipelineOptions options;
        options.mSerialPlugin = ASYNC_SERIAL_PLUGIN;
        options.mSerialChannel = kSerial;
        options.mHla = true;
        options.mAnalyzerTrigger = true;
        options.mMeasurement = true;
        return options;
    }

    explicit RenderPipelineGraphTest(const Testing::RenderPipelineOptions& options = AllNodes())
        : mStarted((Python::Testing::StartedManager(), true)), mPipeline(options)
    {
    }

    // Writes the serial capture, runs the analysis to its end.
    void DecodeSerial()
    {
        {
            auto writer = mPipeline.Digital(kSerial)->GetWriter();
            writer.SetSamplingConfiguration(kSerialSampling);
            (void)Testing::AppendRuns(writer, Testing::SerialRuns(75, 2000, 10, &mBytes), Digital::BitState::High);
            writer.SetDone();
        }
        ASSERT_TRUE(mPipeline.RunSerialAnalysis());
    }

    // A frame start event listing the serial channel, 1,000 CSS px at 1.
    FrameStartEvent Event(FollowViewMode mode = FollowViewMode::Disabled) const
    {
        FrameStartEvent event;
        event.mCSSPixelWidth = 1000.0;
        event.mPhysicalPixelRatio = 1.0;
        event.mFrameConfiguration.mFollowViewMode = mode;
        event.mFrameConfiguration.mDigitalChannelsToRender = {kSerial};
        return event;
    }

    void View(double leftSeconds, double timeScaleSeconds)
    {
        SetRenderViewState action;
        action.mLeftEdge = LeftEdgeTime{kPipelineCaptureStart + leftSeconds};
        action.mTimeScaleSeconds = timeScaleSeconds;
        mPipeline.PushAction(std::make_shared<SetRenderViewState>(action));
    }

    // Sends forced frame starts, one after the other's delta frame, until
    // `done` holds for a frame received meanwhile; that frame, or empty at
    // the wait deadline.
    std::shared_ptr<const RenderedFrameData> FrameWhere(
        const FrameStartEvent& event, const std::function<bool(const RenderedFrameData&)>& done)
    {
        FrameStartEvent forced = event;
        forced.mForceDraw = true;
        size_t seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + Varnel::Testing::kDefaultWaitDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            const uint64_t id = mPipeline.StartFrame(forced);
            if (mPipeline.WaitForDeltaFrame(seen, id) == nullptr) {
                return nullptr;
            }
            const auto frames = mPipeline.Frames();
            for (size_t k = seen; k < frames.size(); ++k) {
                if (done(*frames[k])) {
                    return frames[k];
                }
            }
            seen = frames.size();
        }
        return nullptr;
    }

    bool mStarted;
    RenderPipelineGraph mPipeline;
    std::vector<uint8_t> mBytes;
};

// Each analyzer connected both ways and given a template is asked once per
// render and its answer, for that render, rides in the complete frame: the
// serial analyzer's bubbles show the written bytes, the high-level analyzer
// (no extension) answers with the id alone.
TEST_F(RenderPipelineGraphTest, AnalyzersAnswerTheirTemplatesInTheCompleteFrame)
{
    ASSERT_NO_FATAL_FAILURE(DecodeSerial());
    mPipeline.PushAction(mPipeline.AnalyzerTemplates());
    // 10 bytes from the start, each about 10 us wide: single bubbles.
    View(0.0, 120e-6);
    (void)mPipeline.StartFrame(Event());
    const auto frame = mPipeline.WaitForCompleteFrame(0);
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->mDigitalRenderers.count(kSerial.mValue), 1u);
    const uint64_t renderId = frame->mDigitalRenderers.at(kSerial.mValue)->mId;
    EXPECT_EQ(renderId, 1u);

    ASSERT_EQ(frame->mAnalyzerRenderers.size(), 2u);
    const auto& serial = frame->mAnalyzerRenderers.at(RenderPipelineGraph::kAnalyzerIndex);
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->mId, renderId);
    ASSERT_EQ(serial->mResult.mProtocolBubbles.count(0), 1u);
    const auto& bubbles = serial->mResult.mProtocolBubbles.at(0);
    ASSERT_GE(bubbles.size(), 8u);
    for (const auto& bubble : bubbles) {
        const auto* single = std::get_if<AnalyzerRender::Render::SingleBubble>(&bubble);
        ASSERT_NE(single, nullptr) << "a merged bubble at this zoom";
        ASSERT_LT(single->mFrameId, mBytes.size());
        ASSERT_FALSE(single->mDisplayText.empty());
        EXPECT_NE(single->mDisplayText.front().find(Hex(mBytes[single->mFrameId])), std::string::npos)
            << single->mDisplayText.front() << " for byte " << single->mFrameId;
    }
    const auto& hla = frame->mAnalyzerRenderers.at(RenderPipelineGraph::kHlaIndex);
    ASSERT_NE(hla, nullptr);
    EXPECT_EQ(hla->mId, renderId);
    EXPECT_EQ(hla->mResult, AnalyzerRender::Render{});

    // The frame as a client reads it, through the converters.
    const std::string json = mPipeline.ToJson(frame);
    EXPECT_NE(json.find(R"("type":"Varnel::Graph::RenderedFrameData")"), std::string::npos) << json.substr(0, 200);
    EXPECT_NE(json.find(R"("deltaFrame":false)"), std::string::npos);
    EXPECT_NE(json.find(R"("analyzerRenderers":{"0":)"), std::string::npos);
}

// The analyzer trigger node's first trigger, in LatestAnalyzerTrigger mode,
// puts the trigger in the middle of the view of the next complete frame.
TEST_F(RenderPipelineGraphTest, AnalyzerTriggerCentresTheView)
{
    View(0.010, 1e-3);
    const FrameStartEvent event = Event(FollowViewMode::LatestAnalyzerTrigger);
    // The mode is taken first (a change of mode drops a waiting trigger), and
    // the trigger is enabled before the run, so the run's first frame fires.
    const uint64_t first = mPipeline.StartFrame(event);
    ASSERT_NE(mPipeline.WaitForDeltaFrame(0, first), nullptr);
    ASSERT_TRUE(mPipeline.ConfigureAnalyzerTrigger(
        R"({"type":"Varnel::Graph::AnalyzerTriggerSettingsData","id":0,"enabled":true,)"
        R"("query":{"filters":[]},"holdoffSeconds":10.0})"));
    ASSERT_NO_FATAL_FAILURE(DecodeSerial());
    const auto frame = FrameWhere(event, [&](const RenderedFrameData& frame) {
        return !frame.mDeltaFrame && !mPipeline.TriggerResults().empty() &&
               std::abs(frame.mViewState.mLeftEdgeTime - (mPipeline.TriggerResults().front()->mTriggerTime - 0.5e-3)) <
                   1e-12;
    });
    ASSERT_NE(frame, nullptr) << "no complete frame around the trigger";
    const auto triggers = mPipeline.TriggerResults();
    ASSERT_EQ(triggers.size(), 1u) << "a hold-off of 10 s keeps one trigger";
    EXPECT_EQ(triggers.front()->mFrameId, 0);
    ASSERT_TRUE(frame->mDataViewState.has_value());
    EXPECT_EQ(frame->mDataViewState->mLeftEdgeTime, frame->mViewState.mLeftEdgeTime);
    EXPECT_EQ(frame->mCurrentTrigger.mTriggerTime, triggers.front()->mTriggerTime);
}

// Trigger actions read from JSON: a pinned trigger becomes the current one
// and a maximum trigger is reported; a next-trigger step from the implicit
// trigger (the one nearest the middle of the view) moves the view by the
// distance to the next trigger.
TEST_F(RenderPipelineGraphTest, TriggerActionsGivenAsJsonMoveTheFrames)
{
    ASSERT_NO_FATAL_FAILURE(DecodeSerial());
    {
        auto writer = mPipeline.Triggers()->GetWriter();
        for (const double seconds : {0.002, 0.005, 0.009}) {
            TriggerData trigger;
            trigger.mTime = kPipelineCaptureStart + seconds;
            trigger.mIsReal = true;
            (void)writer.PushTrigger(trigger);
        }
    }
    View(0.001, 2e-3);
    mPipeline.PushJson(R"({"type":"Varnel::Graph::SetPinnedTrigger","triggerId":2})");
    mPipeline.PushJson(R"({"type":"Varnel::Graph::SetMaxTriggerId","triggerId":3})");
    (void)mPipeline.StartFrame(Event());
    const auto pinned = mPipeline.WaitForCompleteFrame(0);
    ASSERT_NE(pinned, nullptr);
    EXPECT_EQ(pinned->mPinnedTriggerId, 2u);
    ASSERT_TRUE(pinned->mMaxTrigger.has_value());
    EXPECT_EQ(pinned->mMaxTrigger->mMaxTriggerId, 3u);
    EXPECT_EQ(pinned->mCurrentTrigger.mTriggerId, 2u);
    EXPECT_EQ(pinned->mImplicitTrigger.mTriggerId, 1u);
    EXPECT_TRUE(pinned->mTriggerSummary.has_value());

    const size_t seen = mPipeline.FrameCount();
    mPipeline.PushJson(R"({"type":"Varnel::Graph::SetPinnedTrigger"})");
    mPipeline.PushJson(R"({"type":"Varnel::Graph::NavigateTrigger","id":4,"navigateType":"NextSingleStep",)"
                       R"("duration":0})");
    (void)mPipeline.StartFrame(Event());
    const auto next = mPipeline.WaitForCompleteFrame(seen);
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->mPinnedTriggerId.has_value());
    EXPECT_EQ(next->mImplicitTrigger.mTriggerId, 2u);
    EXPECT_LT(std::abs(next->mViewState.mLeftEdgeTime - (kPipelineCaptureStart + 0.004)), 1e-12);
}

// Without a waveform trigger, each render's measurements are an empty
// result the node makes itself, sent in a delta frame of its own (not tied
// to a frame start event): one for the first frame start (render 0), one
// after render 1 has completed.
TEST_F(RenderPipelineGraphTest, MeasurementLinkSendsAnEmptyResultPerRender)
{
    ASSERT_NO_FATAL_FAILURE(DecodeSerial());
    View(0.0, 1e-3);
    (void)mPipeline.StartFrame(Event());
    ASSERT_NE(mPipeline.WaitForCompleteFrame(0), nullptr);
    int untied = 0;
    const auto second = FrameWhere(Event(), [&](const RenderedFrameData& frame) {
        if (frame.mDeltaFrame && !frame.mTriggeringFrameStartEvent.has_value()) {
            EXPECT_TRUE(frame.mMeasurementResults.empty());
            ++untied;
        }
        return untied == 2;
    });
    ASSERT_NE(second, nullptr) << "no delta frame of the measurement step after the render";
    // Up to date afterwards: further frame starts send no more.
    const size_t seen = mPipeline.FrameCount();
    FrameStartEvent forced = Event();
    forced.mForceDraw = true;
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(mPipeline.WaitForDeltaFrame(seen, mPipeline.StartFrame(forced)), nullptr);
    }
    const auto frames = mPipeline.Frames();
    EXPECT_EQ(std::count_if(frames.begin() + static_cast<ptrdiff_t>(seen), frames.end(),
                            [](const auto& frame) { return !frame->mTriggeringFrameStartEvent.has_value(); }),
              0);
}

// With a waveform trigger current (pinned), the measurement request goes to
// the measurement node (once 0.2 s have passed since the empty result of the
// first frame start), whose answer (one result per configured measurer,
// here an error for a missing source) reaches the viewer in a delta frame.
TEST_F(RenderPipelineGraphTest, MeasurementNodeAnswersForAWaveformTrigger)
{
    const DataId kScope("scope");
    {
        auto writer = mPipeline.Collections()->FindOrCreate_Waveform(kScope)->GetWriter();
        RawWaveformData chunk = Testing::MakeChunk(11, 0, 1, 0, std::vector<int16_t>(1000, 5), kPipelineCaptureStart, 1);
        chunk.mSamplingConfiguration.mSampleRate = 1e6;
        chunk.mConfigurationCallId = 1;
        chunk.mTriggerSample = 500;
        writer.PushBack(chunk);
    }
    {
        TriggerData trigger;
        trigger.mTime = kPipelineCaptureStart + 0.0005;
        trigger.mIsReal = true;
        trigger.mWaveform = Waveform_DataAvailable{11};
        ASSERT_EQ(mPipeline.Triggers()->GetWriter().PushTrigger(trigger), 1u);
    }
    SetMeasurementConfigurationRequest configure;
    MeasurerConfiguration measurer;
    measurer.mId = 7;
    measurer.mDataId = DataId("nowhere");
    configure.mConfiguration.mMeasurers.push_back(measurer);
    mPipeline.GetGraph().SendRequestSync(*mPipeline.MeasurementNode(), configure);

    FrameStartEvent event = Event();
    event.mFrameConfiguration.mWaveformChannelsToRender = {kScope};
    mPipeline.PushJson(R"({"type":"Varnel::Graph::SetPinnedTrigger","triggerId":1})");
    View(0.0, 1e-3);
    (void)mPipeline.StartFrame(event);
    const auto frame = mPipeline.WaitForCompleteFrame(0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mCurrentTrigger.mWaveformId, 11u);
    ASSERT_EQ(frame->mWaveformRenderers.count(kScope.mValue), 1u);
    EXPECT_TRUE(frame->mMeasurementResults.empty());

    const auto answered = FrameWhere(event, [](const RenderedFrameData& frame) {
        return frame.mDeltaFrame && !frame.mTriggeringFrameStartEvent.has_value() &&
               !frame.mMeasurementResults.empty();
    });
    ASSERT_NE(answered, nullptr) << "no delta frame with the measurement node's answer";
    ASSERT_EQ(answered->mMeasurementResults.size(), 1u);
    EXPECT_EQ(answered->mMeasurementResults[0].mId, 7);
    EXPECT_TRUE(answered->mMeasurementResults[0].mError.has_value());
}

// A writer thread appends to the digital channel while the view follows the
// newest data: every complete frame shows, column by column, what the
// samples up to its renderable end hold, and the frames reach the end.
TEST_F(RenderPipelineGraphTest, WriterAppendsWhileFramesRender)
{
    const DataId kLive("live");
    const SamplingConfiguration sampling{1'000'000.0, kPipelineCaptureStart};
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> runLength(1, 300);
    std::vector<std::vector<int64_t>> chunks(60);
    for (auto& chunk : chunks) {
        chunk.resize(255);  // odd: the level alternates from chunk to chunk
        for (int64_t& run : chunk) {
            run = runLength(random);
        }
    }
    Testing::DigitalTruth truth({}, 0, sampling);
    for (const auto& chunk : chunks) {
        truth.Append(chunk);
    }
    auto channel = mPipeline.Digital(kLive);
    {
        auto writer = channel->GetWriter();
        writer.SetSamplingConfiguration(sampling);
        (void)Testing::AppendRuns(writer, chunks.front(), Digital::BitState::Low);
    }

    // A writer of its own per chunk, so each chunk is committed; the next
    // chunk follows once another frame went out, so appends and renders
    // interleave.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        auto level = Digital::BitState::High;
        for (size_t i = 1; i < chunks.size(); ++i) {
            const size_t frames = mPipeline.FrameCount();
            {
                auto chunkWriter = channel->GetWriter();
                level = Testing::AppendRuns(chunkWriter, chunks[i], level);
            }
            if (!Varnel::Testing::WaitUntil([&] { return mPipeline.FrameCount() > frames; })) {
                break;
            }
        }
        written.store(true);
    });

    // 1,001 CSS px at 1.5: the columns up to the data end (95% of the view)
    // are not a whole number, so their count is not at the mercy of rounding.
    FrameStartEvent event = Event(FollowViewMode::LatestData);
    event.mFrameConfiguration.mDigitalChannelsToRender = {kLive};
    event.mCSSPixelWidth = 1001.0;
    event.mPhysicalPixelRatio = 1.5;
    View(0.0, 0.02);
    const GraphTime end = kPipelineCaptureStart + static_cast<double>(truth.Size()) / sampling.mSampleRate;
    int complete = 0;
    const auto last = FrameWhere(event, [&](const RenderedFrameData& frame) {
        if (frame.mDeltaFrame) {
            return false;
        }
        ++complete;
        // The render was made for the data end of its frame start, which
        // it put at 95% of the view.
        const RenderViewState& view = *frame.mDataViewState;
        const GraphTime renderedEnd = view.mLeftEdgeTime + 0.95 * view.mTimeScaleSeconds;
        const auto reference = Testing::ReferenceViewOf(view.mLeftEdgeTime, view.mTimeScaleSeconds,
                                                        view.mCSSPixelWidth, 1.5, renderedEnd);
        const auto expected = truth.RenderView(reference);
        const auto& digital = frame.mDigitalRenderers.at(kLive.mValue);
        EXPECT_EQ(digital->mStartingPx, expected.mStartingPx);
        EXPECT_EQ(Testing::ExpandPrimitives(digital->mDigitalPrimitives), expected.mColumns);
        EXPECT_EQ(digital->mPreviousTransitionTime, expected.mPreviousTransitionTime);
        return written.load() && std::abs(renderedEnd - end) < 1e-9;
    });
    writer.join();
    ASSERT_NE(last, nullptr) << "the frames never reached the end of the data";
    EXPECT_GE(complete, 2);
    EXPECT_LT(std::abs(last->mViewState.mLeftEdgeTime - (end - 0.95 * 0.02)), 1e-9);
}

} // namespace
} // namespace Varnel::Graph
