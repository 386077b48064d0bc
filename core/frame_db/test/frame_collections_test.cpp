#include "frame_db/frame_collections.h"

#include "allocators/allocator_provider.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

const GraphTime kStart(1700000000000, 0.0);

// Frame i covers [i, i + 1) seconds after kStart.
FrameV2Data MakeFrame(uint64_t i)
{
    FrameV2Data frame;
    frame.mType = "data";
    frame.mGraphInterval = {kStart + static_cast<double>(i), kStart + static_cast<double>(i + 1)};
    frame.mData.push_back({"index", static_cast<int64_t>(i)});
    return frame;
}

std::shared_ptr<AnalyzerDataCollection> MakeFrames(uint64_t count)
{
    auto collection = std::make_shared<AnalyzerDataCollection>();
    for (uint64_t i = 0; i < count; ++i) {
        collection->PushBack(MakeFrame(i));
    }
    return collection;
}

std::string ErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(FrameCollectionTest, ReaderRefusesIndexesOutsideItsRangeAndAGoneCollection)
{
    auto collection = MakeFrames(10);
    collection->ReleaseBefore(3);
    EXPECT_EQ(collection->GetReleasedFrameCount(), 3u);
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetFirstIndex(), 3u);
    EXPECT_EQ(reader.GetLastIndex(), 10u);
    EXPECT_EQ(std::get<int64_t>(reader[3].mData[0].mValue), 3);
    EXPECT_EQ(std::get<int64_t>(reader[9].mData[0].mValue), 9);
    collection->PushBack(MakeFrame(10));  // later frames are not in the snapshot

    const std::string outOfBounds =
        "Attempt to call DataCollection::Reader::operator[] with out of bounds index";
    for (uint64_t index : {uint64_t{2}, uint64_t{10}}) {
        SCOPED_TRACE(index);
        EXPECT_THROW((void)reader[index], std::range_error);
        EXPECT_EQ(ErrorOf([&] { (void)reader[index]; }), outOfBounds);
    }

    collection.reset();
    EXPECT_EQ(ErrorOf([&] { (void)reader[3]; }),
              "Attempted to use Reader when its data collection has been destroyed.");
}

TEST(FrameCollectionTest, PushBeyondTheEndBoundIsRefused)
{
    auto collection = MakeFrames(5);
    collection->ReleaseAtAndAfter(5);
    EXPECT_EQ(ErrorOf([&] { collection->PushBack(MakeFrame(5)); }),
              "Cannot push beyond the newest index to keep");
    collection->ReleaseAtAndAfter(3);
    EXPECT_EQ(ErrorOf([&] { collection->PushBack(MakeFrame(5)); }),
              "Cannot push beyond the newest index to keep");
    EXPECT_EQ(collection->GetFramesPushed(), 5u);
    EXPECT_EQ(collection->GetReader().GetLastIndex(), 3u);
}

// Frames on both sides of the first page boundary; the first page goes once
// nothing retains it, the second stays.
TEST(FrameCollectionTest, FramesCrossAPageBoundaryAndWholePagesAreFreed)
{
    constexpr uint64_t kPage = AnalyzerDataCollection::kFramesPerPage;
    auto collection = MakeFrames(kPage + 2);
    uint64_t reported = 0;
    collection->SetMemoryCallback([&](uint64_t bytes) { reported = bytes; });
    const uint64_t full = collection->GetMemoryUsage();
    {
        auto reader = collection->GetReader();
        for (uint64_t index : {kPage - 1, kPage, kPage + 1}) {
            EXPECT_EQ(std::get<int64_t>(reader[index].mData[0].mValue), static_cast<int64_t>(index));
        }
        collection->ReleaseBefore(kPage);
        EXPECT_EQ(collection->GetMemoryUsage(), full) << "the reader still covers the first page";
    }
    const uint64_t secondPage = collection->GetMemoryUsage();
    EXPECT_LT(secondPage, full);
    EXPECT_EQ(reported, secondPage);
    EXPECT_EQ(secondPage, 2 * full / (kPage + 2)) << "two equal frames remain";
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetFirstIndex(), kPage);
    EXPECT_EQ(std::get<int64_t>(reader[kPage + 1].mData[0].mValue), static_cast<int64_t>(kPage + 1));
}

// A batch is taken whole under one lock; against an end bound the frames
// below it are kept, the rest refused with PushBack's error, and the memory
// report counts the kept ones once.
TEST(FrameCollectionTest, BatchPushKeepsTheFramesBelowTheEndBound)
{
    auto collection = MakeFrames(2);
    std::vector<uint64_t> reports;
    collection->SetMemoryCallback([&](uint64_t bytes) { reports.push_back(bytes); });
    std::vector<FrameV2Data> batch{MakeFrame(2), MakeFrame(3), MakeFrame(4)};
    collection->PushBack(std::span<FrameV2Data>(batch));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), collection->GetMemoryUsage());
    EXPECT_EQ(collection->GetFramesPushed(), 5u);

    collection->ReleaseAtAndAfter(7);
    batch = {MakeFrame(5), MakeFrame(6), MakeFrame(7), MakeFrame(8)};
    EXPECT_EQ(ErrorOf([&] { collection->PushBack(std::span<FrameV2Data>(batch)); }),
              "Cannot push beyond the newest index to keep");
    EXPECT_EQ(collection->GetFramesPushed(), 7u);
    EXPECT_EQ(reports.back(), collection->GetMemoryUsage());
    auto reader = collection->GetReader();
    ASSERT_EQ(reader.GetLastIndex(), 7u);
    for (uint64_t index = 0; index < 7; ++index) {
        EXPECT_EQ(std::get<int64_t>(reader[index].mData[0].mValue), static_cast<int64_t>(index));
    }
}

// Every frame released while no reader holds them frees the page the next
// frame goes to; pushing goes on at the next index, and the new frames are
// read back from the page made again (a page must not assume its first
// frame sits at offset 0).
TEST(FrameCollectionTest, PushingGoesOnAfterEveryFrameWasReleased)
{
    auto collection = MakeFrames(10);
    collection->ReleaseBefore(10);
    EXPECT_EQ(collection->GetMemoryUsage(), 0u);
    collection->PushBack(MakeFrame(10));
    std::vector<FrameV2Data> batch{MakeFrame(11), MakeFrame(12)};
    collection->PushBack(std::span<FrameV2Data>(batch));
    auto reader = collection->GetReader();
    ASSERT_EQ(reader.GetFirstIndex(), 10u);
    ASSERT_EQ(reader.GetLastIndex(), 13u);
    for (uint64_t index = 10; index < 13; ++index) {
        EXPECT_EQ(reader[index], MakeFrame(index));
    }
    EXPECT_EQ(collection->GetFrameStartTime(12), MakeFrame(12).mGraphInterval.mBegin);
}

// Page memory goes back to a shared store and comes out again for the next
// collection's pages: frames read from a reused page are exactly the new
// ones, heap-held fields included, on both sides of a page boundary, and the
// frames of the first collection are destroyed with their pages (the
// sanitizer builds report what is not).
TEST(FrameCollectionTest, PagesOfAFreedCollectionServeTheNextOneWithFreshFrames)
{
    constexpr uint64_t kPage = AnalyzerDataCollection::kFramesPerPage;
    const auto longText = [](uint64_t i, const char* run) {
        return std::string(run) + " frame text too long for a small string " + std::to_string(i);
    };
    const auto fill = [&](AnalyzerDataCollection& collection, const char* run) {
        std::vector<FrameV2Data> batch;
        for (uint64_t i = 0; i < kPage + 3; ++i) {
            FrameV2Data frame = MakeFrame(i);
            frame.mData.push_back({"text", longText(i, run)});
            frame.mData.push_back({"extra", 0.5});
            batch.push_back(std::move(frame));
            if (batch.size() == 1000) {
                collection.PushBack(std::span<FrameV2Data>(batch));
                batch.clear();
            }
        }
        collection.PushBack(std::span<FrameV2Data>(batch));
    };
    auto first = std::make_shared<AnalyzerDataCollection>();
    fill(*first, "first");
    first.reset();

    auto second = std::make_shared<AnalyzerDataCollection>();
    fill(*second, "second");
    auto reader = second->GetReader();
    ASSERT_EQ(reader.Size(), kPage + 3);
    for (uint64_t index : {uint64_t{0}, uint64_t{1}, kPage - 1, kPage, kPage + 2}) {
        SCOPED_TRACE(index);
        const FrameV2Data& frame = reader[index];
        ASSERT_EQ(frame.mData.size(), 3u);
        EXPECT_EQ(std::get<int64_t>(frame.mData[0].mValue), static_cast<int64_t>(index));
        EXPECT_EQ(std::get<std::string>(frame.mData[1].mValue), longText(index, "second"));
        EXPECT_EQ(frame, [&] {
            FrameV2Data expected = MakeFrame(index);
            expected.mData.push_back({"text", longText(index, "second")});
            expected.mData.push_back({"extra", 0.5});
            return expected;
        }());
    }
}

// Frames with more fields than their in-place room, refilled batch after
// batch as the frame streams do: the collection copies the fields into its
// own memory and leaves the batch its storage; fields a reader holds stay
// where they are while pages and field blocks are added, and count in the
// memory report.
TEST(FrameCollectionTest, StoredFieldsStayInPlaceAndTheBatchKeepsItsStorage)
{
    constexpr uint64_t kPage = AnalyzerDataCollection::kFramesPerPage;
    constexpr uint64_t kFrames = kPage + 300;
    const auto text = [](uint64_t i, int field) { return std::to_string(i) + "/" + std::to_string(field); };
    const auto refill = [&](FrameV2Data& frame, uint64_t i) {
        frame.mType = "five";
        frame.mGraphInterval = MakeFrame(i).mGraphInterval;
        frame.mData.resize(5);
        for (int field = 0; field < 5; ++field) {
            frame.mData[field] = {"f" + std::to_string(field), text(i, field)};
        }
    };
    auto collection = std::make_shared<AnalyzerDataCollection>();
    std::vector<FrameV2Data> batch(256);
    std::vector<const FrameV2Field*> storage;
    uint64_t next = 0;
    const auto push = [&](uint64_t end) {
        while (next < end) {
            const auto count = static_cast<std::size_t>(std::min<uint64_t>(batch.size(), end - next));
            for (std::size_t i = 0; i < count; ++i) {
                refill(batch[i], next + i);
            }
            storage.clear();
            for (const FrameV2Data& frame : batch) {
                storage.push_back(frame.mData.data());
            }
            collection->PushBack(std::span<FrameV2Data>(batch.data(), count));
            for (std::size_t i = 0; i < batch.size(); ++i) {
                ASSERT_EQ(batch[i].mData.data(), storage[i]) << "the batch's field storage was taken";
            }
            next += count;
        }
    };
    push(10);
    auto reader = collection->GetReader();
    const FrameV2Data& held = reader[3];
    const FrameV2Field* heldFields = held.mData.data();
    for (const FrameV2Data& frame : batch) {
        EXPECT_NE(frame.mData.data(), heldFields);
    }
    push(kFrames);

    EXPECT_EQ(held.mData.data(), heldFields);
    ASSERT_EQ(held.mData.size(), 5u);
    EXPECT_EQ(std::get<std::string>(held.mData[4].mValue), text(3, 4));
    auto all = collection->GetReader();
    for (uint64_t index : {uint64_t{0}, kPage - 1, kPage, kFrames - 1}) {
        SCOPED_TRACE(index);
        FrameV2Data expected;
        refill(expected, index);
        EXPECT_EQ(all[index], expected);
    }
    EXPECT_EQ(collection->GetMemoryUsage(), kFrames * (sizeof(FrameV2Data) + 5 * sizeof(FrameV2Field)));

    // A frame pushed by reference is copied: the source stays as it was.
    FrameV2Data source;
    refill(source, kFrames);
    const FrameV2Data before = source;
    collection->PushBack(source);
    EXPECT_EQ(source, before);
    EXPECT_EQ(collection->GetReader()[kFrames], before);
}

// A batch of frames is read under one lock, across a page boundary; a range
// outside the reader's is refused as a single frame would be.
TEST(FrameCollectionTest, ReaderCopiesARunOfFramesAcrossAPageBoundary)
{
    constexpr uint64_t kPage = LegacyAnalyzerDataCollection::kFramesPerPage;
    auto collection = std::make_shared<LegacyAnalyzerDataCollection>(SamplingConfiguration{1000.0, kStart});
    for (uint64_t i = 0; i < kPage + 4; ++i) {
        collection->PushBack({static_cast<int64_t>(i), static_cast<int64_t>(i), i, 0, 0, 0});
    }
    collection->ReleaseBefore(2);
    auto reader = collection->GetReader();
    std::vector<LegacyFrame> frames(8);
    reader.CopyFrames(kPage - 4, frames);
    for (uint64_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], reader[kPage - 4 + i]);
    }
    const std::string outOfBounds = "Attempt to call DataCollection::Reader::operator[] with out of bounds index";
    struct Case {
        const char* mName;
        uint64_t mFirst;
        std::size_t mCount;
    };
    for (const Case& test : {Case{"before the first kept frame", 1, 2}, Case{"past the last frame", kPage - 3, 8},
                             Case{"starting past the end", kPage + 5, 0}}) {
        SCOPED_TRACE(test.mName);
        std::vector<LegacyFrame> out(test.mCount);
        EXPECT_EQ(ErrorOf([&] { reader.CopyFrames(test.mFirst, out); }), outOfBounds);
    }
    std::vector<LegacyFrame> none;
    reader.CopyFrames(kPage + 4, none);  // an empty run at the end is fine
}

TEST(FrameCollectionTest, LegacyFrameTimesComeFromSampleNumbers)
{
    auto collection = std::make_shared<LegacyAnalyzerDataCollection>(SamplingConfiguration{1000.0, kStart});
    collection->PushBack({10, 19, 0xAB, 0xCD, 2, 1});
    EXPECT_EQ(collection->GetFrameStartTime(0), kStart + 0.010);
    EXPECT_EQ(collection->GetFrameEndTime(0), kStart + 0.020) << "the ending sample is inclusive";
    EXPECT_EQ(collection->GetReader()[0], (LegacyFrame{10, 19, 0xAB, 0xCD, 2, 1}));
    EXPECT_THROW(LegacyAnalyzerDataCollection(SamplingConfiguration{}), std::invalid_argument);
}

TEST(FrameCollectionTest, DataCollectionManagerTrimsAndMeasuresFrameCollections)
{
    DependencyInjector injector;
    injector.Add(std::make_shared<AllocatorProvider>());
    injector.Add(std::make_shared<DefaultTaskExecutorProvider>());
    auto manager = std::make_shared<DataCollectionManager>(injector);

    auto frames = MakeFrames(6);
    manager->Set_Analyzer(DataId("frames"), 1, frames);
    EXPECT_EQ(manager->GetAnalyzerMemoryUsage(), frames->GetMemoryUsage());
    EXPECT_GT(frames->GetMemoryUsage(), 0u);

    manager->TrimData(kStart + 2.0, kStart + 5.0, std::nullopt);
    auto reader = frames->GetReader();
    EXPECT_EQ(reader.GetFirstIndex(), 2u);
    EXPECT_EQ(reader.GetLastIndex(), 5u);
    EXPECT_EQ(std::get<int64_t>(reader[2].mData[0].mValue), 2);
}

} // namespace
} // namespace Varnel::Graph
