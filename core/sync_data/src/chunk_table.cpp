#include "sync_data/detail/chunk_table.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace Varnel::Graph::Detail {
namespace {

void** AllocatePointerArray()
{
    // calloc: unused pointer slots must read as null.
    void* block = std::calloc(ChunkTable::kFanOut, sizeof(void*));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<void**>(block);
}

// Frees `third` and the leaves among its first `end` entries (the entries
// from `end` on must be null).
void FreeThirdArray(void** third, uint64_t end)
{
    for (uint64_t c = 0; c < end; ++c) {
        std::free(third[c]);
    }
    std::free(third);
}

// Frees `second` and what hangs below its first `end` entries, of which the
// last has leaves among its first `lastEnd` entries only (entries beyond
// those must be null). Returns the number of leaves freed.
uint64_t FreeSecondArray(void** second, uint64_t end, uint64_t lastEnd)
{
    uint64_t leaves = 0;
    for (uint64_t b = 0; b < end; ++b) {
        auto** third = static_cast<void**>(second[b]);
        if (third != nullptr) {
            const uint64_t thirdEnd = b + 1 == end ? lastEnd : ChunkTable::kFanOut;
            for (uint64_t c = 0; c < thirdEnd; ++c) {
                leaves += third[c] != nullptr ? 1 : 0;
            }
            FreeThirdArray(third, thirdEnd);
        }
    }
    std::free(second);
    return leaves;
}

uint64_t FreeSecondArray(void** second)
{
    return FreeSecondArray(second, ChunkTable::kFanOut, ChunkTable::kFanOut);
}

} // namespace

ChunkTable::ChunkTable(std::size_t elementSize)
    : mElementSize(elementSize), mRoot(AllocatePointerArray())
{
    try {
        AllocatePath(0);
    } catch (...) {
        if (mRoot[0] != nullptr) {
            FreeSecondArray(static_cast<void**>(mRoot[0]));
        }
        std::free(mRoot);
        throw;
    }
}

ChunkTable::~ChunkTable()
{
    // No path reaches beyond the highest index ever allocated: the arrays
    // are looked at only up to it (reading the rest, never written, would
    // fault in every page of it).
    const uint64_t lastA = mHighestPath >> 48;
    for (uint64_t a = 0; a <= lastA; ++a) {
        if (mRoot[a] != nullptr) {
            const bool last = a == lastA;
            FreeSecondArray(static_cast<void**>(mRoot[a]), last ? ((mHighestPath >> 32) & kLowMask) + 1 : kFanOut,
                            last ? ((mHighestPath >> 16) & kLowMask) + 1 : kFanOut);
        }
    }
    std::free(mRoot);
}

void ChunkTable::AllocatePath(uint64_t index)
{
    mHighestPath = std::max(mHighestPath, index);
    void*& secondEntry = mRoot[index >> 48];
    if (secondEntry == nullptr) {
        secondEntry = AllocatePointerArray();
    }
    void*& thirdEntry = static_cast<void**>(secondEntry)[(index >> 32) & kLowMask];
    if (thirdEntry == nullptr) {
        thirdEntry = AllocatePointerArray();
    }
    void*& leafEntry = static_cast<void**>(thirdEntry)[(index >> 16) & kLowMask];
    if (leafEntry == nullptr) {
        void* leaf = std::malloc(LeafBytes());
        if (leaf == nullptr) {
            throw std::bad_alloc();
        }
        leafEntry = leaf;
        ++mLeafCount;
    }
}

void ChunkTable::FreeLeaf(uint64_t index)
{
    auto** second = static_cast<void**>(mRoot[index >> 48]);
    if (second == nullptr) {
        return;
    }
    auto** third = static_cast<void**>(second[(index >> 32) & kLowMask]);
    if (third == nullptr) {
        return;
    }
    void*& leaf = third[(index >> 16) & kLowMask];
    if (leaf != nullptr) {
        std::free(leaf);
        leaf = nullptr;
        --mLeafCount;
    }
}

// Leaves still hanging below an array (the spare leaf at the end) go with it.
void ChunkTable::FreeThirdLevel(uint64_t index)
{
    auto** second = static_cast<void**>(mRoot[index >> 48]);
    if (second == nullptr) {
        return;
    }
    void*& third = second[(index >> 32) & kLowMask];
    if (third != nullptr) {
        auto** leaves = static_cast<void**>(third);
        for (uint64_t c = 0; c < kFanOut; ++c) {
            mLeafCount -= leaves[c] != nullptr ? 1 : 0;
        }
        FreeThirdArray(leaves, kFanOut);
        third = nullptr;
    }
}

void ChunkTable::FreeSecondLevel(uint64_t index)
{
    void*& second = mRoot[index >> 48];
    if (second != nullptr) {
        mLeafCount -= FreeSecondArray(static_cast<void**>(second));
        second = nullptr;
    }
}

} // namespace Varnel::Graph::Detail
