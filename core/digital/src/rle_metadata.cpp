/*
 * Builds and searches a compact index over a block of run entries, with about one index entry per
 * 64 bytes. The writer decodes the whole block and notes level, byte and sample position along the
 * way. The finder picks the closest index entry by binary search and decodes runs from there until
 * one contains the sample.
 */
#include "digital/rle_metadata.h"

#include "digital/rle.h"

#include "varnel_base/assertions.h"

#include <algorithm>

namespace Varnel::Digital {

WriteRleMetadataResult WriteRleMetadata(std::span<const uint8_t> rle_data, BitState initial,
                                        std::span<PackedMetadataEntry> metadata_out)
{
    VARNEL_ASSERT(metadata_out.size() == CalculateRequiredMetadataEntriesForRleDataSize( rle_data.size() ));
    VARNEL_ASSERT(metadata_out.size() > 0, "There must always be space for 1 metadata entry");

    metadata_out[0] = PackedMetadataEntry(initial, 0, 0);
    uint64_t metadata_index = 1;
    uint64_t threshold = 64;
    uint64_t sampleOffset = 0;
    BitState level = initial;
    // For an empty block the last level is reported as the opposite of `initial`, so flipping it
    // gives `initial` as the next level, just as it would after a real run.
    WriteRleMetadataResult result{Opposite(initial), 0, 0, 0};
    uint64_t offset = 0;
    while (offset < rle_data.size()) {
        const uint64_t start = offset;
        const int64_t length = ReadRle(rle_data, offset);
        // The offset is already past the run, so the run that reaches or crosses the threshold is
        // recorded by its start. With one-byte runs that is byte 63, then 127. A single step of
        // the threshold suffices as long as an entry is shorter than 64 bytes.
        if (offset >= threshold) {
            VARNEL_ASSERT(metadata_index < metadata_out.size());
            metadata_out[metadata_index++] = PackedMetadataEntry(level, start, sampleOffset);
            threshold += 64;
        }
        result = {level, length, static_cast<int64_t>(sampleOffset),
                  static_cast<int64_t>(start)};
        level = Opposite(level);
        sampleOffset += static_cast<uint64_t>(length);
    }
    // The number of index entries depends on the byte count alone: 63 bytes of runs fill one, 64
    // fill two.
    VARNEL_ASSERT(metadata_index == metadata_out.size());
    return result;
}

FindRleEntryUsingMetadataResult FindRleEntryUsingMetadata(
    BitState initial, std::span<const uint8_t> rle_data,
    std::span<const PackedMetadataEntry> metadata, uint64_t sample_offset)
{
    uint64_t offset = 0;
    uint64_t local_sample_offset = 0;
    BitState level = initial;
    // Without metadata the walk starts at the first byte with the initial level.
    if (!metadata.empty()) {
        auto found = std::upper_bound(
            metadata.begin(), metadata.end(), sample_offset,
            [](uint64_t sample, const PackedMetadataEntry& entry) { return sample < entry.mSampleOffset; });
        if (found != metadata.begin()) {
            --found;
        }
        offset = found->GetRleOffset();
        local_sample_offset = found->mSampleOffset;
        level = found->GetBitState();
    }
    VARNEL_ASSERT(local_sample_offset <= sample_offset);
    while (true) {
        VARNEL_ASSERT(offset < rle_data.size(), "sample offset {} lies beyond the block",
                      sample_offset);
        const uint64_t start = offset;
        const int64_t length = ReadRle(rle_data, offset);
        if (sample_offset < local_sample_offset + static_cast<uint64_t>(length)) {
            return {static_cast<int64_t>(start), local_sample_offset, length, level};
        }
        local_sample_offset += static_cast<uint64_t>(length);
        level = Opposite(level);
    }
}

} // namespace Varnel::Digital
