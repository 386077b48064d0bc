// MSO stream intake: bulk transfers of 131,072 bytes through the intake
// queue, packet cutting, the oscilloscope's HandleData and one
// FlushPendingData per run, all on the calling thread (one core). The
// transfers carry 16 KiB waveform packets of four channels (one single-chunk
// waveform each) and 1 KiB digital packets, cut across transfer boundaries,
// padded with GPIF timeout packets to whole transfers. Bytes per second of
// transfers taken in; the goal is at least 800 MB/s, four times the fastest
// continuous analog stream (4 channels x 25 MS/s x 2 bytes = 200 MB/s).
// Before timing, one pass checks that every payload handed on lies inside the
// received transfers: no sample byte is copied.

#include "mso_device/mso_calibration_profile.h"
#include "mso_device/mso_oscilloscope_instrument.h"
#include "mso_device/mso_stream_intake.h"
#include "mso_device_testing/fake_instrument_device.h"
#include "mso_device_testing/mso_packet_encoder.h"
#include "task_executor/task_executor_provider.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Varnel::Buffer;
using Varnel::MsoDataHeader;
using Varnel::SharedSpanList;

constexpr std::size_t kTransferBytes = 131'072;
constexpr std::size_t kTransfers = 64;  // 8 MiB per run
constexpr std::size_t kWaveformPacketBytes = 16'384;
constexpr std::size_t kDigitalPacketBytes = 1'024;

class BenchExecutors : public Varnel::Graph::TaskExecutorProvider {
public:
    std::shared_ptr<Varnel::Tasks::TaskExecutor> GetGeneralExecutor() override { return mExecutor; }
    std::shared_ptr<Varnel::Tasks::TaskExecutor> GetRenderExecutor() override { return mExecutor; }
    std::shared_ptr<Varnel::Tasks::TaskExecutor> GetMemoryDeleterExecutor() override { return mExecutor; }

private:
    std::shared_ptr<Varnel::Tasks::TaskExecutor> mExecutor =
        std::make_shared<Varnel::Tasks::TaskExecutor>(1, "IntakeBench");
};

std::vector<uint8_t> StreamBytes()
{
    using namespace Varnel::MsoTesting;
    std::vector<uint8_t> stream;
    const std::size_t target = kTransferBytes * kTransfers;
    uint64_t waveformId = 1;
    int channel = 0;
    while (true) {
        std::vector<uint8_t> packet;
        if (channel < 4) {
            FakeWaveformChunk chunk;
            chunk.configurationId = 1;
            chunk.id = waveformId++;
            chunk.flags = static_cast<uint16_t>(channel | WaveformFlags::kFirstChunk | WaveformFlags::kLastChunk);
            chunk.timestamp = 8 * waveformId;
            const std::size_t header = 4 + 20 + 16;
            chunk.body.assign(kWaveformPacketBytes - header, static_cast<uint8_t>(channel));
            packet = EncodeMsoPacket(0, 0, EncodeWaveformPayload(chunk));
        } else {
            FakeDigitalPacket digital;
            digital.channelGroup = 0;
            digital.bytes.assign(kDigitalPacketBytes - 8, 0x5A);
            packet = EncodeMsoPacket(0, 1, EncodeDigitalPayload(digital));
        }
        channel = (channel + 1) % 5;
        if (stream.size() + packet.size() > target) {
            break;
        }
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    while (stream.size() < target) {
        const std::vector<uint8_t> gpif{0xFF, 0xFF, 0x04, 0x00};
        stream.insert(stream.end(), gpif.begin(), gpif.end());
    }
    return stream;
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

bool InsideTransfers(const std::vector<Buffer>& transfers, const SharedSpanList& payload)
{
    for (const auto& segment : payload.mSpans) {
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
    Varnel::DependencyInjector injector;
    injector.Add(std::make_shared<BenchExecutors>());
    Varnel::MsoTesting::FakeInstrumentDevice device;
    Varnel::MsoOscilloscopeInstrument scope(injector, &device, Varnel::GetReferenceCalibrationProfile());
    const std::vector<Buffer> transfers = Transfers(StreamBytes());

    Varnel::MsoStreamIntake intake;
    Varnel::Tasks::TaskHandle task;  // the device's processing task; none here
    int64_t packets = 0;
    bool copied = false;
    for (const Buffer& transfer : transfers) {
        intake.Push(transfer);
    }
    (void)intake.Process(
        task, [&](MsoDataHeader, SharedSpanList payload) { copied = copied || !InsideTransfers(transfers, payload); },
        [] {});
    if (copied) {
        state.SkipWithError("a payload does not lie in the received transfers");
        return;
    }

    const auto dispatch = [&](MsoDataHeader header, SharedSpanList payload) {
        ++packets;
        scope.HandleData(header, std::move(payload));
    };
    const auto flush = [&] { scope.FlushPendingData(); };
    for (auto _ : state) {
        for (const Buffer& transfer : transfers) {
            intake.Push(transfer);
        }
        const auto failure = intake.Process(task, dispatch, flush);
        if (failure) {
            state.SkipWithError(failure->mMessage.c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfers * kTransferBytes));
    state.counters["packets_per_run"] =
        benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IntakeToFlushedBatches)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
