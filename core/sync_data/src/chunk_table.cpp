/*
 * Maps a 64-bit index to a raw element slot through four levels of blocks, each using 16 bits of
 * the index. A block holds segments of growing length that are allocated on demand and not
 * resized, so small tables stay small and elements do not move. AllocatePath builds what one index
 * needs, and the Free methods take down a leaf or a whole subtree. Constructing and destroying the
 * elements is left to the caller.
 */
#include "sync_data/detail/chunk_table.h"

#include <cstdlib>
#include <new>

namespace Varnel::Graph::Detail {
namespace {

// Segment k: its first entry and its number of entries.
uint64_t SegmentBegin(unsigned k)
{
    // Segment 0 covers entries 0 to 63, segment 1 covers 64 to 127, segment 2 covers 128 to 255,
    // and segment 10 covers 32768 to 65535. From segment 1 on, the length equals the first entry.
    return k == 0 ? 0 : uint64_t{32} << k;
}

uint64_t SegmentLength(unsigned k)
{
    return k == 0 ? 64 : uint64_t{32} << k;
}

void* CheckedAllocation(void* block)
{
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

// Allocates the slot for index 0 ahead of the first push. The destructor does not run when a
// constructor throws, so the blocks made so far are freed here.
ChunkTable::ChunkTable(std::size_t elementSize)
    : mElementSize(elementSize)
{
    void* root = nullptr;
    mRoot = AllocateBlock(root);
    try {
        AllocatePath(0);
    } catch (...) {
        FreeAll();
        throw;
    }
}

ChunkTable::~ChunkTable()
{
    FreeAll();
}

void*& ChunkTable::AllocatePointer(Block& block, uint64_t entry)
{
    const unsigned k = SegmentOf(entry);
    if (block.mSegments[k] == 0) {
        // calloc: unused pointers must read as null.
        void* segment = CheckedAllocation(std::calloc(SegmentLength(k), sizeof(void*)));
        // The stored address is shifted back by the segment's first entry, so adding entry times
        // size gives the slot directly. Entry 200 in segment 2 is then 72 entries into the real
        // allocation, as 200 - 128 = 72.
        block.mSegments[k] = reinterpret_cast<uintptr_t>(segment) - SegmentBegin(k) * sizeof(void*);
    }
    return *static_cast<void**>(EntryAt(&block, entry, sizeof(void*)));
}

// The new block is written through the reference and so linked at once. If a later step of
// AllocatePath throws, FreeAll can still find it and a repeated call reuses it.
ChunkTable::Block* ChunkTable::AllocateBlock(void*& pointer)
{
    if (pointer == nullptr) {
        pointer = CheckedAllocation(std::calloc(1, sizeof(Block)));
    }
    return static_cast<Block*>(pointer);
}

// Creates just the missing parts, so a repeated call for one index is harmless. Index 65536 leads
// to leaf 1, segment 0.
void ChunkTable::AllocatePath(uint64_t index)
{
    Block* second = AllocateBlock(AllocatePointer(*mRoot, index >> 48));
    Block* third = AllocateBlock(AllocatePointer(*second, (index >> 32) & kLowMask));
    void*& leafPointer = AllocatePointer(*third, (index >> 16) & kLowMask);
    if (leafPointer == nullptr) {
        AllocateBlock(leafPointer);
        ++mLeafCount;
    }
    Block& leaf = *static_cast<Block*>(leafPointer);
    const unsigned k = SegmentOf(index & kLowMask);
    if (leaf.mSegments[k] == 0) {
        // This memory is uninitialized, and malloc's alignment rules out over-aligned element
        // types.
        void* segment = CheckedAllocation(std::malloc(SegmentLength(k) * mElementSize));
        leaf.mSegments[k] = reinterpret_cast<uintptr_t>(segment) - SegmentBegin(k) * mElementSize;
    }
}

namespace {

// Frees the segments of `block` (entries of `entrySize` bytes) and the block.
template <typename Block>
void FreeSegments(Block* block, std::size_t entrySize)
{
    for (unsigned k = 0; k < std::size(block->mSegments); ++k) {
        if (block->mSegments[k] != 0) {
            // Undoes the shift made at allocation, since free needs the exact address that was
            // allocated.
            std::free(reinterpret_cast<void*>(block->mSegments[k] + SegmentBegin(k) * entrySize));
        }
    }
    std::free(block);
}

// Calls `function` with every pointer in the allocated segments of `block`.
template <typename Block, typename Function>
void ForEachPointer(const Block* block, Function function)
{
    for (unsigned k = 0; k < std::size(block->mSegments); ++k) {
        if (block->mSegments[k] == 0) {
            continue;
        }
        auto* const* pointers =
            reinterpret_cast<void* const*>(block->mSegments[k] + SegmentBegin(k) * sizeof(void*));
        for (uint64_t e = 0; e < SegmentLength(k); ++e) {
            // Null pointers are passed on too, which is why the Free...Block functions accept
            // null.
            function(pointers[e]);
        }
    }
}

} // namespace

// Frees memory without running element destructors, so the elements must be gone already. The
// returned number of leaves lets callers correct mLeafCount.
uint64_t ChunkTable::FreeLeafBlock(Block* leaf) const
{
    if (leaf == nullptr) {
        return 0;
    }
    FreeSegments(leaf, mElementSize);
    return 1;
}

uint64_t ChunkTable::FreeThirdBlock(Block* third) const
{
    if (third == nullptr) {
        return 0;
    }
    uint64_t leaves = 0;
    ForEachPointer(third, [&](void* leaf) { leaves += FreeLeafBlock(static_cast<Block*>(leaf)); });
    FreeSegments(third, sizeof(void*));
    return leaves;
}

uint64_t ChunkTable::FreeSecondBlock(Block* second) const
{
    if (second == nullptr) {
        return 0;
    }
    uint64_t leaves = 0;
    ForEachPointer(second, [&](void* third) { leaves += FreeThirdBlock(static_cast<Block*>(third)); });
    FreeSegments(second, sizeof(void*));
    return leaves;
}

void ChunkTable::FreeAll()
{
    ForEachPointer(mRoot, [&](void* second) { FreeSecondBlock(static_cast<Block*>(second)); });
    FreeSegments(mRoot, sizeof(void*));
    mRoot = nullptr;
}

// Accepts a null block, so lookups can be chained through FindChild when an upper level is absent.
void** ChunkTable::FindPointer(Block* block, uint64_t entry)
{
    if (block == nullptr || block->mSegments[SegmentOf(entry)] == 0) {
        return nullptr;
    }
    return static_cast<void**>(EntryAt(block, entry, sizeof(void*)));
}

ChunkTable::Block* ChunkTable::FindChild(Block* block, uint64_t entry)
{
    void** pointer = FindPointer(block, entry);
    return pointer != nullptr ? static_cast<Block*>(*pointer) : nullptr;
}

// Does nothing if the leaf is absent. ReleaseBack relies on this when it frees a spare leaf that
// may not exist.
void ChunkTable::FreeLeaf(uint64_t index)
{
    Block* third = FindChild(FindChild(mRoot, index >> 48), (index >> 32) & kLowMask);
    if (void** leaf = FindPointer(third, (index >> 16) & kLowMask); leaf != nullptr && *leaf != nullptr) {
        mLeafCount -= FreeLeafBlock(static_cast<Block*>(*leaf));
        *leaf = nullptr;
    }
}

// Leaves still hanging below an array (the spare leaf at the end) go with it.
void ChunkTable::FreeThirdLevel(uint64_t index)
{
    Block* second = FindChild(mRoot, index >> 48);
    if (void** third = FindPointer(second, (index >> 32) & kLowMask); third != nullptr && *third != nullptr) {
        mLeafCount -= FreeThirdBlock(static_cast<Block*>(*third));
        *third = nullptr;
    }
}

void ChunkTable::FreeSecondLevel(uint64_t index)
{
    if (void** second = FindPointer(mRoot, index >> 48); second != nullptr && *second != nullptr) {
        mLeafCount -= FreeSecondBlock(static_cast<Block*>(*second));
        *second = nullptr;
    }
}

} // namespace Varnel::Graph::Detail
