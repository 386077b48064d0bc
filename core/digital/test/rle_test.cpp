/*
 * Pins down the byte format of run entries and the functions that write, read, scan and convert
 * them. Expected bytes are spelled out in tables, so a change of format fails here even if writer
 * and reader still agree with each other. Encode produces single entries for the round trip, while
 * the scan and conversion tests start from handwritten bytes that may also hold packed entries,
 * which carry seven explicit levels instead of a length.
 */
#include "digital/rle.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace Varnel::Digital {
namespace {

std::vector<uint8_t> Encode(int64_t count)
{
    std::vector<uint8_t> bytes(kMaxRleEntryBytes);
    int64_t index = 0;
    // Moves index past the bytes written, which gives the entry's true length for the resize.
    AppendRle(bytes.data(), index, count);
    bytes.resize(static_cast<size_t>(index));
    return bytes;
}

// One case per entry length class: 1 to 10 bytes, at both ends of each.
TEST(RleTest, EveryRunLengthClassEncodesAndDecodes)
{
    struct Case {
        int64_t mCount;
        std::vector<uint8_t> mBytes;  // empty: only the length is checked
        uint64_t mByteCount;
    };
    // An entry stores count - 1, highest bits first: 6 bits in the first byte and 7 in each later
    // one. Bit 6 of the first byte, or bit 7 of a later one, says that another byte follows. For
    // 8193 the stored value is 8192 = 64 * 128, giving 0x40, then 0x80 | 64 = 0xC0, then 0x00.
    const Case cases[] = {
        {1, {0x00}, 1},
        {64, {0x3F}, 1},
        {65, {0x40, 0x40}, 2},
        {100, {0x40, 0x63}, 2},
        {8192, {0x7F, 0x7F}, 2},
        {8193, {0x40, 0xC0, 0x00}, 3},
        {1048576, {0x7F, 0xFF, 0x7F}, 3},
        {1048577, {0x40, 0xC0, 0x80, 0x00}, 4},
        {int64_t{1} << 27, {}, 4},
        {(int64_t{1} << 27) + 1, {}, 5},
        {(int64_t{1} << 34) + 1, {}, 6},
        {(int64_t{1} << 41) + 1, {}, 7},
        {(int64_t{1} << 48) + 1, {}, 8},
        {(int64_t{1} << 55) + 1, {}, 9},
        {int64_t{1} << 62, {}, 9},
        {(int64_t{1} << 62) + 1, {}, 10},
        {std::numeric_limits<int64_t>::max(),
         {0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mCount);
        const std::vector<uint8_t> bytes = Encode(c.mCount);
        EXPECT_EQ(bytes.size(), c.mByteCount);
        EXPECT_EQ(RleByteCount(c.mCount), c.mByteCount);
        if (!c.mBytes.empty()) {
            EXPECT_EQ(bytes, c.mBytes);
        }
        uint64_t offset = 0;
        EXPECT_EQ(ReadRle(bytes, offset), c.mCount);
        // The reader must stop exactly behind the entry, or the next read would start in the wrong
        // place.
        EXPECT_EQ(offset, bytes.size());
    }
}

TEST(RleTest, FirstByteBit7IsIgnoredByTheRunReader)
{
    // 0x85 is bit 7 plus 5, and a stored 5 means 6 samples. A caller that may meet packed entries
    // has to test bit 7 before reading a run.
    const std::vector<uint8_t> bytes = {0x85};
    uint64_t offset = 0;
    EXPECT_EQ(ReadRle(bytes, offset), 6);
    EXPECT_EQ(offset, 1u);
}

TEST(RleTest, ScanCountsSamplesOfBothEntryKinds)
{
    // 0xC0 has bit 7 set in an entry's first byte, so it is packed. The final 0x40 belongs to the
    // entry before it, which leaves three entries.
    const std::vector<uint8_t> bytes = {0x3F, 0xC0, 0x40, 0x40};  // 64 + 7 + 65
    const auto scan = ScanRleEntries(bytes);
    ASSERT_TRUE(scan.HasValue()) << scan.Error();
    EXPECT_EQ(scan.Value().mSampleCount, 136);
    EXPECT_EQ(scan.Value().mEntryCount, 3u);
    EXPECT_TRUE(scan.Value().mHasPackedEntries);
}

TEST(RleTest, ScanRefusesMalformedData)
{
    struct Case {
        const char* mName;
        std::vector<uint8_t> mBytes;
        const char* mError;
    };
    // In the fourth case 0x41 sets a bit worth 2^63, beyond int64_t. In the last, the first entry
    // is the largest run and valid alone; the single sample at byte 10 tips the total over.
    const Case cases[] = {
        {"first byte cut off", {0x00, 0x40}, "run entry at byte 1 is cut off by the end of the data"},
        {"continuation cut off", {0x40, 0x80}, "run entry at byte 0 is cut off by the end of the data"},
        {"eleven bytes",
         {0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         "run entry at byte 0 is longer than 10 bytes"},
        {"longer than the largest run",
         {0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         "run entry at byte 0 is longer than the largest run"},
        {"total overflows",
         {0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E, 0x00},
         "sample count overflows at byte 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const auto scan = ScanRleEntries(c.mBytes);
        ASSERT_FALSE(scan.HasValue());
        EXPECT_EQ(scan.Error(), c.mError);
    }
}

TEST(RleTest, PackedEntriesConvertToAlternatingRuns)
{
    struct Case {
        const char* mName;
        std::vector<uint8_t> mEntries;
        BitState mInitial;
        std::vector<uint8_t> mRuns;
        // Run bytes hold no levels, so the caller needs this one to interpret them. It differs
        // from mInitial when the data opens with a packed entry whose first sample has the other
        // level.
        BitState mFirstLevel;
    };
    const Case cases[] = {
        // 0xC0: high, then six low; the run after it starts high.
        {"packed then run", {0xC0, 0x02}, BitState::Low, {0x00, 0x05, 0x02}, BitState::High},
        // Low run of 2, then packed 0x9F: low, low, high x5 -> low 4, high 5.
        {"run merges into packed", {0x01, 0x9F}, BitState::Low, {0x03, 0x04}, BitState::Low},
        {"runs only stay as they are", {0x3F, 0x40, 0x40}, BitState::High, {0x3F, 0x40, 0x40},
         BitState::High},
        {"empty", {}, BitState::High, {}, BitState::High},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // The leftover byte proves that the output is replaced, not appended to.
        std::vector<uint8_t> runs = {0xEE};
        EXPECT_EQ(ConvertEntriesToRuns(c.mEntries, c.mInitial, runs), c.mFirstLevel);
        EXPECT_EQ(runs, c.mRuns);
    }
}

} // namespace
} // namespace Varnel::Digital
