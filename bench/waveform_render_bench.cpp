// The waveform render task body over one stored oscilloscope waveform of
// 10 M samples (seeded random walk, 256 Ki-sample chunks): one 2,000-px view
// per call, time mode, at the whole capture and at 1000, 10, 1 and 0.1
// samples per pixel. The left edge moves by a fraction of a sample on every
// call, across the waveform. A render task shares the render thread with the
// other channels of a 16 ms frame.
#include "waveform_renderer_node/waveform_render.h"

#include "waveform_data/waveform_data_collection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace Varnel;
using namespace Varnel::Graph;

constexpr int64_t kSamples = 10'000'000;
constexpr int64_t kChunkSamples = 1 << 18;
constexpr double kRate = 1e9;
constexpr uint64_t kWidthPx = 2000;
const GraphTime kZeroTime(1700000000000, 0.0);

void Fill(WaveformDataCollection& collection)
{
    std::mt19937 random(71);
    std::uniform_int_distribution<int> step(-40, 40);
    int level = 0;
    const int64_t chunks = (kSamples + kChunkSamples - 1) / kChunkSamples;
    auto writer = collection.GetWriter();
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
        const int64_t begin = chunk * kChunkSamples;
        const int64_t end = std::min(kSamples, begin + kChunkSamples);
        auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(end - begin) * 2);
        for (int64_t s = begin; s < end; ++s) {
            level = std::clamp(level + step(random), -2048, 2047);
            const auto code = static_cast<int16_t>(level);
            std::memcpy(bytes->data() + (s - begin) * 2, &code, 2);
        }
        RawWaveformData data;
        data.mSampleBuffers.PushBack(SharedSpan{gsl::span<uint8_t>(bytes->data(), bytes->size()), bytes});
        data.mWaveformId = 1;
        data.mWaveformChunkIndex = static_cast<uint64_t>(chunk);
        data.mTotalChunksInWaveform = static_cast<uint64_t>(chunks);
        data.mSampleInterval = {begin, end};
        data.mSamplingConfiguration = {kRate, kZeroTime};
        data.mTransform = {0.005, 0.0};
        data.mProducerValue = {-2048, 2047};
        data.mTriggerId = 1;
        writer.PushBack(data);
    }
}

WaveformDataCollection& Collection()
{
    static WaveformDataCollection collection;
    static const bool filled = (Fill(collection), true);
    (void)filled;
    return collection;
}

// Argument: samples per pixel x 10 (0: the whole capture).
void BM_ExecuteWaveformRender(benchmark::State& state)
{
    WaveformDataCollection& collection = Collection();
    const double samplesPerPx = state.range(0) == 0 ? static_cast<double>(kSamples) / kWidthPx
                                                    : static_cast<double>(state.range(0)) / 10.0;
    const double viewSamples = samplesPerPx * kWidthPx;
    const double room = std::max(0.0, static_cast<double>(kSamples) - viewSamples);
    WaveformRenderRequest request;
    request.mWidthPx = kWidthPx;
    request.mSecondsPerPx = samplesPerPx / kRate;
    double left = 0.0;
    uint64_t drawn = 0;
    for (auto _ : state) {
        auto reader = collection.GetReader();
        request.mLeftEdgeTime = kZeroTime + left / kRate;
        const auto result = ExecuteWaveformRender(request, reader);
        drawn += result->mRender->mSamplePoints.size();
        benchmark::DoNotOptimize(result->mRender->mBuffer.data());
        left = room > 0.0 ? std::fmod(left + 7919.37 * samplesPerPx + 0.31, room) : 0.0;
    }
    state.counters["samplesPerPx"] = samplesPerPx;
    benchmark::DoNotOptimize(drawn);
}
BENCHMARK(BM_ExecuteWaveformRender)
    ->ArgName("samplesPerPxX10")
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100)
    ->Arg(10)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
