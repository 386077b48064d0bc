/*
 * Runs a simulated oscilloscope instrument, counts the analog and digital data its callbacks
 * deliver, and builds stream payloads of a fixed size. The constructor registers both callbacks
 * before it initializes the instrument. Configure then enables the channels and stores the
 * configuration id, which the waveform and digital start payloads need, so those are built after
 * it. WaveformStamp produces the id, flags and timestamp in the order EncodeWaveformPayload writes
 * them, so a prepared payload can be given new values without encoding it again.
 */
#include "mso_device_testing/streaming_scope.h"

#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device_testing/mso_packet_encoder.h"
#include "task_executor/task_executor_provider.h"

namespace Varnel::MsoTesting {

namespace {

constexpr uint32_t kRatio = 1000;
// Eight chunks at this ratio span less than one step.
constexpr uint64_t kTimestampStep = 100'000'000;

std::vector<uint8_t> Padded(std::vector<uint8_t> payload)
{
    // Short payloads are filled up with 0x04 bytes and longer ones are cut, so the size is always
    // kStreamPayloadBytes.
    payload.resize(kStreamPayloadBytes, 0x04);
    return payload;
}

uint16_t Flags(int chunk, int channel)
{
    // The channel number is combined unshifted with the flags, and a chunk in the middle carries
    // the channel alone.
    return static_cast<uint16_t>((chunk == 0 ? WaveformFlags::kFirstChunk : 0) |
                                 (chunk == kStreamChunks - 1 ? WaveformFlags::kLastChunk : 0) | channel);
}

} // namespace

StreamingScope::StreamingScope()
{
    // Set before the instrument is built, since its constructor receives the device.
    mDevice.mSimulated = true;
    mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    mInstrument = std::make_unique<MsoOscilloscopeInstrument>(mInjector, &mDevice, GetReferenceCalibrationProfile());
    // The callbacks capture this and update its counters, so the object must stay at one address
    // while they are registered.
    mWaveformHandle = mInstrument->RegisterWaveformCallback(
        [this](std::shared_ptr<Graph::VectorRawWaveformData> batch) {
        ++mAnalogBatches;
        for (const Graph::RawWaveformData& chunk : batch->mWaveforms) {
            ++mChunks;
            mChunkBytes += static_cast<int64_t>(chunk.mSampleBuffers.Size());
            if (mChunkCheck) {
                // The check is optional and runs once for each chunk, after the chunk has been
                // counted.
                mChunkCheck(chunk);
            }
        }
    });
    mDigitalHandle = mInstrument->RegisterDigitalCallback(
        [this](std::shared_ptr<Graph::VectorMsoDigitalMessage> batch) {
        ++mDigitalBatches;
        mMessages += static_cast<int64_t>(batch->mMessages.size());
    });
    mInstrument->Initialize();
}

StreamingScope::~StreamingScope() = default;

bool StreamingScope::Configure()
{
    OscilloscopeConfiguration configuration;
    for (auto& channel : configuration.mChannelConfigurations) {
        channel.mAnalogSettings.mEnabled = true;
        channel.mDigitalSettings.mEnabled = true;
    }
    auto& sampling = configuration.mAnalogSamplingConfiguration;
    sampling.mDownsampleRatio = kRatio;
    sampling.mPreTriggerIndex = 0;
    // With no samples before the trigger, the capture is exactly kStreamChunks packets of the
    // largest size, matching the chunks that Flags marks as first and last.
    sampling.mPostTriggerIndex =
        kStreamChunks * static_cast<int64_t>(mInstrument->GetDeviceConstants().mMaxAnalogSamplesPerPacket);
    auto [future, configurationId] = mInstrument->SetConfigurationWithFuture(configuration, 1);
    // Stored before the wait, so the id is known even when the configuration fails. The get call
    // below blocks until the result is there.
    mConfigurationId = configurationId;
    return future.get();
}

std::vector<uint8_t> StreamWaveformPayload(uint32_t configurationId, int channel, int chunk)
{
    FakeWaveformChunk fake;
    fake.configurationId = configurationId;
    fake.flags = Flags(chunk, channel);
    // A rising crossing of the default threshold (code 0) between samples
    // 3 and 4, so first chunks place their trigger.
    fake.triggerSamples = {-64, -64, -64, -64, 64, 64, 64, 64};
    return Padded(EncodeWaveformPayload(fake));
}

std::vector<uint8_t> StreamDigitalStartPayload(uint32_t configurationId, int channel)
{
    // The packet has no bytes of its own; Padded supplies them. The declared size must therefore
    // count the padding: everything after the 4-byte word, the 4-byte start word and the 8-byte
    // timestamp.
    return Padded(EncodeDigitalPayload(FakeDigitalPacket{static_cast<uint8_t>(channel), false,
                                                         FakeDigitalStart{configurationId, 0, false}, {},
                                                         static_cast<uint16_t>(kStreamPayloadBytes - 16)}));
}

std::vector<uint8_t> StreamDigitalPayload(int channel)
{
    // Without start fields only the 4-byte word precedes the data, so 12 more bytes count as
    // payload.
    return Padded(EncodeDigitalPayload(FakeDigitalPacket{static_cast<uint8_t>(channel), false, std::nullopt, {},
                                                         static_cast<uint16_t>(kStreamPayloadBytes - 4)}));
}

std::array<uint8_t, 16> WaveformStamp(uint64_t round, int chunk, int channel)
{
    std::array<uint8_t, 16> bytes{};
    const auto put = [&bytes](std::size_t at, uint64_t value, int count) {
        for (int i = 0; i < count; ++i) {
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    // Ids run on across rounds: with eight chunks a round, chunk 3 of round 2 gets 2 * 8 + 3 = 19.
    put(0, round * kStreamChunks + static_cast<uint64_t>(chunk), 6);
    put(6, Flags(chunk, channel), 2);
    // All chunks of a round share one timestamp; round 2 gets 200,000,000.
    put(8, round * kTimestampStep, 8);
    return bytes;
}

} // namespace Varnel::MsoTesting
