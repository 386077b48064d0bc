#pragma once

// The element table under the chunked collections: a four-level radix table
// over a 64-bit index. Bits 63-48 select an entry of the root array, bits
// 47-32 an entry of a second-level array, bits 31-16 an entry of a
// third-level array and bits 15-0 a slot of a leaf.
//
// Every array and leaf has 65536 entries, held in segments that come into
// memory only when an index reaches them: segment 0 holds entries 0-63 and
// segment k (1 to 10) entries 2^(k+5) to 2^(k+6)-1. A table of a few
// elements thus takes a few KiB instead of megabytes. Pointer segments are
// zeroed, so a missing array or leaf reads as null. Everything comes from the
// general heap. Elements never move.
//
// The table only manages memory: constructing and destroying the elements in
// their slots is the owner's job. Not thread-safe on its own: the owner
// serialises allocation and freeing; slots whose path is allocated may be read
// from any thread while other paths change.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace Varnel::Graph::Detail {

class ChunkTable {
public:
    static constexpr uint64_t kFanOut = 65536;
    static constexpr uint64_t kLowMask = kFanOut - 1;

    // Allocates the root and the path to index 0.
    explicit ChunkTable(std::size_t elementSize);
    ChunkTable(const ChunkTable&) = delete;
    ChunkTable& operator=(const ChunkTable&) = delete;
    // Frees every array and leaf still allocated (elements must be gone).
    ~ChunkTable();

    // The slot of `index`; its path must be allocated. Eight dependent loads.
    [[nodiscard]] void* Slot(uint64_t index) const
    {
        const auto* second = static_cast<const Block*>(PointerAt(mRoot, index >> 48));
        const auto* third = static_cast<const Block*>(PointerAt(second, (index >> 32) & kLowMask));
        const auto* leaf = static_cast<const Block*>(PointerAt(third, (index >> 16) & kLowMask));
        return EntryAt(leaf, index & kLowMask, mElementSize);
    }

    // Whether `index` is the first of a segment of its leaf: the path to it
    // may need memory that the path to `index - 1` did not.
    [[nodiscard]] static bool StartsSegment(uint64_t index)
    {
        const uint64_t entry = index & kLowMask;
        return entry == 0 || (entry >= kFirstSegmentLength && std::has_single_bit(entry));
    }

    // Allocates whatever is missing on the path to `index`.
    void AllocatePath(uint64_t index);
    // Free the leaf, third-level array or second-level array on the path to
    // `index` (and clear the pointer to it); null-safe. Freeing an array also
    // frees whatever is still allocated below it.
    void FreeLeaf(uint64_t index);
    void FreeThirdLevel(uint64_t index);
    void FreeSecondLevel(uint64_t index);

    [[nodiscard]] uint64_t AllocatedLeafCount() const { return mLeafCount.load(); }

private:
    static constexpr uint64_t kFirstSegmentLength = 64;
    static constexpr unsigned kSegmentCount = 11;

    // An array or a leaf: where its segments are, each address less the
    // offset of the segment's first entry (so that entry e of segment k is at
    // mSegments[k] + e * entry size), 0 for a segment not allocated.
    struct Block {
        uintptr_t mSegments[kSegmentCount];
    };

    [[nodiscard]] static unsigned SegmentOf(uint64_t entry)
    {
        return static_cast<unsigned>(std::bit_width(entry / kFirstSegmentLength));
    }
    [[nodiscard]] static void* EntryAt(const Block* block, uint64_t entry, std::size_t entrySize)
    {
        return reinterpret_cast<void*>(block->mSegments[SegmentOf(entry)] + entry * entrySize);
    }
    [[nodiscard]] static void* PointerAt(const Block* block, uint64_t entry)
    {
        return *static_cast<void* const*>(EntryAt(block, entry, sizeof(void*)));
    }

    // The pointer entry `entry` of `block`, its segment allocated (zeroed) if
    // missing.
    static void*& AllocatePointer(Block& block, uint64_t entry);
    // The pointer entry `entry` of `block`, or null where the block or the
    // entry's segment is missing; the block that entry points to, or null.
    static void** FindPointer(Block* block, uint64_t entry);
    static Block* FindChild(Block* block, uint64_t entry);
    // The block `pointer` points to, allocated (with no segments) if null.
    static Block* AllocateBlock(void*& pointer);
    // Null-safe. Free a leaf, a third-level array with its leaves or a
    // second-level array with all below it; return the number of leaves freed.
    uint64_t FreeLeafBlock(Block* leaf) const;
    uint64_t FreeThirdBlock(Block* third) const;
    uint64_t FreeSecondBlock(Block* second) const;
    // Frees everything, the root included.
    void FreeAll();

    std::size_t mElementSize;
    Block* mRoot;
    // Changed by a push (under the owner's mutex) and by a front release (without
    // it) at the same time, hence atomic.
    std::atomic<uint64_t> mLeafCount{0};
};

} // namespace Varnel::Graph::Detail
