/*
 * Tests the digital handle from both ways of making one: encoding packed bits and wrapping entries
 * that are already encoded. They compare exact encoded bytes and lookup entries, read samples back
 * one by one, and check the errors for bad indexes and malformed bytes. Ownership, flags and
 * reading from two threads are covered as well. Small helpers pack levels into bits and copy bytes
 * to the heap with a matching deleter.
 */
#include "digital/digital.h"

#include "digital/rle.h"

#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <stdexcept>
#include <vector>

namespace Varnel::Digital {
namespace {

std::vector<uint8_t> Bytes(const Digital& digital)
{
    const auto span = digital.GetInternals()->GetRleData();
    return {span.begin(), span.end()};
}

// Packs levels into bytes, first sample in bit 7.
std::vector<uint8_t> Pack(const std::vector<bool>& levels)
{
    // The number of levels must be a multiple of 8, since a remainder would get no byte.
    std::vector<uint8_t> packed(levels.size() / 8, 0);
    for (size_t i = 0; i < levels.size(); ++i) {
        if (levels[i]) {
            packed[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        }
    }
    return packed;
}

ByteArray Copy(const std::vector<uint8_t>& bytes)
{
    // The array made from this owns the copy, so the vector passed in may be a temporary.
    auto* data = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), data);
    return Detail::MakeByteArrayInternals(data, bytes.size(),
                                          [](const uint8_t* p, uint64_t) { delete[] p; });
}

TEST(DigitalTest, PackedSamplesEncodeToRuns)
{
    struct Case {
        const char* mName;
        std::vector<uint8_t> mPacked;
        std::vector<uint8_t> mRuns;
        BitState mInitial;
    };
    // A one-byte run stores its length minus one, so eight runs of one are eight 0x00 and 64 equal
    // samples are 0x3F. In the last case 7 * 8 + 7 = 63 low samples give 0x3E, 1 + 8 + 1 = 10 high
    // ones give 0x09 and the 7 left give 0x06.
    const Case cases[] = {
        {"alternating byte", {0xAA}, std::vector<uint8_t>(8, 0x00), BitState::High},
        {"eight zero bytes", std::vector<uint8_t>(8, 0), {0x3F}, BitState::Low},
        {"half and half", {0xF0}, {0x03, 0x03}, BitState::High},
        {"run across the 8-byte group", {0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0x80},
         {0x3E, 0x09, 0x06}, BitState::Low},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const Digital digital(c.mPacked, 1, 1);
        EXPECT_EQ(Bytes(digital), c.mRuns);
        EXPECT_EQ(digital.GetStartBitState(), c.mInitial);
        EXPECT_EQ(digital.NumSamples(), static_cast<int64_t>(c.mPacked.size() * 8));
    }
}

TEST(DigitalTest, EmptySpanGivesAnEmptyHandle)
{
    const Digital digital(std::span<const uint8_t>(), 1, 1);
    EXPECT_FALSE(digital);
    EXPECT_EQ(digital.NumSamples(), 0);
    EXPECT_EQ(digital.SizeInBytes(), 0);
}

TEST(DigitalTest, EveryPackedSampleReadsBack)
{
    // The fixed seed makes each run of the test use the same levels.
    std::mt19937 random(7);
    std::vector<bool> levels;
    bool level = true;
    // The 64 * 200 samples fill 200 whole groups and the 24 extra ones leave 3 bytes for the
    // bitwise tail. Most runs are 1 to 4 samples long; now and then one of 60 to 9000 spans
    // several groups.
    while (levels.size() < 64 * 200 + 24) {
        const int length = std::uniform_int_distribution<int>(1, 300)(random) == 1
                               ? std::uniform_int_distribution<int>(60, 9000)(random)
                               : std::uniform_int_distribution<int>(1, 4)(random);
        for (int i = 0; i < length; ++i) {
            levels.push_back(level);
        }
        level = !level;
    }
    levels.resize(64 * 200 + 24);
    const Digital digital(Pack(levels), 1, 1);
    ASSERT_EQ(digital.NumSamples(), static_cast<int64_t>(levels.size()));
    // More than two lookup entries make sure that reads also start from the middle of the table.
    EXPECT_GT(digital.GetInternals()->GetLookupTable().size(), 2u);
    for (size_t i = 0; i < levels.size(); ++i) {
        ASSERT_EQ(digital.BitStateAt(static_cast<int64_t>(i)) == BitState::High, levels[i]) << i;
        const RleEntry run = digital.RleEntryAt(static_cast<int64_t>(i));
        ASSERT_TRUE(run.Contains(static_cast<int64_t>(i)));
        ASSERT_EQ(run.mBitState == BitState::High, levels[i]);
    }
}

TEST(DigitalTest, LookupTableStepsEvery128WrittenBytes)
{
    // Runs of one sample: each 8-byte group completes 64 runs, the last one
    // of a group staying pending until the next group. After group 3 the
    // output has reached 128 bytes (191 written).
    const Digital digital(std::vector<uint8_t>(64, 0xAA), 1, 1);
    const auto& table = digital.GetInternals()->GetLookupTable();
    ASSERT_GE(table.size(), 3u);
    EXPECT_EQ(table[1].mByteIndex, 191u);
    EXPECT_EQ(table[1].mSampleNumber, 191);
    // 0xAA starts high and alternates, so the odd sample 191 is low.
    EXPECT_EQ(table[1].mBitState, BitState::Low);
    // The next threshold is 191 + 128 = 319, which five groups reach exactly with 5 * 64 - 1
    // written runs.
    EXPECT_EQ(table[2].mByteIndex, 319u);
    EXPECT_EQ(digital.SizeInBytes(), 512 + 24 * static_cast<int64_t>(table.size()) + 88);
}

TEST(DigitalTest, IndexOutOfRangeThrows)
{
    // One byte holds samples 0 to 7, so 8 is the first index past the end.
    const Digital digital(std::vector<uint8_t>{0x0F}, 1, 1);
    EXPECT_EQ(digital.BitStateAt(7), BitState::High);
    try {
        (void)digital.SampleAt(8);
        FAIL() << "expected VarnelException";
    } catch (const VarnelException& error) {
        EXPECT_EQ(error.message(), "Sample index out of range");
    }
    // A negative index passes the upper range check and fails in the table search instead, hence
    // the other exception type.
    try {
        (void)digital.RleEntryAt(-1);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot find sample -1");
    }
}

TEST(DigitalTest, WrappedEntriesAreIndexedWhenMade)
{
    // 150 one-byte runs: the table gets its second entry at byte 100.
    std::vector<uint8_t> runs(150, 0x01);
    const Digital digital = MakeDigitalInternals(Copy(runs), BitState::Low, 3, 1);
    EXPECT_EQ(digital.NumSamples(), 300);
    const auto& table = digital.GetInternals()->GetLookupTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].mByteIndex, 100u);
    EXPECT_EQ(table[1].mSampleNumber, 200);
    EXPECT_EQ(table[1].mBitState, BitState::Low);
    EXPECT_EQ(digital.BitStateAt(201), BitState::Low);
    EXPECT_EQ(digital.BitStateAt(203), BitState::High);
    EXPECT_EQ(digital.GetInternals()->GetRateNumerator(), 3);
}

TEST(DigitalTest, MalformedBytesAreRefused)
{
    // 0x7F has the continuation bit 0x40 set, but no byte follows it. The entry before it is
    // complete, so the error names byte 1.
    const auto made = TryMakeDigitalInternals(Copy({0x00, 0x7F}), BitState::High, 1, 1);
    ASSERT_FALSE(made.HasValue());
    EXPECT_EQ(made.Error(), "run entry at byte 1 is cut off by the end of the data");
    try {
        (void)MakeDigitalInternals(Copy({0x40}), BitState::High, 1, 1);
        FAIL() << "expected SerializationError";
    } catch (const SerializationError& error) {
        EXPECT_EQ(error.message(),
                  "Invalid run-length data: run entry at byte 0 is cut off by the end of the data");
    }
    // The bytes are well formed here, so only the level can cause the refusal.
    const auto badLevel = TryMakeDigitalInternals(Copy({0x00}), static_cast<BitState>(2), 1, 1);
    ASSERT_FALSE(badLevel.HasValue());
    EXPECT_EQ(badLevel.Error(), "initial level 2 is neither low nor high");
}

TEST(DigitalTest, ByteArrayDeleterRunsOnceWithTheLastOwner)
{
    int calls = 0;
    // Static storage needs no freeing, so the deleter can simply count its calls.
    static const uint8_t kBytes[] = {0x00, 0x01};
    {
        const Digital digital = MakeDigitalInternals(
            Detail::MakeByteArrayInternals(kBytes, 2, [&](const uint8_t* p, uint64_t size) {
                EXPECT_EQ(p, kBytes);
                EXPECT_EQ(size, 2u);
                ++calls;
            }),
            BitState::High, 1, 1);
        const Digital copy = digital;
        // The two handles and the cursor all share ownership of the body. Sample 2 is the second
        // sample of the run 0x01, after the single sample of 0x00.
        SampleReference reference = copy.SampleAt(2);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
}

TEST(DigitalTest, FlagsAreCarried)
{
    const Digital digital(std::vector<uint8_t>{0x01}, 1, 1);
    EXPECT_EQ(digital.GetFlags(), 0);
    // Setting works through a const handle because the flags live in the shared body.
    digital.SetFlags(2);
    EXPECT_EQ(digital.GetFlags(), 2);
}

// The body is complete when made: readers on several threads share it
// without any lazy step (checked under ThreadSanitizer).
TEST(DigitalTest, SharedBodyIsReadConcurrently)
{
    // Values from 0 to 63 have neither of the top two bits set, so each byte is a complete run of
    // 1 to 64 samples.
    std::vector<uint8_t> runs(5000);
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i] = static_cast<uint8_t>(i % 64);
    }
    const Digital digital = MakeDigitalInternals(Copy(runs), BitState::Low, 1, 1);
    // Capturing by value gives each reader its own handle to the one body.
    auto reader = [digital] {
        int64_t highs = 0;
        // A step of 97 exceeds the longest run of 64, so each read lands in a different run from
        // the one before.
        for (int64_t sample = 0; sample < digital.NumSamples(); sample += 97) {
            highs += digital.BitStateAt(sample) == BitState::High ? 1 : 0;
        }
        return highs;
    };
    auto first = std::async(std::launch::async, reader);
    auto second = std::async(std::launch::async, reader);
    EXPECT_EQ(first.get(), second.get());
}

} // namespace
} // namespace Varnel::Digital
