#include "digital_data/digital_data_collection2.h"

#include "digital_data_testing/digital_test_support.h"

#include "digital/rle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

using Digital::BitState;
using Testing::Edge;
using Testing::Edges;
using Testing::Levels;
using Testing::MakeDigitalData;
using Testing::MakeRawDigitalData;

constexpr BitState L = BitState::Low;
constexpr BitState H = BitState::High;

// Small slabs make every chunk's memory visible.
constexpr uint64_t kSlabSize = 4096;

class DigitalDataCollection2Test : public ::testing::Test {
protected:
    void Push(const std::vector<int64_t>& runs, BitState initial, uint8_t flags = 0)
    {
        mCollection->GetWriter().PushBack(MakeDigitalData(runs, initial, flags));
    }

    std::shared_ptr<DigitalDataCollection2> mCollection = Testing::MakeCollection(kSlabSize);
};

TEST_F(DigitalDataCollection2Test, RunContinuesAcrossPushes)
{
    Push({3, 2}, L);  // low 3, high 2 (open)
    Push({4, 1}, H);  // high 4 continues the open run, then low 1
    EXPECT_EQ(Edges(mCollection->GetReader()),
              std::vector<Edge>({{0, L, 3}, {3, H, 6}, {9, L, 1}}));
}

TEST_F(DigitalDataCollection2Test, PushAtTheOpenLevelOnlyLengthensTheOpenRun)
{
    int dataAdded = 0;
    auto handle = mCollection->RegisterDataAddedCallback([&] { ++dataAdded; });
    Push({3, 2}, L);
    const uint64_t memory = mCollection->GetMemoryUsageBytes();
    Push({5}, H);
    EXPECT_EQ(dataAdded, 2);
    EXPECT_EQ(mCollection->GetMemoryUsageBytes(), memory);
    const auto reader = mCollection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 10}));
    EXPECT_EQ(Edges(reader), std::vector<Edge>({{0, L, 3}, {3, H, 7}}));
}

TEST_F(DigitalDataCollection2Test, GapChunkIsFiledAtOnceAndCountedAfterIt)
{
    Push({2, 2}, L);
    Push({4}, L, 2);  // gap of kind 2 at the same level as the previous run start
    Push({3}, H, 1);  // gap of kind 1
    Push({5}, L);
    const auto reader = mCollection->GetReader();
    std::vector<std::tuple<int64_t, bool, int64_t, int64_t>> seen;
    auto it = reader.EdgeBegin();
    do {
        seen.emplace_back(it.GetSampleNumber(), it.IsGap(), it.GetKind1GapCount(),
                          it.GetKind2GapCount());
    } while (it.Next());
    EXPECT_EQ(seen, (std::vector<std::tuple<int64_t, bool, int64_t, int64_t>>{
                        {0, false, 0, 0},
                        {2, false, 0, 0},
                        {4, true, 0, 0},
                        {8, true, 0, 1},
                        {11, false, 1, 1},  // the pending copy: no gap
                    }));
    EXPECT_EQ(reader.FindEdge(12).GetGapCount(), 2);
}

TEST_F(DigitalDataCollection2Test, NextSampleNumberMovesTheFirstChunk)
{
    auto collection = Testing::MakeCollection(kSlabSize);
    {
        auto writer = collection->GetWriter();
        writer.SetNextSampleNumber(1000);
        writer.PushBack(MakeDigitalData({4, 4}, H));
    }
    const auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{1000, 1008}));
    EXPECT_EQ(reader.FindEdge(1005).GetSampleNumber(), 1004);
}

TEST_F(DigitalDataCollection2Test, DoneKeepsTheOpenRunAndNotifiesOnce)
{
    int done = 0;
    auto handle = mCollection->RegisterDoneCallback([&] { ++done; });
    {
        auto writer = mCollection->GetWriter();
        writer.PushBack(MakeDigitalData({3, 2}, L));
        writer.SetDone();
        EXPECT_EQ(done, 0);
        // Writing is no longer allowed: ignored.
        writer.PushBack(MakeDigitalData({7}, L));
    }
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(mCollection->IsDone());
    EXPECT_EQ(Edges(mCollection->GetReader()), std::vector<Edge>({{0, L, 3}, {3, H, 2}}));
}

TEST_F(DigitalDataCollection2Test, PushWhileWritingIsNotAllowedChangesNothing)
{
    Push({3}, L);
    int dataAdded = 0;
    auto handle = mCollection->RegisterDataAddedCallback([&] { ++dataAdded; });
    {
        auto writer = mCollection->GetWriter();
        writer.SetWriteAllowed(false);
        writer.PushBack(MakeDigitalData({3, 3}, H));
        writer.PushBack(MakeRawDigitalData({5}, H, 3, Testing::TestConfiguration()));
    }
    EXPECT_EQ(dataAdded, 0);
    EXPECT_EQ(mCollection->GetReader().GetSampleInterval(), (SampleInterval{0, 3}));
}

TEST_F(DigitalDataCollection2Test, NotifiesEveryListener)
{
    auto collection = std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    std::vector<std::string> events;
    auto configuration = collection->RegisterSamplingConfigurationCallback([&] { events.push_back("configuration"); });
    auto added = collection->RegisterDataAddedCallback([&] { events.push_back("added"); });
    auto released = collection->RegisterBeginReleasedCallback([&] { events.push_back("released"); });
    auto done = collection->RegisterDoneCallback([&] { events.push_back("done"); });
    auto memory = collection->RegisterMemoryUsageCallback([&](uint64_t) { events.push_back("memory"); });

    EXPECT_FALSE(collection->IsReady());
    {
        auto writer = collection->GetWriter();
        writer.SetSamplingConfiguration(Testing::TestConfiguration());
        writer.PushBack(MakeDigitalData({3}, L));
        writer.SetDone();
    }
    EXPECT_TRUE(collection->IsReady());
    EXPECT_EQ(events, (std::vector<std::string>{"configuration", "memory", "added", "done"}));
    events.clear();
    collection->ReleaseBeforeThisSampleNumber(1);
    EXPECT_EQ(events, std::vector<std::string>{"released"});
}

// A default-constructed configuration once held no allocator and the first
// push ended in an assertion.
TEST(DigitalDataCollection2ConfigurationTest, DefaultConfigurationHasItsOwnAllocator)
{
    const DigitalDataCollection2::Configuration first{};
    const DigitalDataCollection2::Configuration second{};
    ASSERT_NE(first.mAllocator, nullptr);
    EXPECT_NE(first.mAllocator, second.mAllocator);

    DigitalDataCollection2 collection(first);
    {
        auto writer = collection.GetWriter();
        writer.SetSamplingConfiguration(Testing::TestConfiguration());
        writer.PushBack(MakeDigitalData({3, 2}, L));
    }
    EXPECT_EQ(collection.GetReader().GetSampleInterval(), (SampleInterval{0, 5}));
    EXPECT_GT(collection.GetMemoryUsageBytes(), 0u);
}

TEST_F(DigitalDataCollection2Test, MemoryUseCountsArenasAndRings)
{
    std::vector<uint64_t> reported;
    auto handle = mCollection->RegisterMemoryUsageCallback([&](uint64_t bytes) { reported.push_back(bytes); });
    // Each push files the previous chunk: one 4 KiB slab holds ~40 chunks'
    // bytes; the ring pages are 2 MiB each for keys and values. Only what is
    // written counts: the run bytes (one a run), metadata and records, not
    // the committed pages or the slabs' free room.
    std::vector<int64_t> runs(100, 1);
    for (int i = 0; i < 60; ++i) {
        Push(runs, i % 2 == 0 ? L : H);
    }
    const uint64_t used = mCollection->GetMemoryUsageBytes();
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), used);
    EXPECT_GT(used, 59u * 100u);
    EXPECT_LT(used, 4 * kSlabSize);

    // Dropping everything but the open run gives most slabs back.
    mCollection->ReleaseBeforeThisSampleNumber(60 * 100 - 1);
    EXPECT_LT(mCollection->GetMemoryUsageBytes(), used);
    EXPECT_EQ(reported.back(), mCollection->GetMemoryUsageBytes());
}

TEST_F(DigitalDataCollection2Test, FrontTrimInsideThePendingChunkReleasesEveryFiledChunk)
{
    for (int i = 0; i < 50; ++i) {
        Push(std::vector<int64_t>(41, 2), i % 2 == 0 ? L : H);  // 82 samples per push
    }
    const uint64_t before = mCollection->GetMemoryUsageBytes();
    const int64_t end = 50 * 82;
    mCollection->ReleaseBeforeThisSampleNumber(end - 10);  // inside the pending chunk
    const auto reader = mCollection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{end - 10, end}));
    EXPECT_EQ(reader.EdgeBegin().GetSampleNumber(), end - 10);
    EXPECT_LT(mCollection->GetMemoryUsageBytes(), before);
    // The pending chunk's memory stays usable: push more and read it all.
    Push({3}, L);
    EXPECT_EQ(mCollection->GetReader().GetSampleInterval(), (SampleInterval{end - 10, end + 3}));
}

TEST_F(DigitalDataCollection2Test, EarlierFrontTrimChangesNothingButStillNotifies)
{
    Push({10, 10, 10}, L);
    Push({10}, L);
    int released = 0;
    auto handle = mCollection->RegisterBeginReleasedCallback([&] { ++released; });
    mCollection->ReleaseBeforeThisSampleNumber(15);
    mCollection->ReleaseBeforeThisSampleNumber(5);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(mCollection->GetReader().GetSampleInterval(), (SampleInterval{15, 40}));
}

TEST_F(DigitalDataCollection2Test, BackTrimFlushesTheOpenRunAndStopsWriting)
{
    Push({10, 10}, L);
    Push({5, 5}, L);  // chunk boundary at 20
    mCollection->ReleaseAtAndAfterThisSampleNumber(25);
    const auto reader = mCollection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 25}));
    EXPECT_EQ(Edges(reader), std::vector<Edge>({{0, L, 10}, {10, H, 10}, {20, L, 5}}));

    // A later back trim at or after the first changes nothing.
    mCollection->ReleaseAtAndAfterThisSampleNumber(28);
    EXPECT_EQ(mCollection->GetReader().GetSampleInterval(), (SampleInterval{0, 25}));

    try {
        Push({3}, H);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "cannot write to a collection once deletion has occurred from the end");
    }
}

// The chunks a trim released leave memory once no reader holds them, but
// stop counting at once: a buffer held to the count keeps what it can
// however long another thread's reader stays.
TEST_F(DigitalDataCollection2Test, ATrimCountsWhatItKeepsAtOnceWhileAReaderHoldsTheRest)
{
    struct Case {
        const char* mName;
        bool mFront;
        SampleInterval mKept;
        uint64_t mReleasedChunks;
    };
    // A chunk's blocks hold a few spare bytes beside its runs and metadata,
    // which only its memory's release shows.
    constexpr uint64_t kSpareBytesAChunk = 32;
    for (const Case& c : {Case{"front", true, {16000, 20000}, 8}, Case{"back", false, {0, 100}, 9}}) {
        SCOPED_TRACE(c.mName);
        mCollection = Testing::MakeCollection(kSlabSize);
        // Two chunks of run bytes per slab.
        for (int i = 0; i < 10; ++i) {
            Push(std::vector<int64_t>(2000, 1), i % 2 == 0 ? L : H);
        }
        std::optional<DigitalDataCollection2::Reader> older(mCollection->GetReader());
        const uint64_t before = mCollection->GetMemoryUsageBytes();
        if (c.mFront) {
            mCollection->ReleaseBeforeThisSampleNumber(c.mKept.mBegin);
        } else {
            mCollection->ReleaseAtAndAfterThisSampleNumber(c.mKept.mEnd);
        }
        const uint64_t counted = mCollection->GetMemoryUsageBytes();
        EXPECT_LT(counted, before / 3);
        EXPECT_EQ(older->GetSampleInterval(), (SampleInterval{0, 10 * 2000}));
        older.reset();
        EXPECT_LE(mCollection->GetMemoryUsageBytes(), counted);
        EXPECT_GE(mCollection->GetMemoryUsageBytes() + c.mReleasedChunks * kSpareBytesAChunk, counted);
        EXPECT_EQ(mCollection->GetReader().GetSampleInterval(), c.mKept);
    }
}

// A listener that pushes from another thread as soon as it hears of new
// data must not slip a new open run in between the back trim's flush and its
// trim: the trim finishes first and the late push is refused.
TEST_F(DigitalDataCollection2Test, BackTrimIsNotRacedByAProducer)
{
    Push({10, 10}, L);
    std::optional<std::future<std::string>> producer;
    auto handle = mCollection->RegisterDataAddedCallback([&] {
        if (producer.has_value()) {
            return;
        }
        producer = std::async(std::launch::async, [this]() -> std::string {
            try {
                Push({5}, H);
                return "accepted";
            } catch (const std::runtime_error& error) {
                return error.what();
            }
        });
        producer->wait();
    });
    mCollection->ReleaseAtAndAfterThisSampleNumber(15);
    ASSERT_TRUE(producer.has_value());
    EXPECT_EQ(producer->get(), "cannot write to a collection once deletion has occurred from the end");
    const auto reader = mCollection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 15}));
    EXPECT_EQ(Edges(reader), std::vector<Edge>({{0, L, 10}, {10, H, 10}}));
}

TEST_F(DigitalDataCollection2Test, RawChunkAdoptsTheConfiguration)
{
    auto collection = std::make_shared<DigitalDataCollection2>(
        DigitalDataCollection2::Configuration{std::make_shared<Slab::Manager>(kSlabSize)});
    int configured = 0;
    auto handle = collection->RegisterSamplingConfigurationCallback([&] { ++configured; });
    const SamplingConfiguration configuration{500.0, GraphTime(7, 0.5)};
    collection->GetWriter().PushBack(MakeRawDigitalData({3, 4}, H, 0, configuration));
    collection->GetWriter().PushBack(MakeRawDigitalData({2}, H, 7, configuration));
    EXPECT_TRUE(collection->IsReady());
    EXPECT_EQ(configured, 1);
    const auto reader = collection->GetReader();
    // A raw chunk boundary may keep the level.
    EXPECT_EQ(Edges(reader), std::vector<Edge>({{0, H, 3}, {3, L, 4}, {7, H, 2}}));
    EXPECT_EQ(reader.GetGraphInterval().mBegin, configuration.mSampleZeroTime);
}

TEST_F(DigitalDataCollection2Test, MalformedRawChunksAreRefused)
{
    const SamplingConfiguration configuration = Testing::TestConfiguration();
    struct Case {
        const char* mName;
        RawDigitalData mData;
        std::string mError;
    };
    std::vector<Case> cases;
    {
        RawDigitalData truncated = MakeRawDigitalData({100}, L, 0, configuration);
        truncated.mRleByteCount = 1;  // cuts the two-byte entry
        truncated.mSampleInterval = {0, 1};
        cases.push_back({"cut-off entry", truncated,
                         "Raw digital chunk is malformed: run entry at byte 0 is cut off by the end of the data"});
    }
    {
        RawDigitalData packed = MakeRawDigitalData({1}, L, 0, configuration);
        packed.mRleByteOffset = 0;  // the filler byte 0xEE reads as a packed entry
        packed.mRleByteCount = 1;
        packed.mSampleInterval = {0, 7};
        cases.push_back({"packed entry", packed, "Raw digital chunk holds packed entries"});
    }
    {
        RawDigitalData mismatch = MakeRawDigitalData({3, 4}, L, 0, configuration);
        mismatch.mSampleInterval = {0, 8};
        cases.push_back({"wrong sample count", mismatch,
                         "Raw digital chunk entries cover 7 samples, its interval 8"});
    }
    cases.push_back({"not following the previous chunk", MakeRawDigitalData({3}, L, 12, configuration),
                     "Raw digital chunk starts at sample 12, the previous chunk ends at 10"});
    {
        RawDigitalData outside = MakeRawDigitalData({3}, L, 10, configuration);
        outside.mRleByteCount = 9;
        cases.push_back({"outside its bytes", outside, "Raw digital chunk entries lie outside its bytes"});
    }

    mCollection->GetWriter().PushBack(MakeRawDigitalData({10}, H, 0, configuration));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        try {
            mCollection->GetWriter().PushBack(c.mData);
            FAIL() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.mError);
        }
    }
    EXPECT_EQ(Edges(mCollection->GetReader()), std::vector<Edge>({{0, H, 10}}));
}

// Raw chunks carry no metadata block; trims whose boundary is a raw chunk
// must free the metadata arena without touching a missing block.
class RawChunkTrimTest : public DigitalDataCollection2Test {
protected:
    void PushRaw(BitState level)
    {
        mCollection->GetWriter().PushBack(MakeRawDigitalData(std::vector<int64_t>(kChunk, 1), level,
                                                             mNext, Testing::TestConfiguration()));
        mNext += kChunk;
    }
    void PushRecord(BitState level)
    {
        auto writer = mCollection->GetWriter();
        writer.PushBack(MakeDigitalData(std::vector<int64_t>(kChunk, 1), level));
        writer.FlushPendingData();
        mNext += kChunk;
    }

    // Two chunks of run bytes per slab.
    static constexpr int64_t kChunk = 2000;
    int64_t mNext = 0;
};

TEST_F(RawChunkTrimTest, OnlyRawChunks)
{
    for (int i = 0; i < 6; ++i) {
        PushRaw(i % 2 == 0 ? L : H);
    }
    const uint64_t before = mCollection->GetMemoryUsageBytes();

    mCollection->ReleaseBeforeThisSampleNumber(5001);  // inside raw chunk 2
    EXPECT_LT(mCollection->GetMemoryUsageBytes(), before);
    const std::vector<int> trimmed = Levels(mCollection->GetReader());
    ASSERT_EQ(trimmed.size(), 6999u);
    EXPECT_EQ(trimmed[0], 1);  // every chunk starts low: odd samples are high

    mCollection->ReleaseAtAndAfterThisSampleNumber(8000);  // at raw chunk 4
    const auto both = mCollection->GetReader();
    EXPECT_EQ(both.GetSampleInterval(), (SampleInterval{5001, 8000}));
    EXPECT_EQ(Levels(both).size(), 2999u);
}

TEST_F(RawChunkTrimTest, RawChunksBetweenRecords)
{
    // Levels: every chunk starts low; sample n is high when n is odd.
    PushRecord(L);
    PushRecord(L);
    PushRaw(L);
    PushRaw(L);
    PushRecord(L);
    PushRaw(L);
    PushRecord(L);
    const uint64_t before = mCollection->GetMemoryUsageBytes();

    mCollection->ReleaseBeforeThisSampleNumber(3 * kChunk + 1);  // inside the second raw chunk
    mCollection->ReleaseAtAndAfterThisSampleNumber(5 * kChunk);  // at the third raw chunk
    EXPECT_LT(mCollection->GetMemoryUsageBytes(), before);
    const auto reader = mCollection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{3 * kChunk + 1, 5 * kChunk}));
    const std::vector<int> levels = Levels(reader);
    ASSERT_EQ(levels.size(), static_cast<size_t>(2 * kChunk - 1));
    for (size_t i = 0; i < levels.size(); ++i) {
        ASSERT_EQ(levels[i], static_cast<int>((3 * kChunk + 1 + i) % 2)) << i;
    }
}

// A record whose body holds packed entries is stored as runs.
TEST_F(DigitalDataCollection2Test, PackedEntriesAreStoredAsRuns)
{
    // Run of 3 (low), packed 0xC1 (high, low x5, high), run of 2 (low).
    static const uint8_t kEntries[] = {0x02, 0xC1, 0x01};
    const DigitalData record(Digital::MakeDigitalInternals(
        Digital::Detail::MakeByteArrayInternals(kEntries, sizeof(kEntries), {}), L, 1, 1));
    ASSERT_TRUE(record.GetDigital().GetInternals()->HasPackedEntries());
    Push({2}, H);
    mCollection->GetWriter().PushBack(record);
    EXPECT_EQ(Levels(mCollection->GetReader()),
              std::vector<int>({1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(Edges(mCollection->GetReader()),
              std::vector<Edge>({{0, H, 2}, {2, L, 3}, {5, H, 1}, {6, L, 5}, {11, H, 1}, {12, L, 2}}));
}

// A record whose entries outgrow a slab (4 KiB here) is filed as several
// chunks cut at run boundaries: every run reads back whole, with its level,
// whether the record starts a chunk or continues the open run, and the open
// run after it still takes the next record.
TEST_F(DigitalDataCollection2Test, RecordLargerThanASlabIsStoredWhole)
{
    // One- and two-byte entries: about 5.5 KB, cut points at odd bytes.
    std::vector<int64_t> runs;
    for (int64_t i = 0; i < 3001; ++i) {
        runs.push_back(1 + i * 7919 % 300);
    }
    ASSERT_GT(Testing::EncodeRuns(runs).size(), kSlabSize);
    struct Case {
        const char* mName;
        std::vector<int64_t> mBefore;  // runs pushed first, from low
        BitState mInitial;             // of the long record
    };
    const std::vector<Case> cases = {
        {"starts a chunk", {}, H},
        {"after an open run of the other level", {4, 6}, L},
        {"continues the open run", {4, 6}, H},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        mCollection = Testing::MakeCollection(kSlabSize);
        std::vector<Edge> expected;
        int64_t sample = 0;
        BitState level = L;
        const auto expect = [&](const std::vector<int64_t>& lengths, BitState initial) {
            BitState next = initial;
            for (const int64_t length : lengths) {
                if (!expected.empty() && next == level) {
                    expected.back().mLength += length;  // lengthens the open run
                } else {
                    expected.push_back({sample, next, length});
                }
                level = next;
                sample += length;
                next = Digital::Opposite(next);
            }
        };
        if (!c.mBefore.empty()) {
            Push(c.mBefore, L);
            expect(c.mBefore, L);
        }
        Push(runs, c.mInitial);
        expect(runs, c.mInitial);
        const BitState after = Digital::Opposite(level);
        Push({5, 3}, after);
        expect({5, 3}, after);

        EXPECT_GT(mCollection->GetMemoryUsageBytes(), kSlabSize);
        const auto reader = mCollection->GetReader();
        EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, sample}));
        EXPECT_EQ(Edges(reader), expected);
        for (const Edge& edge : {expected[1], expected[expected.size() / 2], expected[expected.size() - 2]}) {
            const auto found = reader.FindEdge(edge.mSample + edge.mLength - 1);
            EXPECT_EQ(found.GetSampleNumber(), edge.mSample);
            EXPECT_EQ(found.Bit(), edge.mLevel);
            EXPECT_EQ(found.GetRunLength(), edge.mLength);
        }
    }
}

// A capture's buffer trims a channel as it records: whenever the memory it
// counts passes the limit, the oldest samples go, as many as its bytes spread
// evenly over its samples say, so that 90% of the limit stays. At a steady
// rate every trim keeps the same span, and the bytes counted after a trim
// are those of the records it still holds, also while they share a slab
// with the records trimmed (a slow channel's slab holds its whole span).
TEST(DigitalDataCollection2RollingTrimTest, SteadyRateKeepsASteadySpanAndCountsWhatItHolds)
{
    // A record of 1000 samples: 200 runs of 5.
    constexpr int64_t kRecordSamples = 1000;
    const std::vector<int64_t> record(200, 5);
    constexpr uint64_t kLimit = 256 * 1024;
    constexpr auto kBudget = static_cast<uint64_t>(kLimit * 0.9);
    struct Case {
        const char* mName;
        uint64_t mSlabSize;
    };
    for (const Case& c : {Case{"a slab holds the whole span", 4194304}, Case{"the span crosses slabs", 65536}}) {
        SCOPED_TRACE(c.mName);
        auto collection = Testing::MakeCollection(c.mSlabSize);
        int64_t pushed = 0;
        const auto push = [&](int count) {
            for (int i = 0; i < count; ++i, ++pushed) {
                // Every record starts with low and ends with high: each is one chunk.
                collection->GetWriter().PushBack(MakeDigitalData(record, L));
            }
        };
        // What a record costs untrimmed: its runs, metadata and header.
        push(10);
        const uint64_t tenRecords = collection->GetMemoryUsageBytes();
        push(100);
        const double recordBytes = static_cast<double>(collection->GetMemoryUsageBytes() - tenRecords) / 100.0;
        ASSERT_GT(recordBytes, static_cast<double>(record.size()));

        // Some 13 times the span the buffer holds.
        std::vector<int64_t> spans;
        while (pushed < 8000) {
            push(20);
            const uint64_t counted = collection->GetMemoryUsageBytes();
            if (counted <= kLimit) {
                continue;
            }
            const SampleInterval held = collection->GetReader().GetSampleInterval();
            const double length = static_cast<double>(held.mEnd - held.mBegin);
            const auto cut = held.mEnd - static_cast<int64_t>(length * static_cast<double>(kBudget) /
                                                              static_cast<double>(counted));
            collection->ReleaseBeforeThisSampleNumber(cut);

            const SampleInterval kept = collection->GetReader().GetSampleInterval();
            ASSERT_EQ(kept.mBegin, cut);
            spans.push_back(kept.mEnd - kept.mBegin);
            // The records it holds: every one the cut left samples of.
            const int64_t records = pushed - cut / kRecordSamples;
            const auto after = static_cast<double>(collection->GetMemoryUsageBytes());
            EXPECT_NEAR(after, static_cast<double>(records) * recordBytes, recordBytes) << spans.size();
        }
        // The span of a trim is the budget's records, give or take the record
        // the cut lies in, and it stays so however often it is trimmed.
        const double expected = static_cast<double>(kBudget) / recordBytes * kRecordSamples;
        for (size_t trim = 0; trim < spans.size(); ++trim) {
            EXPECT_NEAR(static_cast<double>(spans[trim]), expected, 2.0 * kRecordSamples) << trim;
        }
        EXPECT_GT(spans.size(), 50u);
    }
}

// The bytes of this process in memory (resident), from the system.
uint64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// A capture's channel as the buffer trims it: records of a tenth of a second
// of the MSO's scope digital channels (some 350 KB of entries), a default
// collection (4 MiB slabs, as in a capture), each push followed by a trim
// that keeps the last 1 MiB counted. Once, a trim only stopped counting what
// it freed inside a slab: the pages stayed in memory until the slab's last
// chunk went, some 8 MiB a channel; and a record was one chunk, kept or
// dropped whole, so a trim kept between 0 and 350 KB less than its budget.
TEST(DigitalDataCollection2RollingTrimTest, SteadyTrimsKeepTheirSpanAndGiveTheirMemoryBack)
{
    constexpr uint64_t kKeep = 1 << 20;
    // 350,000 runs of 1 to 3 samples: one byte each.
    std::vector<int64_t> runs;
    for (int64_t i = 0; i < 350'000; ++i) {
        runs.push_back(1 + i % 3);
    }
    const DigitalData record = MakeDigitalData(runs, L);
    const int64_t recordSamples = record.GetSampleCount();
    auto collection = std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    collection->GetWriter().SetSamplingConfiguration(Testing::TestConfiguration());

    // What a sample costs: its run entry, metadata and the chunk headers.
    collection->GetWriter().PushBack(record);
    const double bytesPerSample =
        static_cast<double>(collection->GetMemoryUsageBytes()) / static_cast<double>(recordSamples);
    uint64_t residentBefore = 0;
    uint64_t mostAbove = 0;
    std::vector<int64_t> spans;
    for (int push = 0; push < 120; ++push) {
        collection->GetWriter().PushBack(record);
        const uint64_t counted = collection->GetMemoryUsageBytes();
        const SampleInterval held = collection->GetReader().GetSampleInterval();
        if (counted > kKeep) {
            const double length = static_cast<double>(held.mEnd - held.mBegin);
            collection->ReleaseBeforeThisSampleNumber(
                held.mEnd - static_cast<int64_t>(length * kKeep / static_cast<double>(counted)));
            const SampleInterval kept = collection->GetReader().GetSampleInterval();
            spans.push_back(kept.mEnd - kept.mBegin);
            // What it counts is what it keeps, to a chunk.
            EXPECT_LE(collection->GetMemoryUsageBytes(), kKeep + 2 * DigitalDataCollection2::kMaxChunkBytes);
        }
        if (push == 10) {
            residentBefore = ResidentBytes();
        } else if (push > 10) {
            const uint64_t resident = ResidentBytes();
            mostAbove = std::max(mostAbove, resident > residentBefore ? resident - residentBefore : 0);
        }
    }
    // Every trim keeps 1 MiB counted, a chunk more or less.
    ASSERT_GT(spans.size(), 100u);
    const double expected = kKeep / bytesPerSample;
    const double chunk = 2.0 * DigitalDataCollection2::kMaxChunkBytes / bytesPerSample;
    for (size_t trim = 0; trim < spans.size(); ++trim) {
        EXPECT_NEAR(static_cast<double>(spans[trim]), expected, chunk) << trim;
    }
    // 42 MB went through it: what stays in memory is what it keeps, and
    // does not grow once the trims began (a trim that kept the pages it
    // freed grew by some 12 MB). The address sanitizer's held-back frees
    // add a little; the thread sanitizer keeps a shadow of every page ever
    // touched, so its figure says nothing of the collection.
#if defined(__SANITIZE_THREAD__)
    (void)mostAbove;
#elif defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(mostAbove, uint64_t{4} << 20);
#else
    EXPECT_LT(mostAbove, uint64_t{1} << 20);
#endif
}

// A slow channel of many beside it (a Pro 16's sixteen channels at 1 MHz
// into 1 MB): short records, and trims that keep 90% of a small share of the
// buffer, so that each frees a few KB of the chunks' entries, headers,
// metadata and ring entries, about a system page or less of each. Once, a
// trim gave back only the pages that the bytes it freed covered whole,
// never the page the previous trim had cut into: a default collection's
// slabs and rings kept nearly every page the channel had filled, and the
// server's memory grew by 0.05 MB/s for as long as such a capture ran.
TEST(DigitalDataCollection2RollingTrimTest, SmallTrimsGiveBackEveryPageTheyLeaveBehind)
{
    constexpr uint64_t kLimit = 64 * 1024;
    constexpr auto kBudget = static_cast<uint64_t>(kLimit * 0.9);
    // 40 runs of 3 to 9 samples: one byte each.
    std::vector<int64_t> runs;
    for (int64_t i = 0; i < 40; ++i) {
        runs.push_back(3 + i % 7);
    }
    const DigitalData record = MakeDigitalData(runs, L);
    auto collection = std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    collection->GetWriter().SetSamplingConfiguration(Testing::TestConfiguration());

    uint64_t residentBefore = 0;
    uint64_t mostAbove = 0;
    int trims = 0;
    for (int push = 0; push < 40'000; ++push) {
        collection->GetWriter().PushBack(record);
        const uint64_t counted = collection->GetMemoryUsageBytes();
        if (counted > kLimit) {
            const SampleInterval held = collection->GetReader().GetSampleInterval();
            const double length = static_cast<double>(held.mEnd - held.mBegin);
            collection->ReleaseBeforeThisSampleNumber(
                held.mEnd - static_cast<int64_t>(length * kBudget / static_cast<double>(counted)));
            ASSERT_LE(collection->GetMemoryUsageBytes(), kLimit);
            if (++trims == 20) {
                residentBefore = ResidentBytes();
            }
        }
        if (trims > 20 && push % 100 == 0) {
            const uint64_t resident = ResidentBytes();
            mostAbove = std::max(mostAbove, resident > residentBefore ? resident - residentBefore : 0);
        }
    }
    // Some 1000 trims and 6 MB of chunks went through it: what it holds in
    // memory stays what it keeps (a trim that left its pages behind grew by
    // 6.8 MB here, the trimmed data's pages). The sanitizers' figures say
    // nothing of the collection: the address sanitizer holds back the
    // blocks that 40,000 pushes freed (some 5 MB), the thread sanitizer
    // keeps a shadow of every page ever touched. The arenas' and the rings'
    // own tests count their pages there too.
    ASSERT_GT(trims, 500);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    (void)mostAbove;
#else
    EXPECT_LT(mostAbove, uint64_t{512} << 10);
#endif
}

TEST(DigitalDataCollection2EmptyTest, EmptyCollectionIgnoresTrims)
{
    auto collection = Testing::MakeCollection(kSlabSize);
    collection->ReleaseBeforeThisSampleNumber(50);
    collection->ReleaseAtAndAfterThisSampleNumber(10);
    {
        auto writer = collection->GetWriter();
        writer.SetNextSampleNumber(100);
        writer.PushBack(MakeDigitalData({5}, H));
    }
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{100, 105}));
}

} // namespace
} // namespace Varnel::Graph
