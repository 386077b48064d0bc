// The smart-cable digital write step: batches of probe messages written into
// a digital collection by WriteDigitalBatch, on one core. Each message holds
// a channel toggling every 1024 samples (a 1.2 GS/s probe channel gives
// about 1.17 M runs/s, so ten times four channels need about 47 M runs/s).

#include "mso_logic_analyzer_instrument_node/smart_cable_digital_processing.h"

#include "digital/digital.h"
#include "digital/rle.h"
#include "digital_data/digital_data.h"
#include "digital_data/digital_data_collection2.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Varnel::MsoDigitalMessage;
using Varnel::MsoLascDigitalDataInternal;
using Varnel::Graph::DigitalDataCollection2;

constexpr int64_t kRunLength = 1024;
constexpr double kSampleRate = 1.2e9;

// One message of `runs` runs of kRunLength samples.
std::shared_ptr<Varnel::Graph::DigitalData> MakeRuns(int64_t runs)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(runs) * 2);
    int64_t length = 0;
    for (int64_t i = 0; i < runs; ++i) {
        Varnel::Digital::AppendRle(bytes->data(), length, kRunLength);
    }
    auto array = Varnel::Digital::Detail::MakeByteArrayInternals(
        bytes->data(), static_cast<uint64_t>(length), [bytes](const uint8_t*, uint64_t) {});
    return std::make_shared<Varnel::Graph::DigitalData>(
        Varnel::Digital::MakeDigitalInternals(array, Varnel::Digital::BitState::Low, 1, 1));
}

// Batches of `messages` messages of `runsPerMessage` runs each; the first
// batch of a collection starts the stream.
void BM_WriteDigitalBatch(benchmark::State& state)
{
    const int64_t messages = state.range(0);
    const int64_t runsPerMessage = state.range(1);
    MsoLascDigitalDataInternal batch;
    for (int64_t i = 0; i < messages; ++i) {
        MsoDigitalMessage message;
        message.mDigitalData = MakeRuns(runsPerMessage);
        if (i == 0) {
            message.mStreamStart = true;
            message.mSampleRate = kSampleRate;
        }
        (void)message.mDigitalData->SizeInBytes();  // lookup table built before, as the node's push does
        batch.mMessages.push_back(message);
    }
    MsoLascDigitalDataInternal continuation = batch;
    continuation.mMessages[0].mStreamStart = false;
    // One collection grows over many batches, as a capture's does; a new one
    // (made outside the timing) every 64 batches bounds the memory.
    std::shared_ptr<DigitalDataCollection2> collection;
    int64_t batches = 0;
    for (auto _ : state) {
        if (batches++ % 64 == 0) {
            state.PauseTiming();
            collection.reset();
            collection = std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
            state.ResumeTiming();
        }
        Varnel::WriteDigitalBatch(collection).Write(batches % 64 == 1 ? batch : continuation);
    }
    state.counters["runs/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(messages * runsPerMessage),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteDigitalBatch)->Args({16, 4096})->Args({64, 256})->Args({4, 65536})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
