#include "packed_data_collection/slab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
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

// The process's lazily freed memory in kB (pages the system may take back
// without asking), or -1 where the system does not tell.
int64_t LazyFreeKilobytes()
{
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("LazyFree:", 0) == 0) {
            return std::stoll(line.substr(9));
        }
    }
    return -1;
}

// A manager that keeps contents hands a slab back exactly as it was
// returned, its memory still in use; a discarding one gives the memory up to
// the system on return.
TEST(SlabManagerTest, ReturnedSlabsKeepTheirContentsOnlyWhenAsked)
{
    if (LazyFreeKilobytes() < 0) {
        GTEST_SKIP() << "the system does not report lazily freed memory";
    }
    for (const bool discard : {true, false}) {
        SCOPED_TRACE(discard ? "discarding" : "keeping");
        Slab::Manager manager(kSlabSize, 2, discard);
        Slab slab = manager.Allocate();
        std::memset(slab.Data(), 0x5A, slab.Size());
        uint8_t* data = slab.Data();
        const int64_t before = LazyFreeKilobytes();
        manager.Return(std::move(slab));
        const int64_t grown = LazyFreeKilobytes() - before;
        Slab again = manager.Allocate();
        ASSERT_EQ(again.Data(), data);
        EXPECT_FALSE(again.IsSuspended());
        if (discard) {
            EXPECT_GE(grown, static_cast<int64_t>(kSlabSize / 1024 / 2));
        } else {
            EXPECT_LT(grown, static_cast<int64_t>(kSlabSize / 1024 / 2));
            EXPECT_EQ(again.Data()[0], 0x5A);
            EXPECT_EQ(again.Data()[kSlabSize - 1], 0x5A);
        }
        again.Data()[0] = 1;  // writable either way
    }
}

} // namespace
} // namespace Varnel::Graph
