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
    const Varnel::MsoAnalogDataInternal item{MakeDelivery(chunks, samples)};
    for (auto _ : state) {
        // A fresh collection each time (outside the timing): the delivery's
        // ids and times then stay in order.
        state.PauseTiming();
        auto collection = std::make_shared<Varnel::Graph::WaveformDataCollection>();
        state.ResumeTiming();
        benchmark::DoNotOptimize(Varnel::WriteWaveformBatch(collection).Write(item));
        state.PauseTiming();
        collection.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * chunks * samples * 2);
}
BENCHMARK(BM_WriteWaveformBatch)->Args({64, 8192})->Args({16, 65536})->Args({256, 1024})->Unit(benchmark::kMicrosecond);

} // namespace
