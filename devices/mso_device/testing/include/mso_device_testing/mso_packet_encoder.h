#pragma once

// Builds packets of the MSO's bulk data stream, as the FPGA sends them, for
// tests of the parsers and of everything that consumes the stream.

#include "varnel_base/shared_span.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace Varnel::MsoTesting {

// Waveform flag bits.
namespace WaveformFlags {
inline constexpr uint16_t kLastChunk = 1 << 8;
inline constexpr uint16_t kFirstChunk = 1 << 9;
inline constexpr uint16_t kSoftwareTrigger = 1 << 10;
inline constexpr uint16_t kStatusBit11 = 1 << 11;
inline constexpr uint16_t kStats = 1 << 12;
inline constexpr uint16_t kStatusBit13 = 1 << 13;
inline constexpr uint16_t kPreviousDdrOverflow = 1 << 14;
inline constexpr uint16_t kCurrentDdrOverflow = 1 << 15;
} // namespace WaveformFlags

struct FakeWaveformChunk {
    uint32_t configurationId = 0;
    uint64_t id = 0;     // low 48 bits go on the wire
    uint16_t flags = 0;  // channel in bits 0-7
    uint64_t timestamp = 0;
    std::array<int16_t, 8> triggerSamples{};  // sent when kFirstChunk is set
    std::vector<uint8_t> body;                // samples (and stats) as they go on the wire
};

struct FakeDigitalStart {
    uint32_t startWord = 0;
    uint64_t timestamp = 0;
    bool startFlag = false;
};

struct FakeDigitalPacket {
    uint8_t channelGroup = 0;
    bool initialBitState = false;
    std::optional<FakeDigitalStart> start;
    std::vector<uint8_t> bytes;
    std::optional<uint16_t> payloadSize;  // default: bytes.size()
};

[[nodiscard]] uint32_t EncodeMsoDataHeaderWord(uint8_t instrumentId, uint8_t typeByte, uint16_t length);
[[nodiscard]] std::vector<uint8_t> EncodeWaveformPayload(const FakeWaveformChunk& chunk);
[[nodiscard]] std::vector<uint8_t> EncodeDigitalPayload(const FakeDigitalPacket& packet);
// The header word (length = 4 + payload size) followed by the payload.
[[nodiscard]] std::vector<uint8_t> EncodeMsoPacket(uint8_t instrumentId, uint8_t typeByte,
                                                   const std::vector<uint8_t>& payload);

// The bytes as a span list owning a copy, cut into two spans at `splitAt`
// (when given and inside the bytes) so reads cross a span boundary.
[[nodiscard]] SharedSpanList ToSharedSpanList(const std::vector<uint8_t>& bytes,
                                              std::optional<std::size_t> splitAt = std::nullopt);

} // namespace Varnel::MsoTesting
