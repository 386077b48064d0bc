// The per-frame trigger work of the rendering manager over a capture of 1 M
// stored triggers, 10 ms apart (every 50th with a failed waveform request,
// every 10th of the others without a waveform), whose waveforms are stored on
// 2 channels in 1 to 3 chunks each, with a max trigger at 90 %. One frame:
// fresh trigger range and waveform context, the four navigation flags, the
// implicit trigger at the view centre, the newest ready trigger and the
// 999-entry trigger summary. Views of 10 triggers (moving over the capture)
// and of the whole capture. The work shares the render thread of a 16 ms
// frame: target at most 1 ms.
#include "rendering_manager_node/newest_ready_trigger.h"
#include "rendering_manager_node/trigger_searches.h"
#include "rendering_manager_node/trigger_summary.h"

#include "trigger_data/trigger_data_collection.h"
#include "waveform_data/waveform_data_collection.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using namespace Varnel;
using namespace Varnel::Graph;

constexpr uint64_t kTriggers = 1'000'000;
constexpr double kTriggerSpacing = 0.01;  // seconds
// At 2000 samples per second the triggers are 20 samples apart and a waveform covers 12, so
// neighbouring waveforms never overlap: 8 samples lie between them.
constexpr double kRate = 2000.0;          // samples per second: 12 samples per waveform
constexpr int64_t kHalfWaveformSamples = 6;

// Trigger id n is stored at TimeOf(n), n * 10 ms after the default GraphTime: id 1 at 0.01 s, id
// 1,000,000 at 10,000 s. No trigger sits at index 0.
GraphTime TimeOf(uint64_t index)
{
    return GraphTime() + static_cast<double>(index) * kTriggerSpacing;
}

struct Capture {
    Capture()
    {
        for (int c = 0; c < 2; ++c) {
            mChannels.push_back(std::make_shared<WaveformDataCollection>());
        }
        // The fixed seed makes repeated runs of one build draw the same chunk counts, so they
        // measure the same data.
        std::mt19937 random(5);
        std::uniform_int_distribution<uint64_t> chunkCount(1, 3);
        // One zero-filled buffer of 24 bytes, 12 two-byte samples, backs every chunk of both
        // channels. Each chunk's span starts at its front, so a chunk's place in time comes from
        // mSampleInterval alone.
        auto codes = std::make_shared<std::vector<uint8_t>>(2 * kHalfWaveformSamples * 2);
        auto triggers = mTriggers.GetWriter();
        auto first = mChannels[0]->GetWriter();
        auto second = mChannels[1]->GetWriter();
        uint64_t waveformId = 0;
        for (uint64_t i = 0; i < kTriggers; ++i) {
            TriggerData trigger;
            trigger.mId = i + 1;
            trigger.mTime = TimeOf(i + 1);
            trigger.mIsReal = true;
            // The test for 50 has to come first, since multiples of 50 are also multiples of 10.
            // The outcome is 20,000 failed requests, 80,000 triggers without a waveform and
            // 900,000 with one.
            if (i % 50 == 0) {
                trigger.mWaveform = Waveform_UnableToRequest{};
            } else if (i % 10 == 0) {
                trigger.mWaveform = Waveform_NotEnabled{};
            } else {
                // Waveform ids count only the triggers that have a waveform, so they fall behind
                // the trigger ids: trigger 2 gets waveform 1, trigger 12 gets waveform 10.
                trigger.mWaveform = Waveform_DataAvailable{++waveformId};
                const uint64_t chunks = chunkCount(random);
                // Rounded rather than truncated, because 0.01 has no exact binary form and the
                // product can land just below the whole sample number.
                const auto triggerSample = static_cast<int64_t>(std::llround((i + 1) * kTriggerSpacing * kRate));
                const int64_t begin = triggerSample - kHalfWaveformSamples;
                const int64_t length = 2 * kHalfWaveformSamples / static_cast<int64_t>(chunks);
                for (uint64_t k = 0; k < chunks; ++k) {
                    RawWaveformData chunk;
                    const int64_t from = begin + length * static_cast<int64_t>(k);
                    // The last chunk ends where the waveform ends, whatever the division leaves
                    // over. With 3 chunks and trigger sample 40 the intervals are [34, 38), [38,
                    // 42) and [42, 46).
                    const int64_t to = k + 1 == chunks ? begin + 2 * kHalfWaveformSamples : from + length;
                    chunk.mSampleBuffers.PushBack(SharedSpan{
                        gsl::span<uint8_t>(codes->data(), static_cast<size_t>(to - from) * 2), codes});
                    chunk.mWaveformId = waveformId;
                    chunk.mWaveformChunkIndex = k;
                    chunk.mTotalChunksInWaveform = chunks;
                    chunk.mSampleInterval = {from, to};
                    chunk.mSamplingConfiguration = {kRate, GraphTime()};
                    chunk.mTriggerId = trigger.mId;
                    chunk.mTriggerSample = triggerSample;
                    chunk.mConfigurationCallId = 1;
                    first.PushBack(chunk);
                    second.PushBack(chunk);
                }
            }
            triggers.PushTriggerWithManualId(trigger);
        }
    }

    TriggerDataCollection mTriggers;
    std::vector<std::shared_ptr<WaveformDataCollection>> mChannels;
    std::optional<MaxTriggerInfo> mMaxTrigger = MaxTriggerInfo{kTriggers * 9 / 10, 1, true};
};

// Built on the first call and reused for both arguments. BM_TriggerFrame calls it ahead of its
// loop, which keeps the fill out of the timing.
Capture& SharedCapture()
{
    static Capture capture;
    return capture;
}

void BM_TriggerFrame(benchmark::State& state)
{
    Capture& capture = SharedCapture();
    const bool whole = state.range(0) == 1;
    const double timeScale = whole ? kTriggers * kTriggerSpacing : 10 * kTriggerSpacing;
    std::mt19937 random(9);
    // These bounds keep the 0.1 s view inside the capture and below the max trigger: centre 10
    // shows 0.05 s to 0.15 s, and centre 899,990 ends at trigger 899,995.
    std::uniform_int_distribution<uint64_t> centre(10, kTriggers * 9 / 10 - 10);
    // Carried from frame to frame: the navigation flags get the trigger found in the previous
    // frame, and none in the first.
    std::optional<uint64_t> implicitId;
    uint64_t summaryEntries = 0;
    for (auto _ : state) {
        const GraphTime leftEdge =
            whole ? GraphTime() : TimeOf(centre(random)) - 0.5 * timeScale;
        const RenderViewState view{leftEdge, timeScale, 2000.0};
        const TriggerRange range = GetTriggerRange(capture.mTriggers, capture.mMaxTrigger);
        const WaveformContext context = GetWaveformContext(capture.mChannels, capture.mMaxTrigger);

        const NavigationFlags flags =
            GetNavigationFlags(context, range, FollowViewMode::Disabled, implicitId, view);
        benchmark::DoNotOptimize(flags);

        const auto implicit = FindImplicitTrigger(context, range, leftEdge + 0.5 * timeScale);
        implicitId = implicit ? std::optional<uint64_t>((*implicit->mTrigger)->mId) : std::nullopt;

        ReadyTriggerLimits limits;
        limits.mOffsetSeconds = 0.5 * timeScale;
        limits.mTimeScaleSeconds = timeScale;
        // One spacing past the last trigger, so no stored trigger lies beyond either end.
        limits.mDisplayableEnd = TimeOf(kTriggers + 1);
        limits.mRenderableEnd = limits.mDisplayableEnd;
        benchmark::DoNotOptimize(FindNewestReadyTrigger(range, context, limits));

        std::vector<std::shared_ptr<WaveformDataCollection::Reader>> readers;
        for (const auto& channel : context) {
            readers.push_back(channel.mReader);
        }
        std::vector<uint64_t> extra;
        if (implicitId) {
            extra.push_back(*implicitId);
        }
        const TriggerSummary summary = BuildTriggerSummary(
            {leftEdge, leftEdge + timeScale}, std::move(readers), range, std::move(extra));
        // Overwritten in each frame, so the counter reports the last frame's count and not a mean.
        summaryEntries = summary.mTriggers.size();
    }
    state.counters["summaryEntries"] = static_cast<double>(summaryEntries);
}
BENCHMARK(BM_TriggerFrame)->ArgName("wholeCapture")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
