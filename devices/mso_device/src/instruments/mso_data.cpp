/*
 * Decodes binary capture packets into header structs. A bounds-checked cursor walks each payload
 * in field order, and the parsers store byte offsets and counts for the bulk data instead of
 * copying it. Reads and skips move the same position, so reordering them changes what every later
 * field means. Input that is too short ends in MsoSerializationError.
 */
#include "mso_device/instruments/mso_data.h"

#include "mso_device/board/mso_device_errors.h"
#include "varnel_base/assertions.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

namespace Varnel {

// Splits the word into length (bits 16-31), type (bits 8-15) and instrument id (bits 0-7). For
// example, 0x00400103 gives length 64, Digital and instrument 3. An unknown type code becomes
// Invalid instead of throwing, so callers must check for it.
MsoDataHeader DecodeMsoDataHeader(uint32_t word)
{
    MsoDataHeader header;
    header.mLength = static_cast<uint16_t>(word >> 16);
    header.mInstrumentId = static_cast<uint8_t>(word & 0xFF);
    switch ((word >> 8) & 0xFF) {
    case 0x00:
        header.mType = MsoDataType::Waveform;
        break;
    case 0x01:
        header.mType = MsoDataType::Digital;
        break;
    case 0xFF:
        header.mType = MsoDataType::GpifTimeout;
        break;
    default:
        header.mType = MsoDataType::Invalid;
        break;
    }
    return header;
}

SharedSpanListReader::SharedSpanListReader(SharedSpanList data)
    : mData(std::move(data))
{
}

// Reads `count` bytes as a little-endian value of type T and advances by `count`. The end check
// uses the full width of T, so a 6-byte read into uint64_t needs 8 bytes left.
template <typename T>
T SharedSpanListReader::Read(uint64_t count)
{
    if (count > sizeof(T)) {
        throw MsoSerializationError(fmt::format("Read: Tried to read more bytes than in type T, position={}, size={}",
                                                mPosition, mData.Size()));
    }
    if (BytesRemaining() < sizeof(T)) {
        throw MsoSerializationError(
            fmt::format("Read: Reached end of data, position={}, size={}", mPosition, mData.Size()));
    }
    // Zero-filled so that a read shorter than T leaves the upper bytes of the value at zero.
    uint8_t bytes[sizeof(T)] = {};
    mData.Copy(bytes, mPosition, count);
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The first byte is the lowest: 0x34 then 0x12 yields 0x1234, whatever the host byte
        // order.
        value = static_cast<T>(value | (static_cast<T>(bytes[i]) << (8 * i)));
    }
    mPosition += count;
    return value;
}

// The template body lives in this source file, so a type used elsewhere needs an instantiation
// here to link.
template uint16_t SharedSpanListReader::Read<uint16_t>(uint64_t count);
template uint32_t SharedSpanListReader::Read<uint32_t>(uint64_t count);
template uint64_t SharedSpanListReader::Read<uint64_t>(uint64_t count);

void SharedSpanListReader::Skip(uint64_t count)
{
    if (count > BytesRemaining()) {
        throw MsoSerializationError(fmt::format("Skip: Reached end of data, count_bytes={}, position={}, size={}",
                                                count, mPosition, mData.Size()));
    }
    mPosition += count;
}

uint64_t SharedSpanListReader::BytesRemaining() const
{
    // Unsigned subtraction; it cannot wrap while Read and Skip refuse to move past the end.
    return mData.Size() - mPosition;
}

MsoWaveformData ParseMsoWaveformData(SharedSpanList payload)
{
    SharedSpanListReader reader(std::move(payload));
    MsoWaveformData waveform;
    waveform.mConfigurationId = reader.Read<uint32_t>(4);
    waveform.mId = reader.Read<uint64_t>(6);
    const auto flags = reader.Read<uint16_t>(2);
    // The flags share one word with the channel: 0x0302 means first chunk, last chunk and channel
    // 2.
    const auto bit = [flags](int index) { return ((flags >> index) & 1) != 0; };
    waveform.mPreviousWaveformDdrOverflow = bit(14);
    waveform.mCurrentWaveformDdrOverflow = bit(15);
    waveform.mStatusBit13 = bit(13);
    waveform.mHasStats = bit(12);
    waveform.mStatusBit11 = bit(11);
    waveform.mSoftwareTrigger = bit(10);
    waveform.mFirstChunk = bit(9);
    waveform.mLastChunk = bit(8);
    waveform.mChannel = static_cast<uint8_t>(flags & 0xFF);
    const auto timestamp = reader.Read<uint64_t>(8);
    // The low three bits are stored separately, so 0x1005 becomes timestamp 0x1000 and low bits 5.
    waveform.mTimestamp = timestamp & ~uint64_t{7};
    waveform.mTimestampLowBits = timestamp & 7;

    // Only a first chunk carries the trigger block, 8 samples of 2 bytes, which moves its samples
    // 16 bytes further in.
    if (waveform.mFirstChunk) {
        waveform.mTriggerSampleCount = 8;
        waveform.mTriggerSamplesOffset = static_cast<uint32_t>(reader.Position());
        VARNEL_ASSERT(waveform.mTriggerSamplesOffset == MsoConstants::MsoWaveformHeader_TriggerSamplesOffset);
        reader.Skip(16);
    }

    const uint64_t remaining = reader.BytesRemaining();
    waveform.mSamplesOffset = static_cast<uint32_t>(reader.Position());
    if (!waveform.mHasStats) {
        waveform.mSampleCount = static_cast<uint32_t>(remaining / 2);
        return waveform;
    }
    // With stats, the rest must be whole blocks. Zero bytes also pass and give zero samples.
    if (remaining % MsoConstants::MsoWaveformStatsBlockBytes != 0) {
        throw MsoSerializationError(
            fmt::format("Invalid MSO waveform received, invalid data length: {}", remaining));
    }
    const uint64_t blocks = remaining / MsoConstants::MsoWaveformStatsBlockBytes;
    waveform.mSampleCount = static_cast<uint32_t>(blocks * (MsoConstants::MsoWaveformStatsBlockSampleBytes / 2));
    // All samples come first and all stats follow, so the stats offset is known only after
    // skipping every block's samples.
    reader.Skip(blocks * MsoConstants::MsoWaveformStatsBlockSampleBytes);
    waveform.mStatsSize = static_cast<uint32_t>(blocks * MsoConstants::MsoWaveformStatsBlockStatsBytes);
    waveform.mStatsOffset = static_cast<uint32_t>(reader.Position());
    reader.Skip(waveform.mStatsSize);
    VARNEL_ASSERT(reader.BytesRemaining() == 0, "All data should have been parsed at end of MsoWaveformData processing");
    return waveform;
}

MsoDigitalDataHeader ParseMsoDigitalDataHeader(SharedSpanList payload)
{
    SharedSpanListReader reader(std::move(payload));
    MsoDigitalDataHeader header;
    const auto word = reader.Read<uint32_t>(4);
    header.mPayloadSize = static_cast<uint16_t>(word >> 16);
    header.mInitialBitState = ((word >> 8) & 1) != 0;
    header.mChannelGroup = static_cast<uint8_t>(word & 0xFF);
    // Bit 9 says whether 12 bytes of start information follow the first word; otherwise mStart
    // stays unset.
    if (((word >> 9) & 1) != 0) {
        MsoDigitalStartInfo start;
        start.mStartWord = reader.Read<uint32_t>(4);
        start.mTimestamp = reader.Read<uint64_t>(8);
        start.mStartFlag = ((word >> 10) & 1) != 0;
        header.mStart = start;
    }
    header.mPayloadOffset = static_cast<uint32_t>(reader.Position());
    const uint64_t misalignment = (4 - reader.Position() % 4) % 4;
    reader.Skip(std::min(reader.BytesRemaining(), misalignment));
    return header;
}

bool DigitalPayloadFits(const MsoDigitalDataHeader& header, uint64_t payloadBytes)
{
    // Widened to 64 bits so the sum cannot wrap. A payload ending exactly at the last byte fits.
    return uint64_t{header.mPayloadOffset} + header.mPayloadSize <= payloadBytes;
}

} // namespace Varnel
