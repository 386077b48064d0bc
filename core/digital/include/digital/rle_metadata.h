#pragma once

// A small index over a block of run entries (see rle.h) that lets a reader
// start decoding near any sample.
//
// Layout: CalculateRequiredMetadataEntriesForRleDataSize(n) = n / 64 + 1
// entries. Entry 0 is (initial level, byte 0, sample 0). Entry k >= 1
// describes the run whose entry contains byte 64k - 1 (the first run whose
// entry ends at or beyond byte 64k). Entries increase in byte and sample
// offset, so a lookup is a binary search plus a decode of about 64 bytes.
// The metadata costs 16 bytes per 64 bytes of run data.
//
// Pure functions over spans; any thread. Blocks must hold run entries only.

#include "digital/bit_state.h"

#include <cstdint>
#include <span>

namespace Varnel::Digital {

// Bit 63 of the first word: the level of the run; bits 0-62: the byte offset
// of the run's entry. Second word: the sample offset of the run's first sample.
struct PackedMetadataEntry {
    PackedMetadataEntry() = default;
    PackedMetadataEntry(BitState bitState, uint64_t rleOffset, uint64_t sampleOffset)
        : mBitStateAndRleOffset((static_cast<uint64_t>(bitState) << 63) |
                                (rleOffset & ~(uint64_t{1} << 63))),
          mSampleOffset(sampleOffset)
    {
    }

    [[nodiscard]] BitState GetBitState() const
    {
        return static_cast<BitState>(mBitStateAndRleOffset >> 63);
    }
    [[nodiscard]] uint64_t GetRleOffset() const
    {
        return mBitStateAndRleOffset & ~(uint64_t{1} << 63);
    }

    uint64_t mBitStateAndRleOffset = 0;
    uint64_t mSampleOffset = 0;
};
static_assert(sizeof(PackedMetadataEntry) == 16);

// The last run of a block, which writers need to keep that run open.
struct WriteRleMetadataResult {
    BitState mLastRleBitState = BitState::Low;
    int64_t mLastRleSampleCount = 0;
    int64_t mLastRleSampleOffset = 0;
    int64_t mLastRleByteOffset = 0;
};

// The run that contains a queried sample.
struct FindRleEntryUsingMetadataResult {
    int64_t mRleByteOffset = 0;
    uint64_t mSampleOffset = 0;
    int64_t mSampleCount = 0;
    BitState mBitState = BitState::Low;
};

[[nodiscard]] inline uint64_t CalculateRequiredMetadataEntriesForRleDataSize(uint64_t byteCount)
{
    return byteCount / 64 + 1;
}

// Fills `metadata_out`, which must have exactly the required size (asserted),
// and describes the last run. For an empty block the result is (opposite of
// the initial level, 0 samples, offset 0, byte 0).
WriteRleMetadataResult WriteRleMetadata(std::span<const uint8_t> rle_data, BitState initial,
                                        std::span<PackedMetadataEntry> metadata_out);

// The run that contains `sample_offset`, which must lie inside the block
// (asserted). `metadata` may be empty: the block is then searched from the
// start. A query on a run boundary returns the run that starts there.
[[nodiscard]] FindRleEntryUsingMetadataResult FindRleEntryUsingMetadata(
    BitState initial, std::span<const uint8_t> rle_data,
    std::span<const PackedMetadataEntry> metadata, uint64_t sample_offset);

} // namespace Varnel::Digital
