// The digital trigger search over recorded data: a 1 MHz clock sampled at
// 100 MHz with three condition channels, searched for a rising clock edge at
// which the conditions hold (only near the end of the recording). Counter
// "samples/s": trigger-channel samples searched per second.

#include "digital_trigger/digital_trigger_runner.h"

#include "digital_data_testing/digital_test_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using Varnel::DataId;
using Varnel::DigitalTriggerConfiguration;
using Varnel::DigitalTriggerReaders;
using Varnel::DigitalTriggerRunner;
using Varnel::Digital::BitState;
using Varnel::Graph::DigitalDataCollection2;
using Varnel::Graph::SamplingConfiguration;

constexpr double kRate = 100e6;
constexpr int64_t kHalfPeriod = 50;       // 1 MHz at 100 MHz
constexpr int64_t kPeriods = 2'000'000;   // 200 M samples, 2 s
constexpr int64_t kSamples = kPeriods * 2 * kHalfPeriod;
constexpr int64_t kRunsPerRecord = 100'000;

std::shared_ptr<DigitalDataCollection2> MakeChannel(BitState first, const std::vector<int64_t>& runs)
{
    auto collection = std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    auto writer = collection->GetWriter();
    writer.SetSamplingConfiguration(SamplingConfiguration{kRate, Varnel::Graph::GraphTime(1'700'000'000'000, 0.0)});
    BitState level = first;
    for (size_t begin = 0; begin < runs.size(); begin += kRunsPerRecord) {
        const size_t end = std::min(runs.size(), begin + kRunsPerRecord);
        const std::vector<int64_t> part(runs.begin() + static_cast<std::ptrdiff_t>(begin),
                                        runs.begin() + static_cast<std::ptrdiff_t>(end));
        writer.PushBack(Varnel::Graph::Testing::MakeDigitalData(part, level));
        if ((end - begin) % 2 == 1) {
            level = level == BitState::High ? BitState::Low : BitState::High;
        }
    }
    return collection;
}

struct Recording {
    // `blockEveryEdge`: c3 is the inverted clock (low at every rising clock
    // edge), so every edge is judged; otherwise c3 stays low for long.
    explicit Recording(bool blockEveryEdge)
    {
        channels.emplace(DataId("clock"), MakeChannel(BitState::Low, std::vector<int64_t>(kPeriods * 2, kHalfPeriod)));
        channels.emplace(DataId("c1"), MakeChannel(BitState::High, {kSamples}));
        channels.emplace(DataId("c2"), MakeChannel(BitState::Low, {kSamples}));
        // High for the last 1000 samples, where the 10 triggers lie.
        if (blockEveryEdge) {
            std::vector<int64_t> inverted(kPeriods * 2 - 19, kHalfPeriod);
            inverted.back() = 1000;
            channels.emplace(DataId("c3"), MakeChannel(BitState::High, inverted));
        } else {
            channels.emplace(DataId("c3"), MakeChannel(BitState::Low, {kSamples - 1000, 1000}));
        }
    }

    DigitalTriggerReaders Readers() const
    {
        DigitalTriggerReaders readers;
        for (const auto& [id, collection] : channels) {
            readers.emplace(id, std::make_shared<DigitalDataCollection2::Reader>(collection->GetReader()));
        }
        return readers;
    }

    std::unordered_map<DataId, std::shared_ptr<DigitalDataCollection2>> channels;
};

void BM_EdgeSearchWithThreeConditions(benchmark::State& state)
{
    static const Recording blockedLong(false);
    static const Recording blockedAtEveryEdge(true);
    const Recording& recording = state.range(0) == 0 ? blockedLong : blockedAtEveryEdge;
    DigitalTriggerConfiguration config;
    config.mEnabled = true;
    config.mChannelSource = DataId("clock");
    config.mMode = Varnel::DigitalTriggerMode::Normal;
    config.mHoldoffSeconds = 0.0;
    config.mChannelConditions = {{DataId("c1"), true}, {DataId("c2"), false}, {DataId("c3"), true}};
    const DigitalTriggerReaders readers = recording.Readers();
    const auto start = readers.at(DataId("clock"))->GetGraphInterval().mBegin;
    size_t triggers = 0;
    for (auto _ : state) {
        DigitalTriggerRunner runner(config, start);
        while (true) {
            const auto result = runner.DoWork(readers, std::chrono::milliseconds(15));
            triggers += result.mTriggers.size();
            if (!result.mMoreDataAvailable) {
                break;
            }
        }
    }
    if (triggers != 10 * static_cast<size_t>(state.iterations())) {
        state.SkipWithError("unexpected trigger count");
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(kSamples) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
// Argument 0: a condition blocks the clock for long stretches; 1: at every edge.
BENCHMARK(BM_EdgeSearchWithThreeConditions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
