// The digital and analog channel renderers over 100 M-sample channels, one
// 2,000-pixel view per call: the whole capture and 1000, 10, 1 and 0.1
// samples per pixel (views in the middle of the capture, left edge between
// two samples). Digital runs are 1 to 200 samples long (seeded); the analog
// channel is a seeded random walk with spikes. RenderWholeCapture draws both
// channels' whole-capture views, the work of one frame of two channels on
// the single render thread (goal: 16 ms).

#include "rendering/render_analog.h"
#include "rendering/render_digital.h"

#include "digital_data_testing/digital_test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using Varnel::Digital::BitState;
using Varnel::Graph::AnalogData;
using Varnel::Graph::AnalogDataCollection;
using Varnel::Graph::AnalogRenderData;
using Varnel::Graph::DigitalDataCollection2;
using Varnel::Graph::GraphTime;
using Varnel::Graph::RenderRequestData;
using Varnel::Graph::SamplingConfiguration;

constexpr int64_t kSamples = 100'000'000;
constexpr double kRate = 100e6;
constexpr uint64_t kWidthPx = 2000;
const SamplingConfiguration kSampling{kRate, GraphTime(1'700'000'000'000, 0.0)};

// Samples per pixel of each view; 0 stands for the whole capture.
constexpr double kViews[] = {0.0, 1000.0, 10.0, 1.0, 0.1};

// Turns an index into kViews into a request whose last argument is seconds per pixel. For 10
// samples per pixel that is 10 / 100e6 = 1e-7 s, so the view spans 20,000 samples. The index is
// not range-checked and must be 0 to 4.
RenderRequestData ViewRequest(int64_t index) {
    const double samplesPerPx = kViews[index];
    if (samplesPerPx == 0.0) {
        return RenderRequestData(1, kWidthPx, kSampling.mSampleZeroTime,
                                 static_cast<double>(kSamples) / kRate / static_cast<double>(kWidthPx));
    }
    // The left edge falls at sample 50,000,000.37. The widest view placed here, 1000 samples per
    // pixel, spans 2,000,000 samples and so still ends well inside the capture.
    const double leftSample = static_cast<double>(kSamples) / 2 + 0.37;
    return RenderRequestData(1, kWidthPx, kSampling.mSampleZeroTime + leftSample / kRate,
                             samplesPerPx / kRate);
}

std::shared_ptr<DigitalDataCollection2> MakeDigitalChannel() {
    auto collection = std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    auto writer = collection->GetWriter();
    writer.SetSamplingConfiguration(kSampling);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> runLength(1, 200);
    BitState level = BitState::Low;
    int64_t total = 0;
    std::vector<int64_t> runs;
    while (total < kSamples) {
        runs.clear();
        // Even run counts, so every record starts at the level after the last.
        while (runs.size() < 100'000 && total < kSamples) {
            const int64_t a = std::min(runLength(random), kSamples - total);
            total += a;
            runs.push_back(a);
            // The run before may have used up the remaining samples, which leaves 0 here. The
            // floor of 1 completes the pair without a zero-length run, and the channel may then be
            // one sample longer than kSamples: with 50 left and a draw of 80, a is 50, b is 1 and
            // total ends at 100,000,001.
            const int64_t b = std::max<int64_t>(1, std::min(runLength(random), kSamples - total));
            total += b;
            runs.push_back(b);
        }
        writer.PushBack(Varnel::Graph::Testing::MakeDigitalData(runs, level));
    }
    writer.SetDone();
    return collection;
}

std::shared_ptr<AnalogDataCollection> MakeAnalogChannel() {
    auto collection = std::make_shared<AnalogDataCollection>();
    collection->SetSamplingConfiguration(kSampling);
    std::mt19937_64 random(8);
    std::uniform_int_distribution<int> step(-300, 300);
    std::uniform_int_distribution<int> spike(0, 9999);
    constexpr int64_t kChunk = 1 << 20;
    int value = 0;
    // The walk's value carries over from chunk to chunk, so there is no jump at a chunk border.
    // 100 M samples make 96 chunks, the last one holding 385,280 samples.
    for (int64_t begin = 0; begin < kSamples; begin += kChunk) {
        auto codes = std::make_shared<std::vector<int16_t>>(static_cast<size_t>(std::min(kChunk, kSamples - begin)));
        for (int16_t& code : *codes) {
            // The limit of 20,000 keeps both the value and its negation within int16_t.
            value = std::clamp(value + step(random), -20000, 20000);
            // About one sample in 10,000 is stored negated. The walk itself is not changed, so the
            // next sample returns to the old course and the spike is one sample wide.
            code = static_cast<int16_t>(spike(random) == 0 ? -value : value);
        }
        (void)collection->PushBack(std::make_shared<const AnalogData>(std::move(codes)));
    }
    return collection;
}

// The channel is built on the first call and shared by the benchmarks after that. Callers fetch it
// before their timing loop, so the long build is not measured.
DigitalDataCollection2& DigitalChannel() {
    static const std::shared_ptr<DigitalDataCollection2> channel = MakeDigitalChannel();
    return *channel;
}

AnalogDataCollection& AnalogChannel() {
    static const std::shared_ptr<AnalogDataCollection> channel = MakeAnalogChannel();
    return *channel;
}

void SetViewLabel(benchmark::State& state) {
    const double samplesPerPx = kViews[state.range(0)];
    state.SetLabel(samplesPerPx == 0.0 ? "whole capture" : std::to_string(samplesPerPx) + " samples/px");
}

// Draws the same view in each iteration and reports how many primitives the last render held. The
// result is also released inside the loop, so the time includes freeing it.
void RenderDigital(benchmark::State& state) {
    const DigitalDataCollection2::Reader reader = DigitalChannel().GetReader();
    const RenderRequestData request = ViewRequest(state.range(0));
    size_t primitives = 0;
    for (auto _ : state) {
        const auto render = Varnel::Graph::Render(request, reader);
        primitives = render->mDigitalPrimitives.size();
        benchmark::DoNotOptimize(render);
    }
    SetViewLabel(state);
    state.counters["primitives"] = static_cast<double>(primitives);
}
// The arguments 0 to 4 are the indexes of kViews; a view added there needs a wider range here.
BENCHMARK(RenderDigital)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void RenderAnalog(benchmark::State& state) {
    const AnalogDataCollection::Reader reader = AnalogChannel().GetReader();
    const RenderRequestData request = ViewRequest(state.range(0));
    for (auto _ : state) {
        // A new object per iteration keeps storage from one render from being reused by the next;
        // its construction and destruction are part of the measured time.
        AnalogRenderData render;
        Varnel::Graph::RenderAnalog(request, render, reader);
        benchmark::DoNotOptimize(render);
    }
    SetViewLabel(state);
}
BENCHMARK(RenderAnalog)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Runs both renderers one after the other in a single iteration, so the reported time is their
// sum. It takes no benchmark argument, and the view is fixed to index 0.
void RenderWholeCapture(benchmark::State& state) {
    const DigitalDataCollection2::Reader digital = DigitalChannel().GetReader();
    const AnalogDataCollection::Reader analog = AnalogChannel().GetReader();
    const RenderRequestData request = ViewRequest(0);
    for (auto _ : state) {
        const auto digitalRender = Varnel::Graph::Render(request, digital);
        AnalogRenderData analogRender;
        Varnel::Graph::RenderAnalog(request, analogRender, analog);
        benchmark::DoNotOptimize(digitalRender);
        benchmark::DoNotOptimize(analogRender);
    }
}
BENCHMARK(RenderWholeCapture)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
