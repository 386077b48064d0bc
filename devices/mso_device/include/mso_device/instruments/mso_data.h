#pragma once

// Packets of the MSO's bulk data stream. Every packet starts with a 32-bit
// little-endian header word (bits 0-7 instrument id, 8-15 type, 16-31 length
// in bytes with the header word); the payload after it is parsed by
// ParseMsoWaveformData (analog chunks) or ParseMsoDigitalDataHeader (digital
// packets). The parsers copy no samples: they return regions as (count,
// payload offset) pairs into the payload the caller keeps. Pure functions on
// the packet-processing thread; bounds failures throw MsoSerializationError.
//
// Waveform payload: configuration id (u32) at 0, chunk id (u48) at 4, flags
// (u16) at 10, timestamp (u64) at 12, 8 trigger samples (i16) at 20 when flag
// bit 9 is set, then samples (i16). In stats mode (flag bit 12) the rest is N
// 636-byte blocks laid out as N x 512 sample bytes, then N x 124 stats bytes.
//
// Digital payload: word (u32) at 0 (bits 0-7 channel group, 8 initial bit
// state, 9 start block present, 10 start flag, 16-31 payload size); with a
// start block, start word (u32) at 4 and timestamp (u64) at 8; then the
// digital bytes.

#include "varnel_base/reflected_enum.h"
#include "varnel_base/shared_span.h"

#include <cstdint>
#include <optional>

namespace Varnel {

namespace MsoConstants {
inline constexpr uint32_t MsoWaveformHeader_TriggerSamplesOffset = 20;
inline constexpr uint32_t MsoWaveformStatsBlockBytes = 636;
inline constexpr uint32_t MsoWaveformStatsBlockSampleBytes = 512;
inline constexpr uint32_t MsoWaveformStatsBlockStatsBytes = 124;
} // namespace MsoConstants

// Type bytes other than 0, 1 and 0xFF decode to Invalid.
VARNEL_REFLECTED_ENUM(MsoDataType, uint32_t,
                      Waveform = 0,
                      Digital = 1,
                      Invalid = 0xF0,
                      GpifTimeout = 0xFF);

struct MsoDataHeader {
    uint16_t mLength = 0;  // packet bytes, header word included
    uint8_t mInstrumentId = 0;
    MsoDataType mType = MsoDataType::Invalid;

    friend bool operator==(const MsoDataHeader&, const MsoDataHeader&) = default;
};

// Never fails.
[[nodiscard]] MsoDataHeader DecodeMsoDataHeader(uint32_t word);

// A bounds-checked little-endian reader over a span list it took over.
// A failing call throws MsoSerializationError and leaves the position.
class SharedSpanListReader {
public:
    explicit SharedSpanListReader(SharedSpanList data);

    // Reads `count` bytes (at most sizeof(T)) into the low bytes of a zeroed
    // T. Needs sizeof(T) bytes from the position, not only `count`: "Read:
    // Tried to read more bytes than in type T, position={}, size={}", "Read:
    // Reached end of data, position={}, size={}". T is uint16_t, uint32_t or
    // uint64_t.
    template <typename T>
    T Read(uint64_t count);
    // "Skip: Reached end of data, count_bytes={}, position={}, size={}".
    void Skip(uint64_t count);
    [[nodiscard]] uint64_t BytesRemaining() const;
    [[nodiscard]] uint64_t Position() const { return mPosition; }

private:
    uint64_t mPosition = 0;
    SharedSpanList mData;
};

extern template uint16_t SharedSpanListReader::Read<uint16_t>(uint64_t count);
extern template uint32_t SharedSpanListReader::Read<uint32_t>(uint64_t count);
extern template uint64_t SharedSpanListReader::Read<uint64_t>(uint64_t count);

// One analog waveform chunk; regions are payload byte offsets.
struct MsoWaveformData {
    bool mPreviousWaveformDdrOverflow = false;  // flag bit 14
    bool mCurrentWaveformDdrOverflow = false;   // flag bit 15
    bool mStatusBit13 = false;
    bool mHasStats = false;  // flag bit 12
    bool mStatusBit11 = false;
    bool mSoftwareTrigger = false;  // flag bit 10
    bool mFirstChunk = false;       // flag bit 9
    bool mLastChunk = false;        // flag bit 8
    uint8_t mChannel = 0;           // flag bits 0-7
    uint32_t mConfigurationId = 0;
    uint64_t mId = 0;                // 48-bit chunk id
    uint64_t mTimestamp = 0;         // low three bits cleared
    uint64_t mTimestampLowBits = 0;  // 0..7
    uint32_t mTriggerSampleCount = 0;    // 8 on a first chunk
    uint32_t mTriggerSamplesOffset = 0;  // 20 on a first chunk
    uint32_t mSampleCount = 0;           // int16 samples
    uint32_t mSamplesOffset = 0;
    uint32_t mStatsSize = 0;  // N x 124 in stats mode
    uint32_t mStatsOffset = 0;

    friend bool operator==(const MsoWaveformData&, const MsoWaveformData&) = default;
};

// Throws MsoSerializationError, also "Invalid MSO waveform received, invalid
// data length: {}" when stats-mode bytes are not whole 636-byte blocks.
[[nodiscard]] MsoWaveformData ParseMsoWaveformData(SharedSpanList payload);

struct MsoDigitalStartInfo {
    uint32_t mStartWord = 0;
    uint64_t mTimestamp = 0;
    bool mStartFlag = false;  // word bit 10

    friend bool operator==(const MsoDigitalStartInfo&, const MsoDigitalStartInfo&) = default;
};

struct MsoDigitalDataHeader {
    uint16_t mPayloadSize = 0;  // not checked against the bytes present
    bool mInitialBitState = false;
    uint8_t mChannelGroup = 0;
    std::optional<MsoDigitalStartInfo> mStart;  // word bit 9
    uint32_t mPayloadOffset = 0;  // 4, or 16 with a start block

    friend bool operator==(const MsoDigitalDataHeader&, const MsoDigitalDataHeader&) = default;
};

// Throws MsoSerializationError. A consumer copying the digital bytes must
// check mPayloadOffset + mPayloadSize against the payload length first
// (DigitalPayloadFits).
[[nodiscard]] MsoDigitalDataHeader ParseMsoDigitalDataHeader(SharedSpanList payload);
[[nodiscard]] bool DigitalPayloadFits(const MsoDigitalDataHeader& header, uint64_t payloadBytes);

} // namespace Varnel
