// The render road of one viewer in an in-process graph (rendering manager
// node, serial analyzer node): a 100 M-sample digital channel (a seeded
// 1 Mbaud serial signal at 100 MS/s, 1 s, decoded by the analyzer) and a
// 10 M-sample analog channel (a seeded random walk at 10 MS/s, 1 s), viewed
// 2,000 physical px wide (1,000 CSS px at ratio 2), over the whole capture
// and at 10 digital samples per pixel, with the analyzer answering its
// template or without a template.
//
// BM_CompleteFrames: a view change and a frame start, timed to the complete
// frame; items_per_second counts complete frames (target: at least 60).
// BM_DeltaFrameDuringRender: while a render is in flight, frame starts that
// force a draw, each timed from its push to its delta frame (stamped on
// the node's thread); delta_mean_us, delta_p50_us, delta_p99_us and
// delta_max_us over the deltas sent before the render completed (target: at
// most 0.2 ms). On a loaded machine the wake-ups of the node's thread show in
// the tail: report the load with the figures.

#include "rendering_manager_node_testing/render_pipeline_graph.h"

#include "rendering_manager_node/action_records.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

namespace Varnel::Graph {
namespace {

using Clock = std::chrono::steady_clock;
using Testing::kPipelineCaptureStart;

const DataId kDigital("digital");
const DataId kAnalog("analog");
constexpr int64_t kDigitalSamples = 100'000'000;
constexpr int64_t kAnalogSamples = 10'000'000;
constexpr double kCssWidth = 1000.0;
constexpr double kRatio = 2.0;

struct Session {
    Session()
    {
        Testing::RenderPipelineOptions options;
        options.mSerialPlugin = ASYNC_SERIAL_PLUGIN;
        options.mSerialChannel = kDigital;
        mPipeline = std::make_unique<Testing::RenderPipelineGraph>(options);

        std::vector<int64_t> runs = Testing::SerialRuns(20261218, 86'000, 100);
        const int64_t written = std::accumulate(runs.begin(), runs.end(), int64_t{0});
        runs.back() += std::max<int64_t>(0, kDigitalSamples - written);
        {
            // Released before the next collection lookup, which takes a
            // channel's writer lock under the session's.
            auto writer = mPipeline->Digital(kDigital)->GetWriter();
            writer.SetSamplingConfiguration({static_cast<double>(kDigitalSamples), kPipelineCaptureStart});
            (void)Testing::AppendRuns(writer, runs, Digital::BitState::High);
            writer.SetDone();
        }

        std::mt19937_64 random(20261218);
        std::uniform_int_distribution<int> step(-200, 200);
        std::vector<int16_t> codes(static_cast<size_t>(kAnalogSamples));
        int value = 0;
        for (int16_t& code : codes) {
            value = std::clamp(value + step(random), -30000, 30000);
            code = static_cast<int16_t>(value);
        }
        auto analog = mPipeline->Analog(kAnalog);
        analog->SetSamplingConfiguration({static_cast<double>(kAnalogSamples), kPipelineCaptureStart});
        Testing::AppendCodes(*analog, codes);

        mReady = mPipeline->RunSerialAnalysis(std::chrono::minutes(5));
        mPipeline->SetFrameObserver([this](const RenderedFrameData& frame) {
            if (frame.mTriggeringFrameStartEvent) {
                std::lock_guard lock(mMutex);
                mArrivals[*frame.mTriggeringFrameStartEvent] = Clock::now();
            }
        });
        mEvent.mCSSPixelWidth = kCssWidth;
        mEvent.mPhysicalPixelRatio = kRatio;
        mEvent.mFrameConfiguration.mDigitalChannelsToRender = {kDigital};
        mEvent.mFrameConfiguration.mAnalogChannelsToRender = {kAnalog};
    }

    // The analyzer gets a template (answers) or none (is not asked).
    void SetAnalyzerAnswering(bool answering)
    {
        mPipeline->PushAction(answering ? mPipeline->AnalyzerTemplates() : std::make_shared<ConfigureRenders>());
    }

    // Moves the view to one of two left edges a nanosecond apart, so every
    // call starts a render; returns the frame count before.
    size_t StartRender(double leftSeconds, double timeScaleSeconds)
    {
        SetRenderViewState action;
        mFlip = !mFlip;
        action.mLeftEdge = LeftEdgeTime{kPipelineCaptureStart + leftSeconds + (mFlip ? 1e-9 : 0.0)};
        action.mTimeScaleSeconds = timeScaleSeconds;
        const size_t seen = mPipeline->FrameCount();
        mPipeline->PushAction(std::make_shared<SetRenderViewState>(action));
        (void)mPipeline->StartFrame(mEvent);
        return seen;
    }

    std::unique_ptr<Testing::RenderPipelineGraph> mPipeline;
    bool mReady = false;
    FrameStartEvent mEvent;
    bool mFlip = false;
    std::mutex mMutex;  // guards mArrivals
    std::map<uint64_t, Clock::time_point> mArrivals;
};

Session& GetSession()
{
    static Session session;
    return session;
}

struct View {
    double mLeft;
    double mTimeScale;
};

View ViewOf(int64_t arg)
{
    // 0: the whole capture; 1: 10 digital samples per physical pixel.
    return arg == 0 ? View{0.0, 1.0} : View{0.5, 10.0 * kCssWidth * kRatio / static_cast<double>(kDigitalSamples)};
}

void SetLabel(benchmark::State& state)
{
    state.SetLabel(std::string(state.range(0) == 0 ? "whole capture" : "10 samples/px") +
                   (state.range(1) != 0 ? ", analyzer answering" : ", no analyzer request"));
}

void BM_CompleteFrames(benchmark::State& state)
{
    Session& session = GetSession();
    if (!session.mReady) {
        state.SkipWithError("the serial analysis did not complete");
        return;
    }
    session.SetAnalyzerAnswering(state.range(1) != 0);
    const View view = ViewOf(state.range(0));
    // Settle on the view (and the templates) before timing.
    (void)session.mPipeline->WaitForCompleteFrame(session.StartRender(view.mLeft, view.mTimeScale));
    for (auto _ : state) {
        const size_t seen = session.StartRender(view.mLeft, view.mTimeScale);
        const auto frame = session.mPipeline->WaitForCompleteFrame(seen);
        if (!frame) {
            state.SkipWithError("no complete frame");
            break;
        }
        if (state.range(1) != 0 && frame->mAnalyzerRenderers.empty()) {
            state.SkipWithError("the analyzer did not answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    SetLabel(state);
}
BENCHMARK(BM_CompleteFrames)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DeltaFrameDuringRender(benchmark::State& state)
{
    Session& session = GetSession();
    if (!session.mReady) {
        state.SkipWithError("the serial analysis did not complete");
        return;
    }
    session.SetAnalyzerAnswering(state.range(1) != 0);
    const View view = ViewOf(state.range(0));
    (void)session.mPipeline->WaitForCompleteFrame(session.StartRender(view.mLeft, view.mTimeScale));
    FrameStartEvent forced = session.mEvent;
    forced.mForceDraw = true;
    std::vector<double> latencies;
    for (auto _ : state) {
        const size_t seen = session.StartRender(view.mLeft, view.mTimeScale);
        // Frame starts one after another until the render's frame is out.
        for (;;) {
            const Clock::time_point pushed = Clock::now();
            const uint64_t id = session.mPipeline->StartFrame(forced);
            const auto delta = session.mPipeline->WaitForDeltaFrame(seen, id);
            if (!delta) {
                state.SkipWithError("no delta frame");
                return;
            }
            // Counted only when the render's complete frame was not sent
            // before it.
            const auto frames = session.mPipeline->Frames();
            const auto at = std::find(frames.begin() + static_cast<ptrdiff_t>(seen), frames.end(), delta);
            if (std::any_of(frames.begin() + static_cast<ptrdiff_t>(seen), at,
                            [](const auto& frame) { return !frame->mDeltaFrame; })) {
                break;
            }
            std::lock_guard lock(session.mMutex);
            latencies.push_back(std::chrono::duration<double, std::micro>(session.mArrivals.at(id) - pushed).count());
        }
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["delta_mean_us"] =
            std::accumulate(latencies.begin(), latencies.end(), 0.0) / static_cast<double>(latencies.size());
        state.counters["delta_p50_us"] = latencies[latencies.size() / 2];
        state.counters["delta_p99_us"] = latencies[latencies.size() * 99 / 100];
        state.counters["delta_max_us"] = latencies.back();
    }
    state.counters["deltas_per_render"] =
        static_cast<double>(latencies.size()) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    SetLabel(state);
}
BENCHMARK(BM_DeltaFrameDuringRender)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace Varnel::Graph

BENCHMARK_MAIN();
