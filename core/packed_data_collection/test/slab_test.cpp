#include "packed_data_collection/slab.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

constexpr uint64_t kSlabSize = 1 << 20;

TEST(SlabTest, NewSlabIsWritableOverItsWholeSize)
{
    Slab slab(kSlabSize);
    ASSERT_NE(slab.Data(), nullptr);
    EXPECT_EQ(slab.Size(), kSlabSize);
    std::memset(slab.Data(), 0xA5, slab.Size());
    EXPECT_EQ(slab.Data()[kSlabSize - 1], 0xA5);
}

TEST(SlabTest, MovedFromSlabHoldsNothing)
{
    Slab source(kSlabSize);
    uint8_t* data = source.Data();
    Slab target(std::move(source));
    EXPECT_EQ(source.Data(), nullptr);
    EXPECT_EQ(source.Size(), 0u);
    EXPECT_EQ(target.Data(), data);
}

TEST(SlabTest, SuspendAndResumeRefuseTheWrongState)
{
    Slab slab(kSlabSize);
    try {
        slab.Resume();
        FAIL() << "Resume of an active slab must throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "slab allocation is not suspended");
    }
    slab.Suspend();
    try {
        slab.Suspend();
        FAIL() << "a second Suspend must throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "slab allocation already suspended");
    }
    slab.Resume();
    slab.Data()[0] = 1;  // writable again
    EXPECT_FALSE(slab.IsSuspended());
}

TEST(SlabManagerTest, ReturnedSlabIsHandedOutAgainNewestFirst)
{
    Slab::Manager manager(kSlabSize);
    Slab first = manager.Allocate();
    Slab second = manager.Allocate();
    uint8_t* firstData = first.Data();
    uint8_t* secondData = second.Data();
    manager.Return(std::move(first));
    manager.Return(std::move(second));
    EXPECT_EQ(manager.KeptSlabCount(), 2u);

    Slab again = manager.Allocate();
    EXPECT_EQ(again.Data(), secondData);
    EXPECT_FALSE(again.IsSuspended());
    again.Data()[kSlabSize - 1] = 7;
    Slab older = manager.Allocate();
    EXPECT_EQ(older.Data(), firstData);
    EXPECT_EQ(manager.KeptSlabCount(), 0u);
}

// A manager with a cap keeps at most that many slabs: one returned beyond it
// is released, and the kept ones are handed out again.
TEST(SlabManagerTest, SlabsReturnedBeyondTheCapAreReleased)
{
    Slab::Manager manager(kSlabSize, 1);
    Slab first = manager.Allocate();
    Slab second = manager.Allocate();
    uint8_t* firstData = first.Data();
    manager.Return(std::move(first));
    manager.Return(std::move(second));
    EXPECT_EQ(manager.KeptSlabCount(), 1u);
    Slab again = manager.Allocate();
    EXPECT_EQ(again.Data(), firstData);
    EXPECT_EQ(manager.KeptSlabCount(), 0u);
}

} // namespace
} // namespace Varnel::Graph
