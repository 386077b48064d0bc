// Waveform ingestion of the oscilloscope node: delivered chunks written into
// a WaveformDataCollection by the "Mso Analog" write step, on one core, in
// MB/s of samples. The MSO's fastest continuous analog stream is 200 MB/s.

#include "mso_oscilloscope_instrument_node/mso_oscilloscope_processing.h"

#include "waveform_data_testing/waveform_test_util.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// One delivery of `chunks` chunks of `samples` samples, one waveform each.
std::shared_ptr<Varnel::Graph::VectorRawWaveformData> MakeDelivery(int64_t chunks, int64_t samples)
{
    std::vector<int16_t> codes(static_cast<std::size_t>(samples));
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = static_cast<int16_t>((i * 37) % 4000 - 2000);
    }
    auto delivery = std::make_shared<Varnel::Graph::VectorRawWaveformData>();
    for (int64_t i = 0; i < chunks; ++i) {
        delivery->mWaveforms.push_back(Varnel::Graph::Testing::MakeChunk(
            static_cast<uint64_t>(i + 1), 0, 1, i * samples, codes, Varnel::Graph::GraphTime(1'000'000, 0)));
    }
    return delivery;
}

void BM_WriteWaveformBatch(benchmark::State& state)
{
    const int64_t chunks = state.range(0);
    const int64_t samples = state.range(1);
    Varnel::MsoAnalogDataInternal item{MakeDelivery(chunks, samples)};
    // One collection grows over many deliveries, as a capture's does; a new
    // one (made outside the timing) every 16 deliveries bounds the memory.
    std::shared_ptr<Varnel::Graph::WaveformDataCollection> collection;
    int64_t deliveries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (deliveries % 16 == 0) {
            collection.reset();
            collection = std::make_shared<Varnel::Graph::WaveformDataCollection>();
        }
        // The next delivery: later waveforms at later samples.
        const int64_t shift = (deliveries % 16) * chunks;
        for (int64_t i = 0; i < chunks; ++i) {
            auto& chunk = item.mData->mWaveforms[static_cast<std::size_t>(i)];
            chunk.mWaveformId = static_cast<uint64_t>(shift + i + 1);
            chunk.mSampleInterval = {(shift + i) * samples, (shift + i + 1) * samples};
        }
        ++deliveries;
        state.ResumeTiming();
        benchmark::DoNotOptimize(Varnel::WriteWaveformBatch(collection).Write(item));
    }
    state.SetBytesProcessed(state.iterations() * chunks * samples * 2);
}
BENCHMARK(BM_WriteWaveformBatch)->Args({64, 8192})->Args({16, 65536})->Args({256, 1024})->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
