/*
 * Checks and converts encoded entries. The scan walks the bytes once, reports the first malformed
 * entry with its byte position, and otherwise returns the totals needed to build a body. The
 * conversion rewrites a mix of packed and run entries as runs alone, and expects well-formed bytes
 * because it has no way to report an error.
 */
#include "digital/rle.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace Varnel::Digital {

Result<RleScanResult, std::string> ScanRleEntries(std::span<const uint8_t> entries)
{
    RleScanResult result;
    uint64_t offset = 0;
    while (offset < entries.size()) {
        const uint64_t start = offset;
        uint8_t byte = entries[offset++];
        int64_t count = 7;
        if ((byte & 0x80) != 0) {
            result.mHasPackedEntries = true;
        } else {
            // The first byte gives 6 value bits and each further byte 7 more, high bits first; the
            // run is one longer than the value. So 0x41 0x00 gives (1 << 7) + 0 = 128, a run of
            // 129 samples.
            uint64_t value = byte & 0x3F;
            bool more = (byte & 0x40) != 0;
            while (more) {
                if (offset >= entries.size()) {
                    return fmt::format("run entry at byte {} is cut off by the end of the data",
                                       start);
                }
                if (offset - start >= kMaxRleEntryBytes) {
                    return fmt::format("run entry at byte {} is longer than {} bytes", start,
                                       kMaxRleEntryBytes);
                }
                byte = entries[offset++];
                // Beyond this limit the shift by 7 would push set bits out of the top.
                if (value > (std::numeric_limits<uint64_t>::max() >> 7)) {
                    return fmt::format("run entry at byte {} overflows", start);
                }
                value = (value << 7) | (byte & 0x7F);
                more = (byte & 0x80) != 0;
            }
            // The largest int64_t is refused as well, because the 1 added below would overflow it.
            if (value >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return fmt::format("run entry at byte {} is longer than the largest run", start);
            }
            count = static_cast<int64_t>(value) + 1;
        }
        // Compared by subtraction, as the sum itself could overflow.
        if (result.mSampleCount > std::numeric_limits<int64_t>::max() - count) {
            return fmt::format("sample count overflows at byte {}", start);
        }
        result.mSampleCount += count;
        ++result.mEntryCount;
    }
    return result;
}

// Returns the level of the first run, which differs from `initial` when a leading packed byte
// starts at the other level. Starting low, 0x02 0x8F holds 3 low, then 3 low and 4 high samples;
// it becomes 0x05 0x03 and returns low.
BitState ConvertEntriesToRuns(std::span<const uint8_t> entries, BitState initial,
                              std::vector<uint8_t>& runs)
{
    // A packed byte becomes at most 7 one-byte runs, and merging runs never
    // needs more bytes than the runs it merges.
    runs.resize(entries.size() * 7 + kMaxRleEntryBytes);
    int64_t position = 0;
    std::optional<BitState> firstLevel;
    BitState runLevel = initial;
    int64_t runLength = 0;
    auto add = [&](BitState level, int64_t count) {
        // Adopting the first level seen avoids writing an empty run ahead of it.
        if (!firstLevel.has_value()) {
            firstLevel = level;
            runLevel = level;
        }
        if (level != runLevel) {
            AppendRle(runs.data(), position, runLength);
            runLevel = level;
            runLength = 0;
        }
        runLength += count;
    };

    BitState entryLevel = initial;
    uint64_t offset = 0;
    while (offset < entries.size()) {
        const uint8_t byte = entries[offset];
        if ((byte & 0x80) != 0) {
            for (int bit = 6; bit >= 0; --bit) {
                add(((byte >> bit) & 1) != 0 ? BitState::High : BitState::Low, 1);
            }
            ++offset;
            entryLevel = Opposite((byte & 1) != 0 ? BitState::High : BitState::Low);
        } else {
            add(entryLevel, ReadRle(entries, offset));
            entryLevel = Opposite(entryLevel);
        }
    }
    if (runLength > 0) {
        AppendRle(runs.data(), position, runLength);
    }
    runs.resize(static_cast<size_t>(position));
    return firstLevel.value_or(initial);
}

} // namespace Varnel::Digital
