/*
 * Checks the metadata that lets a lookup start partway into run-length coded bytes. Most tests
 * list run lengths, let MakeBlock code them and Metadata build the table, then compare the results
 * with offsets and levels worked out from the list itself. The run bytes hold no levels: these
 * alternate from a starting level that is passed separately. Table entries are tied to 64-byte
 * steps of the coded data, so run lengths are chosen for how many bytes they take.
 */
#include "digital/rle_metadata.h"

#include "digital/rle.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace Varnel::Digital {
namespace {

struct Block {
    std::vector<uint8_t> mBytes;
    std::vector<int64_t> mRuns;
};

Block MakeBlock(const std::vector<int64_t>& runs)
{
    // Room for the longest possible entry per run, because AppendRle writes through a bare pointer
    // and is given no buffer size.
    Block block{std::vector<uint8_t>(runs.size() * kMaxRleEntryBytes), runs};
    int64_t index = 0;
    for (int64_t run : runs) {
        AppendRle(block.mBytes.data(), index, run);
    }
    // index now stands just past the last entry. The spare room has to go, since the table size
    // and the 64-byte boundaries both follow from mBytes.size().
    block.mBytes.resize(static_cast<size_t>(index));
    return block;
}

std::vector<PackedMetadataEntry> Metadata(const Block& block, BitState initial,
                                          WriteRleMetadataResult* result = nullptr)
{
    // The table must have exactly the computed size: WriteRleMetadata dies on a mismatch, as the
    // last test shows.
    std::vector<PackedMetadataEntry> metadata(
        CalculateRequiredMetadataEntriesForRleDataSize(block.mBytes.size()));
    const WriteRleMetadataResult written = WriteRleMetadata(block.mBytes, initial, metadata);
    if (result != nullptr) {
        *result = written;
    }
    return metadata;
}

TEST(RleMetadataTest, EntryCountFollowsTheByteCount)
{
    // The count is bytes / 64 + 1, rounded down: 63 bytes give 0 + 1 and 64 give 1 + 1, so even an
    // empty block has one entry.
    EXPECT_EQ(CalculateRequiredMetadataEntriesForRleDataSize(0), 1u);
    EXPECT_EQ(CalculateRequiredMetadataEntriesForRleDataSize(63), 1u);
    EXPECT_EQ(CalculateRequiredMetadataEntriesForRleDataSize(64), 2u);
    EXPECT_EQ(CalculateRequiredMetadataEntriesForRleDataSize(127), 2u);
    EXPECT_EQ(CalculateRequiredMetadataEntriesForRleDataSize(128), 3u);
}

TEST(RleMetadataTest, EntryOnePointsAtTheRunHoldingByte63)
{
    // 70 one-byte entries.
    std::vector<int64_t> runs;
    for (int64_t i = 0; i < 70; ++i) {
        // Lengths stay within 1 to 50, and a run of up to 64 samples takes one byte, so run i sits
        // at byte i.
        runs.push_back(1 + i % 50);
    }
    const Block block = MakeBlock(runs);
    ASSERT_EQ(block.mBytes.size(), 70u);
    WriteRleMetadataResult last;
    const auto metadata = Metadata(block, BitState::High, &last);
    ASSERT_EQ(metadata.size(), 2u);
    EXPECT_EQ(metadata[0].GetRleOffset(), 0u);
    EXPECT_EQ(metadata[0].mSampleOffset, 0u);
    EXPECT_EQ(metadata[0].GetBitState(), BitState::High);
    EXPECT_EQ(metadata[1].GetRleOffset(), 63u);
    // Runs 0 to 62 sum to 1275 (1 to 50) plus 91 (1 to 13), so run 63 starts at sample 1366.
    EXPECT_EQ(metadata[1].mSampleOffset,
              static_cast<uint64_t>(std::accumulate(runs.begin(), runs.begin() + 63, int64_t{0})));
    EXPECT_EQ(metadata[1].GetBitState(), BitState::Low);  // run 63 is odd

    const int64_t total = std::accumulate(runs.begin(), runs.end(), int64_t{0});
    EXPECT_EQ(last.mLastRleSampleCount, runs.back());
    EXPECT_EQ(last.mLastRleSampleOffset, total - runs.back());
    EXPECT_EQ(last.mLastRleByteOffset, 69);
    EXPECT_EQ(last.mLastRleBitState, BitState::Low);  // run 69 is odd
}

TEST(RleMetadataTest, TwoByteEntryAcrossTheBoundaryIsTheRecordedRun)
{
    // 63 one-byte runs (bytes 0..62), a two-byte run (bytes 63, 64), then
    // one-byte runs: the run starting at byte 65 is not recorded.
    std::vector<int64_t> runs(63, 1);
    runs.push_back(100);
    runs.insert(runs.end(), 5, 2);
    const Block block = MakeBlock(runs);
    const auto metadata = Metadata(block, BitState::Low);
    ASSERT_EQ(metadata.size(), 2u);
    EXPECT_EQ(metadata[1].GetRleOffset(), 63u);
    EXPECT_EQ(metadata[1].mSampleOffset, 63u);
}

TEST(RleMetadataTest, EmptyBlockDescribesNoRun)
{
    WriteRleMetadataResult last;
    const auto metadata = Metadata(Block{}, BitState::High, &last);
    ASSERT_EQ(metadata.size(), 1u);
    // With no run to report, the level is the opposite of the initial one and the count is 0.
    EXPECT_EQ(last.mLastRleBitState, BitState::Low);
    EXPECT_EQ(last.mLastRleSampleCount, 0);
}

TEST(RleMetadataTest, FindsTheRunOfEverySample)
{
    // Mixed lengths so entries of 1 to 3 bytes cross the 64-byte boundaries.
    std::vector<int64_t> runs;
    for (int i = 0; i < 400; ++i) {
        // 9000 takes three bytes, 70 takes two and 1 to 5 take one: 630 bytes in all, hence 630 /
        // 64 + 1 = 10 table entries.
        runs.push_back(i % 7 == 0 ? 9000 : (i % 3 == 0 ? 70 : 1 + i % 5));
    }
    const Block block = MakeBlock(runs);
    const auto metadata = Metadata(block, BitState::Low);
    ASSERT_GT(metadata.size(), 5u);

    int64_t first = 0;
    uint64_t byteOffset = 0;
    BitState level = BitState::Low;
    for (size_t run = 0; run < runs.size(); ++run) {
        // First, middle and last sample, where an off-by-one would land in a neighbouring run; for
        // a run of 1 all three are the same sample.
        for (int64_t sample : {first, first + runs[run] / 2, first + runs[run] - 1}) {
            SCOPED_TRACE(sample);
            // An empty span stands for no metadata, and the lookup must then give the same answer
            // from the bytes alone.
            for (bool useMetadata : {true, false}) {
                const auto found = FindRleEntryUsingMetadata(
                    BitState::Low, block.mBytes,
                    useMetadata ? std::span<const PackedMetadataEntry>(metadata)
                                : std::span<const PackedMetadataEntry>(),
                    static_cast<uint64_t>(sample));
                EXPECT_EQ(found.mSampleOffset, static_cast<uint64_t>(first));
                EXPECT_EQ(found.mSampleCount, runs[run]);
                EXPECT_EQ(found.mBitState, level);
                EXPECT_EQ(found.mRleByteOffset, static_cast<int64_t>(byteOffset));
            }
        }
        first += runs[run];
        byteOffset += RleByteCount(runs[run]);
        level = Opposite(level);
    }
}

TEST(RleMetadataTest, WrongMetadataSizeFailsBeforeWriting)
{
    const Block block = MakeBlock(std::vector<int64_t>(64, 1));
    // 64 one-byte runs need two entries, so a table of one is a mismatch.
    std::vector<PackedMetadataEntry> metadata(1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)WriteRleMetadata(block.mBytes, BitState::Low, metadata), "");
}

} // namespace
} // namespace Varnel::Digital
