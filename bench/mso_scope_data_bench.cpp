// Oscilloscope stream data speed: HandleData and FlushPendingData of the
// oscilloscope instrument on 16 KiB packets, as the MSO device hands them
// over after cutting its bulk transfers: each round is one waveform of eight
// chunks on each of the four analog channels, interleaved by chunk, and one
// derived-digital packet per channel, then a flush. Bytes per second of
// packets (header words included); the chunks must reference the packets'
// bytes, so the analog part copies nothing. The packets' headers are
// rewritten in place between rounds (new ids and timestamps).

#include "mso_device/mso_calibration_profile.h"
#include "mso_device/mso_oscilloscope_instrument.h"
#include "mso_device_testing/fake_instrument_device.h"
#include "mso_device_testing/mso_packet_encoder.h"
#include "task_executor/task_executor_provider.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace Varnel;
using namespace Varnel::MsoTesting::WaveformFlags;

constexpr std::size_t kPacketBytes = 16384;  // header word included
constexpr std::size_t kPayloadBytes = kPacketBytes - 4;
constexpr int kChunks = 8;
constexpr int kChannels = 4;
constexpr uint32_t kRatio = 1000;
constexpr uint64_t kTimestampStep = 100'000'000;

void Put(std::vector<uint8_t>& bytes, std::size_t at, uint64_t value, int count)
{
    for (int i = 0; i < count; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

struct Packet {
    std::shared_ptr<std::vector<uint8_t>> mBytes;
    SharedSpanList mList;
};

Packet MakePacket(std::vector<uint8_t> payload)
{
    payload.resize(kPayloadBytes, 0x04);
    Packet packet{std::make_shared<std::vector<uint8_t>>(std::move(payload)), {}};
    packet.mList.PushBack(SharedSpan{gsl::span<uint8_t>(packet.mBytes->data(), kPayloadBytes), packet.mBytes});
    return packet;
}

void BM_ScopeStreamData(benchmark::State& state)
{
    // A simulated device records its configurations without hardware; the
    // packets are handed in as a real device would.
    MsoTesting::FakeInstrumentDevice device;
    device.mSimulated = true;
    DependencyInjector injector;
    injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    MsoOscilloscopeInstrument instrument(injector, &device, GetReferenceCalibrationProfile());
    int64_t chunks = 0;
    int64_t messages = 0;
    auto waveformHandle = instrument.RegisterWaveformCallback(
        [&](std::shared_ptr<Graph::VectorRawWaveformData> batch) { chunks += batch->mWaveforms.size(); });
    auto digitalHandle = instrument.RegisterDigitalCallback(
        [&](std::shared_ptr<Graph::VectorMsoDigitalMessage> batch) { messages += batch->mMessages.size(); });
    instrument.Initialize();

    OscilloscopeConfiguration configuration;
    for (auto& channel : configuration.mChannelConfigurations) {
        channel.mAnalogSettings.mEnabled = true;
        channel.mDigitalSettings.mEnabled = true;
    }
    auto& sampling = configuration.mAnalogSamplingConfiguration;
    sampling.mDownsampleRatio = kRatio;
    sampling.mPreTriggerIndex = 0;
    sampling.mPostTriggerIndex =
        kChunks * static_cast<int64_t>(instrument.GetDeviceConstants().mMaxAnalogSamplesPerPacket);
    auto [future, configurationId] = instrument.SetConfigurationWithFuture(configuration, 1);
    if (!future.get()) {
        state.SkipWithError("the configuration was not applied");
        return;
    }

    std::vector<Packet> waveforms;
    for (int k = 0; k < kChunks; ++k) {
        for (int ch = 0; ch < kChannels; ++ch) {
            MsoTesting::FakeWaveformChunk chunk;
            chunk.configurationId = configurationId;
            chunk.flags = static_cast<uint16_t>((k == 0 ? kFirstChunk : 0) | ch);
            waveforms.push_back(MakePacket(MsoTesting::EncodeWaveformPayload(chunk)));
        }
    }
    const MsoDataHeader waveformHeader{static_cast<uint16_t>(kPacketBytes), 0, MsoDataType::Waveform};
    const MsoDataHeader digitalHeader{static_cast<uint16_t>(kPacketBytes), 0, MsoDataType::Digital};
    // The digital streams start before the rounds; the rounds continue them.
    std::vector<Packet> digital;
    for (int ch = 0; ch < kChannels; ++ch) {
        const auto channel = static_cast<uint8_t>(ch);
        const Packet start = MakePacket(MsoTesting::EncodeDigitalPayload(MsoTesting::FakeDigitalPacket{
            channel, false, MsoTesting::FakeDigitalStart{configurationId, 0, false}, {},
            static_cast<uint16_t>(kPayloadBytes - 16)}));
        instrument.HandleData(digitalHeader, start.mList);
        digital.push_back(MakePacket(MsoTesting::EncodeDigitalPayload(MsoTesting::FakeDigitalPacket{
            channel, false, std::nullopt, {}, static_cast<uint16_t>(kPayloadBytes - 4)})));
    }
    instrument.FlushPendingData();
    messages = 0;

    uint64_t round = 0;
    for (auto _ : state) {
        ++round;
        for (int k = 0; k < kChunks; ++k) {
            for (int ch = 0; ch < kChannels; ++ch) {
                std::vector<uint8_t>& bytes = *waveforms[k * kChannels + ch].mBytes;
                const uint16_t flags = static_cast<uint16_t>((k == 0 ? kFirstChunk : 0) |
                                                             (k == kChunks - 1 ? kLastChunk : 0) | ch);
                Put(bytes, 4, round * kChunks + k, 6);
                Put(bytes, 10, flags, 2);
                Put(bytes, 12, round * kTimestampStep, 8);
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
    if (chunks != rounds * kChunks * kChannels || messages != rounds * kChannels || instrument.HasError()) {
        state.SkipWithError("not every packet became a chunk or a message");
    }
    state.SetBytesProcessed(rounds * static_cast<int64_t>((waveforms.size() + digital.size()) * kPacketBytes));
}

BENCHMARK(BM_ScopeStreamData)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
