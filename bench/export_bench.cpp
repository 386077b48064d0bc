// Digital CSV export of an 8-channel capture where channel k toggles every
// 2^k samples (one row per sample), written to a stream that only counts bytes.
#include "export_node/exporter.h"

#include "../core/digital_data/test/digital_test_support.h"

#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>

namespace {

using namespace Varnel::Graph;
namespace Digital = Varnel::Digital;

constexpr int64_t kSamples = 20'000'000;
constexpr int kChannels = 8;
const SamplingConfiguration kConfiguration{100'000'000.0, GraphTime(1'700'000'000'000, 0.0)};

class CountingBuffer : public std::streambuf {
public:
    int64_t mBytes = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize count) override
    {
        mBytes += count;
        return count;
    }
    int_type overflow(int_type c) override
    {
        ++mBytes;
        return c;
    }
};

std::vector<std::shared_ptr<DigitalDataCollection2>>& Collections()
{
    static std::vector<std::shared_ptr<DigitalDataCollection2>> collections = [] {
        std::vector<std::shared_ptr<DigitalDataCollection2>> made;
        for (int k = 0; k < kChannels; ++k) {
            auto collection = std::make_shared<DigitalDataCollection2>(
                DigitalDataCollection2::DefaultConfiguration());
            auto writer = collection->GetWriter();
            writer.SetSamplingConfiguration(kConfiguration);
            const int64_t run = int64_t{1} << k;
            // Records of 2^20 runs stay well inside one slab.
            const int64_t runsPerRecord = int64_t{1} << 20;
            int64_t runsLeft = kSamples / run;
            auto level = Digital::BitState::Low;
            while (runsLeft > 0) {
                const int64_t n = std::min(runsLeft, runsPerRecord);
                writer.PushBack(Testing::MakeDigitalData(std::vector<int64_t>(n, run), level));
                if (n % 2 == 1) {
                    level = level == Digital::BitState::Low ? Digital::BitState::High
                                                            : Digital::BitState::Low;
                }
                runsLeft -= n;
            }
            made.push_back(collection);
        }
        return made;
    }();
    return collections;
}

void BM_DigitalCsv(benchmark::State& state)
{
    const bool wallClock = state.range(0) != 0;
    const GraphInterval range =
        SampleIntervalToGraphInterval(SampleInterval{0, kSamples}, kConfiguration);
    int64_t bytes = 0;
    std::atomic<bool> cancel{false};
    for (auto _ : state) {
        std::vector<Exporter::DigitalChannelInfo> channels;
        for (int k = 0; k < kChannels; ++k) {
            channels.push_back({"D" + std::to_string(k), {}, kConfiguration,
                                Collections()[static_cast<size_t>(k)]->GetReader()});
        }
        CountingBuffer buffer;
        std::ostream stream(&buffer);
        Exporter::WriteDigitalDataText(stream, channels, range, cancel, wallClock,
                                       kConfiguration.mSampleZeroTime, [](double) {});
        bytes += buffer.mBytes;
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(kSamples + 1) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DigitalCsv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
