/*
 * Checks a reader that takes byte chunks through Push and gives back runs of whole fixed-size
 * records through Pop. The fixed cases pin down when a result is a view into a pushed chunk and
 * when it is a copy, which error a call gives when too few bytes are held, and that a refused call
 * consumes nothing. A randomised case then joins the results and compares them with the bytes
 * sent. Chunks hold consecutive numbers, so a lost or misplaced byte shows up as a wrong value.
 */
#include "graph_data/chunked_byte_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Chunk = std::shared_ptr<const OwnedSpan<uint8_t>>;

// A chunk of `count` bytes numbered from `first`.
Chunk MakeChunk(std::size_t count, uint8_t first = 0) {
    // The values wrap after 255 because iota counts in uint8_t: MakeChunk(4, 254) holds 254, 255,
    // 0, 1. A count of 0 gives an empty chunk.
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return std::make_shared<const OwnedSpan<uint8_t>>(std::move(bytes));
}

// Shared ownership alone would not prove a view, so both ends of the result must also lie within
// the chunk's bytes. The owner is compared first, which keeps the pointer comparisons to spans of
// the same chunk.
bool Views(const SharedByteSpan& result, const Chunk& chunk) {
    const gsl::span<const uint8_t> bytes = chunk->GetSpan();
    return result.mOwner == chunk && result.mSpan.data() >= bytes.data() &&
           result.mSpan.data() + result.mSpan.size() <= bytes.data() + bytes.size();
}

std::vector<uint8_t> Bytes(const SharedByteSpan& result) {
    return {result.mSpan.begin(), result.mSpan.end()};
}

// Returning the message lets a test compare it exactly. A call that does not throw yields a text
// that matches no expected message, and an exception of another type passes through and fails the
// test.
std::string PopError(ChunkedByteReader& reader) {
    try {
        (void)reader.Pop();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no exception";
}

TEST(ChunkedByteReaderTest, WholeRecordsInsideAChunkAreViewsOfIt) {
    ChunkedByteReader reader(8);
    const Chunk first = MakeChunk(20, 0);
    reader.Push(first);
    ASSERT_TRUE(reader.HasEnough());

    // 20 bytes hold two whole records of 8, so a single Pop returns 16 bytes and leaves 4.
    const SharedByteSpan records = reader.Pop();
    EXPECT_EQ(records.mSpan.size(), 16u);
    EXPECT_TRUE(Views(records, first));
    EXPECT_EQ(reader.Available(), 4u);
    EXPECT_FALSE(reader.HasEnough());

    // The straddling record is copied together: 4 bytes from each chunk.
    const Chunk second = MakeChunk(12, 20);
    reader.Push(second);
    // The reader now holds 4 + 12 = 16 bytes, two whole records, but this Pop returns just the one
    // that crosses the border. The record with 24 to 31 lies inside the second chunk and comes
    // from the next Pop as a view.
    const SharedByteSpan straddling = reader.Pop();
    EXPECT_THAT(Bytes(straddling), ::testing::ElementsAre(16, 17, 18, 19, 20, 21, 22, 23));
    EXPECT_NE(straddling.mOwner, first);
    EXPECT_NE(straddling.mOwner, second);
    EXPECT_EQ(reader.Available(), 8u);

    const SharedByteSpan rest = reader.Pop();
    EXPECT_TRUE(Views(rest, second));
    EXPECT_THAT(Bytes(rest), ::testing::ElementsAre(24, 25, 26, 27, 28, 29, 30, 31));
    EXPECT_EQ(reader.Available(), 0u);
    EXPECT_FALSE(reader.HasEnough());
}

TEST(ChunkedByteReaderTest, ChunkOfExactlyOneRecordIsReturnedWholeAndDropped) {
    ChunkedByteReader reader(6);
    Chunk chunk = MakeChunk(6);
    reader.Push(chunk);
    // This Pop empties the chunk. If the reader kept its reference, the use count below would be 3
    // and the chunk's memory would outlive its use.
    const SharedByteSpan record = reader.Pop();
    EXPECT_TRUE(Views(record, chunk));
    EXPECT_EQ(record.mSpan.size(), 6u);
    // The reader let go of the chunk; only the result and this test hold it.
    EXPECT_EQ(chunk.use_count(), 2);
}

TEST(ChunkedByteReaderTest, TooLittleDataIsRefusedWithoutLosingBytes) {
    ChunkedByteReader reader(8);
    EXPECT_EQ(PopError(reader), "Pop() called with not enough data remaining.");
    reader.Push(MakeChunk(3, 0));
    // 3 + 2 = 5 bytes are still short of 8. The refused Pop must leave both chunks queued, since
    // the record popped at the end joins 3, 2 and 3 bytes from three chunks.
    reader.Push(MakeChunk(2, 3));
    EXPECT_FALSE(reader.HasEnough());
    EXPECT_EQ(PopError(reader), "Pop() called with not enough data remaining.");
    EXPECT_EQ(reader.Available(), 5u);

    reader.Push(MakeChunk(3, 5));
    EXPECT_THAT(Bytes(reader.Pop()), ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
}

TEST(ChunkedByteReaderTest, TakeRefusesAnUnderrun) {
    // The 0 is the number of bytes already taken from this chunk. It must still be 0 after the
    // refusal, or the second Take could not return all 4 bytes.
    ChunkedByteReader::Entry entry{MakeChunk(4), 0};
    try {
        (void)ChunkedByteReader::Take(entry, 5);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "underrun");
    }
    EXPECT_EQ(entry.mConsumed, 0u);
    EXPECT_THAT(Bytes(ChunkedByteReader::Take(entry, 4)), ::testing::ElementsAre(0, 1, 2, 3));
}

// Cutting a stream into fixed-size records across arbitrary chunk borders
// (empty chunks and chunks smaller than a record included) gives back every
// whole record in order; only records that straddle a border are copies.
TEST(ChunkedByteReaderTest, CutsRecordsAcrossArbitraryChunkBorders) {
    struct Case {
        int32_t mRecordSize;
        std::size_t mMaxChunk;
    };
    // One-byte records can never straddle a border, while 18-byte records in chunks of at most 7
    // bytes always span three chunks or more. The other pairs mix both situations.
    const std::vector<Case> cases = {{1, 5}, {3, 7}, {8, 20}, {18, 40}, {18, 7}, {64, 1000}};
    std::mt19937 random(7);
    for (const Case& testCase : cases) {
        SCOPED_TRACE("record size " + std::to_string(testCase.mRecordSize) + ", chunks up to " +
                     std::to_string(testCase.mMaxChunk));
        std::uniform_int_distribution<std::size_t> chunkSize(0, testCase.mMaxChunk);
        ChunkedByteReader reader(testCase.mRecordSize);
        std::vector<uint8_t> sent;
        std::vector<uint8_t> received;
        std::vector<Chunk> chunks;
        for (int i = 0; i < 200; ++i) {
            // Each chunk starts at the low 8 bits of the number of bytes sent so far, so the
            // numbering runs on modulo 256 across chunk borders.
            const Chunk chunk = MakeChunk(chunkSize(random), static_cast<uint8_t>(sent.size()));
            const gsl::span<const uint8_t> bytes = chunk->GetSpan();
            sent.insert(sent.end(), bytes.begin(), bytes.end());
            chunks.push_back(chunk);
            reader.Push(chunk);
            // One Pop may return less than all whole records held, so the reader is drained before
            // the next push.
            while (reader.HasEnough()) {
                const SharedByteSpan result = reader.Pop();
                ASSERT_EQ(result.mSpan.size() % testCase.mRecordSize, 0u);
                ASSERT_FALSE(result.mSpan.empty());
                const bool isView = std::any_of(chunks.begin(), chunks.end(),
                                                [&](const Chunk& c) { return Views(result, c); });
                if (!isView) {
                    ASSERT_EQ(result.mSpan.size(), static_cast<std::size_t>(testCase.mRecordSize))
                        << "a copy holds exactly one straddling record";
                }
                received.insert(received.end(), result.mSpan.begin(), result.mSpan.end());
            }
        }
        // The incomplete tail stays in the reader: 100 bytes sent with records of 18 give 90
        // received and 10 still available.
        const std::size_t whole = sent.size() - sent.size() % testCase.mRecordSize;
        ASSERT_EQ(received.size(), whole);
        EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));
        EXPECT_EQ(reader.Available(), sent.size() - whole);
    }
}

} // namespace
} // namespace Varnel::Graph
