// Calibration filter throughput: the IIR engine in place on 1 M-sample
// buffers (one channel, and two channels at once), and the calibration of
// one stream, as a pipeline channel runs it, on 256 KiB blocks.

#include "analog_processing/calibration_filter_core.h"
#include "analog_processing/simd_iir_filter.h"

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

namespace {

std::array<double, 25> Coefficients()
{
    std::array<double, 25> c{};
    for (std::size_t k = 0; k < 5; ++k) {
        // A low-pass section with unit gain at DC.
        const double a1 = -0.6;
        const double a2 = 0.2;
        const double g = (1.0 + a1 + a2) / 4.0;
        c[k * 5 + 0] = g;
        c[k * 5 + 1] = 2 * g;
        c[k * 5 + 2] = g;
        c[k * 5 + 3] = a1;
        c[k * 5 + 4] = a2;
    }
    return c;
}

std::vector<int16_t> Noise(std::size_t count)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> value(-2000, 2000);
    std::vector<int16_t> samples(count);
    for (auto& sample : samples) {
        sample = static_cast<int16_t>(value(rng));
    }
    return samples;
}

void BM_RunFilterInPlace(benchmark::State& state)
{
    const auto c = Coefficients();
    Varnel::Graph::SimdIirFilter filter(c.data());
    std::vector<int16_t> samples = Noise(1 << 20);
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.runFilter(samples.data(), samples.data(), samples.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}
BENCHMARK(BM_RunFilterInPlace);

// Two channels at once, each with its own filter: items are the samples of
// both.
void BM_RunFilterPairInPlace(benchmark::State& state)
{
    const auto c = Coefficients();
    Varnel::Graph::SimdIirFilter first(c.data());
    Varnel::Graph::SimdIirFilter second(c.data());
    std::vector<int16_t> a = Noise(1 << 20);
    std::vector<int16_t> b = Noise(1 << 20);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Varnel::Graph::SimdIirFilter::runFilterPair(first, a.data(), a.data(), second,
                                                                             b.data(), b.data(), a.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(a.size() + b.size()));
}
BENCHMARK(BM_RunFilterPairInPlace);

void BM_PipelineFilterBlocks(benchmark::State& state)
{
    const auto c = Coefficients();
    Varnel::Graph::Kavro2Device::CalibrationSet set;
    for (std::size_t k = 0; k < 5; ++k) {
        set.mDf1SosCoefficients[k] = {c[k * 5], c[k * 5 + 1], c[k * 5 + 2], c[k * 5 + 3], c[k * 5 + 4]};
    }
    set.mImpulseLength = 64;
    set.mGroupDelay = 8;
    Varnel::Graph::CalibrationFilterCore filter(set);
    // 256 KiB of samples, less 3 so blocks do not divide into eights evenly.
    const std::vector<int16_t> block = Noise(128 * 1024 - 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.Filter(block));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_PipelineFilterBlocks);

} // namespace

BENCHMARK_MAIN();
