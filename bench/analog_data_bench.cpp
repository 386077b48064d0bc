// Analog collection speed: appending 16-bit chunks (the fastest device
// streams 50 MS/s per channel) and min/max queries over 1e9 samples.
//
// The 1e9-sample collection is synthesized cheaply: one chunk of 2^20 codes
// (with its tree) is pushed 954 times, so the collection numbers about 1e9
// samples while holding only one chunk's memory.

#include "analog_data/analog_data_collection.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using Varnel::Graph::AnalogData;
using Varnel::Graph::AnalogDataCollection;
using Varnel::Graph::GraphTime;
using Varnel::Graph::SampleInterval;

std::shared_ptr<const std::vector<int16_t>> RandomCodes(size_t count)
{
    std::mt19937 random(1);
    std::uniform_int_distribution<int> code(-2048, 2047);
    auto codes = std::make_shared<std::vector<int16_t>>(count);
    for (auto& c : *codes) {
        c = static_cast<int16_t>(code(random));
    }
    return codes;
}

// Builds a chunk (its min/max tree) and appends it; items are samples.
void BM_AnalogAppend(benchmark::State& state)
{
    const auto chunkSamples = static_cast<size_t>(state.range(0));
    const auto codes = RandomCodes(chunkSamples);
    AnalogDataCollection collection;
    collection.SetSamplingConfiguration({50e6, GraphTime()});
    int64_t chunks = 0;
    for (auto _ : state) {
        collection.PushBack(std::make_shared<const AnalogData>(codes));
        if (++chunks % 256 == 0) {
            // Keep memory bounded: drop all but the newest chunks.
            collection.ReleaseBefore(collection.GetNextSampleNumber() - 16 * int64_t(chunkSamples));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(chunkSamples));
    state.counters["appends/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalogAppend)->Arg(4096)->Arg(65536)->Arg(1 << 20);

class BillionSamples {
public:
    static constexpr int64_t kChunk = int64_t{1} << 20;
    static constexpr int64_t kChunks = 954;  // 1.000e9 samples

    BillionSamples()
    {
        collection.SetSamplingConfiguration({50e6, GraphTime()});
        const auto chunk = std::make_shared<const AnalogData>(RandomCodes(kChunk));
        for (int64_t i = 0; i < kChunks; ++i) {
            collection.PushBack(chunk);
        }
    }

    AnalogDataCollection collection;
};

BillionSamples& Billion()
{
    static BillionSamples samples;
    return samples;
}

// Random intervals of random length over the whole 1e9 samples.
void BM_AnalogMinMaxQuery(benchmark::State& state)
{
    auto reader = Billion().collection.GetReader();
    const SampleInterval all = reader.GetSampleInterval();
    std::mt19937_64 random(2);
    std::uniform_int_distribution<int64_t> position(all.mBegin, all.mEnd - 1);
    for (auto _ : state) {
        int64_t a = position(random);
        int64_t b = position(random);
        if (a > b) {
            std::swap(a, b);
        }
        benchmark::DoNotOptimize(reader.GetMinMax({a, b + 1}));
    }
    state.counters["queries/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["samples"] = static_cast<double>(all.Length());
}
BENCHMARK(BM_AnalogMinMaxQuery);

// One render column set: 1920 buckets across the whole 1e9 samples.
void BM_AnalogMinMaxBuckets(benchmark::State& state)
{
    auto reader = Billion().collection.GetReader();
    const double seconds = static_cast<double>(reader.GetSampleInterval().Length()) / 50e6;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.GetMinMaxBuckets(GraphTime(), 1920, seconds / 1920));
    }
    state.counters["queries/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalogMinMaxBuckets);

// Searching for a level that never occurs: the tree skips every block.
void BM_AnalogFindRareLevel(benchmark::State& state)
{
    auto reader = Billion().collection.GetReader();
    for (auto _ : state) {
        auto it = reader.IteratorAt(0);
        it.AdvanceToNextValueGT(4000);
        benchmark::DoNotOptimize(it.GetSampleNumber());
    }
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalogFindRareLevel)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
