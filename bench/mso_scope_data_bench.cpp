// Oscilloscope stream data speed: HandleData and FlushPendingData of the
// oscilloscope instrument on 16 KiB packets, as the MSO device hands them
// over after cutting its bulk transfers: each round is one waveform of eight
// chunks on each of the four analog channels, interleaved by chunk, and one
// derived-digital packet per channel, then a flush. Bytes per second of
// packets (header words included); the chunks must reference the packets'
// bytes, so the analog part copies nothing. The packets' headers are
// rewritten in place between rounds (new ids and timestamps).

#include "mso_device_testing/streaming_scope.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace Varnel;
using namespace Varnel::MsoTesting;

struct Packet {
    std::shared_ptr<std::vector<uint8_t>> mBytes;
    SharedSpanList mList;
};

Packet MakePacket(std::vector<uint8_t> payload)
{
    Packet packet{std::make_shared<std::vector<uint8_t>>(std::move(payload)), {}};
    packet.mList.PushBack(
        SharedSpan{gsl::span<uint8_t>(packet.mBytes->data(), packet.mBytes->size()), packet.mBytes});
    return packet;
}

void BM_ScopeStreamData(benchmark::State& state)
{
    StreamingScope scope;
    if (!scope.Configure()) {
        state.SkipWithError("the configuration was not applied");
        return;
    }
    MsoOscilloscopeInstrument& instrument = scope.Instrument();

    std::vector<Packet> waveforms;
    for (int k = 0; k < kStreamChunks; ++k) {
        for (int ch = 0; ch < kStreamChannels; ++ch) {
            waveforms.push_back(MakePacket(StreamWaveformPayload(scope.ConfigurationId(), ch, k)));
        }
    }
    const MsoDataHeader waveformHeader{static_cast<uint16_t>(kStreamPacketBytes), 0, MsoDataType::Waveform};
    const MsoDataHeader digitalHeader{static_cast<uint16_t>(kStreamPacketBytes), 0, MsoDataType::Digital};
    // The digital streams start before the rounds; the rounds continue them.
    std::vector<Packet> digital;
    for (int ch = 0; ch < kStreamChannels; ++ch) {
        instrument.HandleData(digitalHeader, MakePacket(StreamDigitalStartPayload(scope.ConfigurationId(), ch)).mList);
        digital.push_back(MakePacket(StreamDigitalPayload(ch)));
    }
    instrument.FlushPendingData();
    scope.mMessages = 0;

    uint64_t round = 0;
    for (auto _ : state) {
        ++round;
        for (int k = 0; k < kStreamChunks; ++k) {
            for (int ch = 0; ch < kStreamChannels; ++ch) {
                const auto stamp = WaveformStamp(round, k, ch);
                std::copy(stamp.begin(), stamp.end(),
                          waveforms[k * kStreamChannels + ch].mBytes->begin() + kWaveformStampOffset);
            }
        }

        for (const Packet& packet : waveforms) {
            instrument.HandleData(waveformHeader, packet.mList);
        }
        for (const Packet& packet : digital) {
            instrument.HandleData(digitalHeader, packet.mList);
        }
        instrument.FlushPendingData();
    }
    const auto rounds = static_cast<int64_t>(state.iterations());
    if (scope.mChunks != rounds * kStreamChunks * kStreamChannels || scope.mMessages != rounds * kStreamChannels ||
        instrument.HasError()) {
        state.SkipWithError("not every packet became a chunk or a message");
    }
    state.SetBytesProcessed(rounds * static_cast<int64_t>((waveforms.size() + digital.size()) * kStreamPacketBytes));
}

BENCHMARK(BM_ScopeStreamData)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
