#pragma once

// An oscilloscope instrument taking continuous stream traffic, and the
// packets of that traffic, for the benchmarks of the oscilloscope's data
// path: waveforms of kStreamChunks full 16 KiB chunks on each of the four
// analog channels, and the derived-digital stream of each channel in 16 KiB
// packets.

#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "mso_device_testing/fake_instrument_device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Varnel::MsoTesting {

inline constexpr std::size_t kStreamPacketBytes = 16384;  // header word included
inline constexpr std::size_t kStreamPayloadBytes = kStreamPacketBytes - 4;
inline constexpr int kStreamChunks = 8;
inline constexpr int kStreamChannels = 4;

// The instrument on a simulated fake device (configurations are recorded
// without hardware), initialized, with every analog and derived digital
// channel on and waveforms of kStreamChunks chunks at a downsample ratio of
// 1000. Counts what its flushes deliver; not thread-safe: the packets are
// handed in and flushed on one thread.
class StreamingScope {
public:
    StreamingScope();
    ~StreamingScope();
    StreamingScope(const StreamingScope&) = delete;
    StreamingScope& operator=(const StreamingScope&) = delete;

    // Applies the configuration; false when it was refused.
    [[nodiscard]] bool Configure();

    MsoOscilloscopeInstrument& Instrument() { return *mInstrument; }
    [[nodiscard]] uint32_t ConfigurationId() const { return mConfigurationId; }

    // Delivered by the flushes so far.
    int64_t mAnalogBatches = 0;
    int64_t mChunks = 0;
    int64_t mChunkBytes = 0;  // sample buffers of the chunks
    int64_t mDigitalBatches = 0;
    int64_t mMessages = 0;
    // Called with every delivered chunk, when set.
    std::function<void(const Graph::RawWaveformData&)> mChunkCheck;

private:
    FakeInstrumentDevice mDevice;
    DependencyInjector mInjector;
    std::unique_ptr<MsoOscilloscopeInstrument> mInstrument;
    Graph::RegistrationHandle mWaveformHandle;
    Graph::RegistrationHandle mDigitalHandle;
    uint32_t mConfigurationId = 0;
};

// The payload (header word excluded, kStreamPayloadBytes) of chunk `chunk`
// of a waveform on `channel`; its id, flags and timestamp are set by
// WaveformStamp.
[[nodiscard]] std::vector<uint8_t> StreamWaveformPayload(uint32_t configurationId, int channel, int chunk);

// The payload of the packet that starts the derived-digital stream of
// `channel`, and of the packets that continue it.
[[nodiscard]] std::vector<uint8_t> StreamDigitalStartPayload(uint32_t configurationId, int channel);
[[nodiscard]] std::vector<uint8_t> StreamDigitalPayload(int channel);

// The id, flags and timestamp of chunk `chunk` on `channel` in waveform round
// `round` (counted from 1; rounds follow each other in time), as they lie at
// kWaveformStampOffset of the payload.
inline constexpr std::size_t kWaveformStampOffset = 4;
[[nodiscard]] std::array<uint8_t, 16> WaveformStamp(uint64_t round, int chunk, int channel);

} // namespace Varnel::MsoTesting
