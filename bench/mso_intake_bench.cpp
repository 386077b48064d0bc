// MSO stream intake to flushed batches: bulk transfers of 131,072 bytes
// through the intake queue, packet cutting, the configured oscilloscope's
// HandleData (waveform chunks assembled, digital packets decoded) and one
// FlushPendingData per run, all on the calling thread (one core). Each run
// is 36 transfers holding eight rounds of the oscilloscope's stream traffic:
// a waveform of eight 16 KiB chunks on each of the four analog channels,
// interleaved by chunk, and one 16 KiB derived-digital packet per channel;
// packets are cut across transfer boundaries. The waveform headers are
// rewritten in place between runs (new ids and timestamps). Bytes per second
// of transfers taken in; the goal is at least 800 MB/s, four times the
// fastest continuous analog stream (4 channels x 25 MS/s x 2 bytes =
// 200 MB/s). A first run checks that every delivered chunk's samples lie
// inside the received transfers (no sample byte is copied); the run fails
// when a packet is not delivered.

#include "mso_device/device/mso_stream_intake.h"
#include "mso_device_testing/mso_packet_encoder.h"
#include "mso_device_testing/streaming_scope.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace Varnel;
using namespace Varnel::MsoTesting;

constexpr std::size_t kTransferBytes = 131'072;
constexpr int kRoundsPerRun = 8;
constexpr int kChunksPerRun = kRoundsPerRun * kStreamChunks * kStreamChannels;
constexpr int kMessagesPerRun = kRoundsPerRun * kStreamChannels;
constexpr std::size_t kRunBytes = static_cast<std::size_t>(kChunksPerRun + kMessagesPerRun) * kStreamPacketBytes;
static_assert(kRunBytes % kTransferBytes == 0, "a run is whole transfers");

// Where a waveform header lies in a run's stream, and what it belongs to.
struct StampSite {
    std::size_t mOffset;
    int mRound;
    int mChunk;
    int mChannel;
};

void Append(std::vector<uint8_t>& stream, uint8_t typeByte, const std::vector<uint8_t>& payload)
{
    const std::vector<uint8_t> packet = EncodeMsoPacket(0, typeByte, payload);
    stream.insert(stream.end(), packet.begin(), packet.end());
}

std::vector<Buffer> Transfers(const std::vector<uint8_t>& stream)
{
    std::vector<Buffer> transfers;
    for (std::size_t offset = 0; offset < stream.size(); offset += kTransferBytes) {
        Buffer buffer{std::shared_ptr<uint8_t[]>(new uint8_t[kTransferBytes]), kTransferBytes};
        std::memcpy(buffer.data.get(), stream.data() + offset, kTransferBytes);
        transfers.push_back(std::move(buffer));
    }
    return transfers;
}

// The transfers that start the digital streams: four start packets, the rest
// GPIF timeout packets.
std::vector<Buffer> StartTransfers(uint32_t configurationId)
{
    std::vector<uint8_t> stream;
    for (int ch = 0; ch < kStreamChannels; ++ch) {
        Append(stream, 1, StreamDigitalStartPayload(configurationId, ch));
    }
    while (stream.size() % kTransferBytes != 0) {
        const uint32_t word = EncodeMsoDataHeaderWord(0xFF, 0xFF, 4);
        for (int i = 0; i < 4; ++i) {
            stream.push_back(static_cast<uint8_t>(word >> (8 * i)));
        }
    }
    return Transfers(stream);
}

std::vector<Buffer> RunTransfers(uint32_t configurationId, std::vector<StampSite>& sites)
{
    std::vector<uint8_t> stream;
    for (int round = 0; round < kRoundsPerRun; ++round) {
        for (int k = 0; k < kStreamChunks; ++k) {
            for (int ch = 0; ch < kStreamChannels; ++ch) {
                sites.push_back(StampSite{stream.size() + 4 + kWaveformStampOffset, round, k, ch});
                Append(stream, 0, StreamWaveformPayload(configurationId, ch, k));
            }
        }
        for (int ch = 0; ch < kStreamChannels; ++ch) {
            Append(stream, 1, StreamDigitalPayload(ch));
        }
    }
    return Transfers(stream);
}

// Gives the waveforms of run `run` (counted from 0) their ids and timestamps.
void Stamp(std::vector<Buffer>& transfers, const std::vector<StampSite>& sites, uint64_t run)
{
    for (const StampSite& site : sites) {
        const auto stamp = WaveformStamp(run * kRoundsPerRun + site.mRound + 1, site.mChunk, site.mChannel);
        for (std::size_t i = 0; i < stamp.size(); ++i) {
            const std::size_t at = site.mOffset + i;
            transfers[at / kTransferBytes].data[at % kTransferBytes] = stamp[i];
        }
    }
}

bool InsideTransfers(const std::vector<Buffer>& transfers, const SharedSpanList& samples)
{
    for (const auto& segment : samples.mSpans) {
        bool inside = false;
        for (const Buffer& transfer : transfers) {
            const uint8_t* begin = transfer.data.get();
            const uint8_t* data = segment.mSpan.data();
            inside = inside || (data >= begin && data + segment.mSpan.size() <= begin + transfer.size);
        }
        if (!inside) {
            return false;
        }
    }
    return true;
}

void BM_IntakeToFlushedBatches(benchmark::State& state)
{
    StreamingScope scope;
    if (!scope.Configure()) {
        state.SkipWithError("the configuration was not applied");
        return;
    }
    MsoOscilloscopeInstrument& instrument = scope.Instrument();
    std::vector<StampSite> sites;
    std::vector<Buffer> transfers = RunTransfers(scope.ConfigurationId(), sites);

    MsoStreamIntake intake;
    Tasks::TaskHandle task;  // the device's processing task; none here
    const auto dispatch = [&](MsoDataHeader header, SharedSpanList payload) {
        instrument.HandleData(header, std::move(payload));
    };
    const auto flush = [&] { instrument.FlushPendingData(); };
    const auto run = [&](const std::vector<Buffer>& taken) {
        for (const Buffer& transfer : taken) {
            intake.Push(transfer);
        }
        return intake.Process(task, dispatch, flush);
    };

    // The digital streams start, then one run checks that the chunks
    // reference the transfers' bytes.
    uint64_t runs = 0;
    bool copied = false;
    scope.mChunkCheck = [&](const Graph::RawWaveformData& chunk) {
        copied = copied || !InsideTransfers(transfers, chunk.mSampleBuffers);
    };
    Stamp(transfers, sites, runs++);
    if (run(StartTransfers(scope.ConfigurationId())) || run(transfers)) {
        state.SkipWithError("the intake failed");
        return;
    }
    scope.mChunkCheck = nullptr;
    if (copied || scope.mChunks != kChunksPerRun) {
        state.SkipWithError(copied ? "a chunk's samples do not lie in the received transfers"
                                   : "the checked run did not deliver every chunk");
        return;
    }
    scope.mChunks = scope.mChunkBytes = scope.mMessages = scope.mAnalogBatches = scope.mDigitalBatches = 0;

    for (auto _ : state) {
        Stamp(transfers, sites, runs++);
        if (const auto failure = run(transfers)) {
            state.SkipWithError(failure->mMessage.c_str());
            return;
        }
    }
    const auto iterations = static_cast<int64_t>(state.iterations());
    if (scope.mChunks == 0 || scope.mMessages == 0) {
        state.SkipWithError("nothing was delivered");
        return;
    }
    if (scope.mChunks != iterations * kChunksPerRun || scope.mMessages != iterations * kMessagesPerRun ||
        instrument.HasError()) {
        state.SkipWithError("not every packet became a chunk or a message");
        return;
    }
    state.SetBytesProcessed(iterations * static_cast<int64_t>(kRunBytes));
    const auto perRun = [&](int64_t count) {
        return benchmark::Counter(static_cast<double>(count) / static_cast<double>(iterations));
    };
    state.counters["chunks_per_run"] = perRun(scope.mChunks);
    state.counters["chunk_bytes_per_run"] = perRun(scope.mChunkBytes);
    state.counters["messages_per_run"] = perRun(scope.mMessages);
    state.counters["batches_per_run"] = perRun(scope.mAnalogBatches + scope.mDigitalBatches);
}
BENCHMARK(BM_IntakeToFlushedBatches)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
