#pragma once

// The run-length entry format of all digital sample data (in memory, in the
// digital collection's chunks and in saved digital stores).
//
// A block of entries plus an initial level describes consecutive samples of
// one channel. Two kinds of entry:
// - Run entry (first byte has bit 7 clear): L = run length - 1, written most
//   significant group first in as few bytes as possible. L <= 63: one byte L.
//   Otherwise k bytes, the smallest k with L < 2^(6 + 7(k-1)): first byte
//   0x40 | top 6 bits, middle bytes 0x80 | 7 bits, last byte 7 bits with bit 7
//   clear. Bit 6 of the first byte and bit 7 of later bytes say "more follows".
//   1 byte up to 64 samples, 2 up to 8192, 3 up to 2^20, 10 at most.
// - Packed entry (a single byte with bit 7 set): exactly 7 samples, bit 6 the
//   first, bit 0 the last.
// The first entry starts with the initial level; every later entry starts
// with the opposite of the level of the last sample before it. So a block of
// run entries only alternates levels run by run. Every run holds at least
// one sample. The encoders write run entries only, and the digital
// collection keeps run entries only.

#include "digital/bit_state.h"

#include "varnel_base/assertions.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Varnel::Digital {

inline constexpr uint64_t kMaxRleEntryBytes = 10;

// Bytes of the run entry for `count` samples (1 to 10); count > 0 (asserted).
[[nodiscard]] inline uint64_t RleByteCount(int64_t count)
{
    VARNEL_ASSERT(count > 0);
    const uint64_t value = static_cast<uint64_t>(count - 1);
    uint64_t bytes = 1;
    for (uint64_t mask = ~uint64_t{0x3F}; (value & mask) != 0; mask <<= 7) {
        ++bytes;
    }
    return bytes;
}

// Writes the run entry for `count` samples at buffer[index] and advances
// index past it. count > 0 (asserted); the caller provides 10 bytes of room.
// Inline: called once per run on the encoding path.
inline void AppendRle(unsigned char* buffer, int64_t& index, int64_t count)
{
    VARNEL_ASSERT(count > 0);
    const uint64_t value = static_cast<uint64_t>(count - 1);
    if (value <= 63) {
        buffer[index++] = static_cast<unsigned char>(value);
        return;
    }
    const uint64_t bytes = RleByteCount(count);
    unsigned shift = static_cast<unsigned>(7 * (bytes - 1));
    buffer[index++] = static_cast<unsigned char>(0x40 | ((value >> shift) & 0x3F));
    for (uint64_t j = 1; j + 1 < bytes; ++j) {
        shift -= 7;
        buffer[index++] = static_cast<unsigned char>(0x80 | ((value >> shift) & 0x7F));
    }
    buffer[index++] = static_cast<unsigned char>(value & 0x7F);
}

// Decodes the run entry at `offset`, leaves `offset` on the byte after it and
// returns the run length. Bit 7 of the first byte is ignored (blocks of the
// digital collection hold run entries only). The entry must lie within the
// span: data from outside is checked with ScanRleEntries first (asserted).
[[nodiscard]] inline int64_t ReadRle(std::span<const uint8_t> rle_data, uint64_t& offset)
{
    VARNEL_ASSERT(offset < rle_data.size());
    uint8_t byte = rle_data[offset++];
    uint64_t value = byte & 0x3F;
    if ((byte & 0x40) != 0) {
        do {
            VARNEL_ASSERT(offset < rle_data.size(), "run entry cut off by the end of the data");
            byte = rle_data[offset++];
            value = (value << 7) | (byte & 0x7F);
        } while ((byte & 0x80) != 0);
    }
    return static_cast<int64_t>(value) + 1;
}

// ReadRle for the hot loops that walk blocks of complete run entries (the
// digital collection's chunks, blocks checked by ScanRleEntries), with
// `offset` on an entry of the block: no bounds check.
[[nodiscard]] inline int64_t DecodeRunEntry(const uint8_t* data, uint64_t& offset)
{
    uint8_t byte = data[offset++];
    uint64_t value = byte & 0x3F;
    if ((byte & 0x40) != 0) {
        do {
            byte = data[offset++];
            value = (value << 7) | (byte & 0x7F);
        } while ((byte & 0x80) != 0);
    }
    return static_cast<int64_t>(value) + 1;
}

struct RleScanResult {
    int64_t mSampleCount = 0;
    uint64_t mEntryCount = 0;
    bool mHasPackedEntries = false;
};

// Checks a block of entries (both kinds) that comes from outside: every entry
// complete, no run entry longer than 10 bytes or longer than 2^63 - 1
// samples, and a total sample count that fits int64. The error text says
// what is wrong and where.
[[nodiscard]] Result<RleScanResult, std::string> ScanRleEntries(std::span<const uint8_t> entries);

// Rewrites a block of entries of both kinds (already checked) as run entries
// only, merging neighbouring samples of one level, into `runs` (replaced).
// `initial` is the level the block's first entry starts with. Returns the
// level of sample 0.
BitState ConvertEntriesToRuns(std::span<const uint8_t> entries, BitState initial,
                              std::vector<uint8_t>& runs);

} // namespace Varnel::Digital
