// Run-length coding of packed digital samples, and appending to and walking a
// DigitalDataCollection2.

#include "digital/digital.h"
#include "digital_data/digital_data_collection2.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using Varnel::Digital::Digital;
using Varnel::Graph::DigitalData;
using Varnel::Graph::DigitalDataCollection2;

constexpr size_t kPackedBytes = 1 << 21;  // 16 Mi samples per encode

// Levels from run lengths, packed 8 samples per byte, first sample in bit 7.
std::vector<uint8_t> PackRuns(size_t bytes, const std::function<int64_t()>& nextRun, int64_t& runs)
{
    std::vector<uint8_t> packed(bytes, 0);
    const size_t samples = bytes * 8;
    size_t position = 0;
    bool high = false;
    runs = 0;
    while (position < samples) {
        const auto length = static_cast<size_t>(nextRun());
        for (size_t i = position; i < std::min(samples, position + length); ++i) {
            if (high) {
                packed[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            }
        }
        position += length;
        high = !high;
        ++runs;
    }
    return packed;
}

void ReportEncoding(benchmark::State& state, size_t bytes, int64_t runs)
{
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["samples/s"] =
        benchmark::Counter(iterations * static_cast<double>(bytes * 8), benchmark::Counter::kIsRate);
    state.counters["runs/s"] =
        benchmark::Counter(iterations * static_cast<double>(runs), benchmark::Counter::kIsRate);
}

// A 1 MHz square wave sampled at 500 MS/s: runs of 250 samples.
void BM_EncodeSquareWave(benchmark::State& state)
{
    int64_t runs = 0;
    const std::vector<uint8_t> packed = PackRuns(kPackedBytes, [] { return int64_t{250}; }, runs);
    for (auto _ : state) {
        Digital digital(packed, 1, 1);
        benchmark::DoNotOptimize(digital);
    }
    ReportEncoding(state, packed.size(), runs);
}
BENCHMARK(BM_EncodeSquareWave)->Unit(benchmark::kMillisecond);

// The worst case: the line toggles every 1 to 3 samples.
void BM_EncodeToggling(benchmark::State& state)
{
    std::mt19937 random(1);
    std::uniform_int_distribution<int64_t> length(1, 3);
    int64_t runs = 0;
    const std::vector<uint8_t> packed =
        PackRuns(kPackedBytes, [&] { return length(random); }, runs);
    for (auto _ : state) {
        Digital digital(packed, 1, 1);
        benchmark::DoNotOptimize(digital);
    }
    ReportEncoding(state, packed.size(), runs);
}
BENCHMARK(BM_EncodeToggling)->Unit(benchmark::kMillisecond);

// Records of 512 Ki samples whose runs are 1 to `range(0)` samples long.
std::vector<DigitalData> MakeRecords(int64_t maxRun, int count)
{
    std::mt19937 random(2);
    std::uniform_int_distribution<int64_t> length(1, maxRun);
    std::vector<DigitalData> records;
    for (int i = 0; i < count; ++i) {
        int64_t runs = 0;
        records.emplace_back(PackRuns(64 * 1024, [&] { return length(random); }, runs), 1, 1);
    }
    return records;
}

constexpr int kRecords = 64;

void BM_CollectionAppend(benchmark::State& state)
{
    const std::vector<DigitalData> records = MakeRecords(state.range(0), kRecords);
    int64_t samples = 0;
    for (auto _ : state) {
        auto collection =
            std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
        auto writer = collection->GetWriter();
        writer.SetSamplingConfiguration({500e6, {}});
        for (const DigitalData& record : records) {
            writer.PushBack(record);
        }
        samples += kRecords * records.front().GetSampleCount();
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CollectionAppend)->Arg(3)->Arg(250)->Unit(benchmark::kMillisecond);

void BM_CollectionWalkEdges(benchmark::State& state)
{
    const std::vector<DigitalData> records = MakeRecords(state.range(0), kRecords);
    auto collection =
        std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    {
        auto writer = collection->GetWriter();
        writer.SetSamplingConfiguration({500e6, {}});
        for (const DigitalData& record : records) {
            writer.PushBack(record);
        }
    }
    int64_t edges = 0;
    int64_t perWalk = 0;
    for (auto _ : state) {
        const auto reader = collection->GetReader();
        auto it = reader.EdgeBegin();
        perWalk = 1;
        while (it.Next()) {
            ++perWalk;
        }
        edges += perWalk;
    }
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(edges), benchmark::Counter::kIsRate);
    state.counters["bytes/edge"] = static_cast<double>(collection->GetMemoryUsageBytes()) /
                                   static_cast<double>(perWalk);
}
BENCHMARK(BM_CollectionWalkEdges)->Arg(3)->Arg(250)->Unit(benchmark::kMillisecond);

// A capture's rolling trim of one channel: after every record (512 Ki
// samples) its oldest samples go, so that it keeps the last ten records'
// samples. Runs of 1 to 3 samples fill a 4 MiB slab in some 16 records
// (an MSO probe channel's rate); runs of 1 to 250 put the whole span in one
// slab, which every trim then cuts inside. Only the trim is timed.
void BM_CollectionRollingTrim(benchmark::State& state)
{
    const std::vector<DigitalData> records = MakeRecords(state.range(0), kRecords);
    const int64_t recordSamples = records.front().GetSampleCount();
    auto collection =
        std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    collection->GetWriter().SetSamplingConfiguration({500e6, {}});
    size_t next = 0;
    int64_t end = 0;
    for (auto _ : state) {
        state.PauseTiming();
        collection->GetWriter().PushBack(records[next]);
        next = (next + 1) % records.size();
        end += recordSamples;
        state.ResumeTiming();
        collection->ReleaseBeforeThisSampleNumber(end - 10 * recordSamples);
    }
    state.counters["trims/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes kept"] = static_cast<double>(collection->GetMemoryUsageBytes());
}
// Fixed iterations: each pushes a record untimed, far longer than its trim.
BENCHMARK(BM_CollectionRollingTrim)->Arg(3)->Arg(250)->Iterations(400)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
