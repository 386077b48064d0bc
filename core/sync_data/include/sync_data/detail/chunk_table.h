#pragma once

// The element table under the chunked collections: a four-level radix table
// over a 64-bit index. Bits 63-48 select an entry of the root array, bits
// 47-32 an entry of a second-level array, bits 31-16 an entry of a
// third-level array and bits 15-0 a slot of a leaf. Pointer arrays hold 65536
// pointers (512 KiB); a leaf holds 65536 elements in one block. Everything
// comes from the general heap; pointer arrays are zeroed, so a missing array
// or leaf reads as null. Elements never move.
//
// The table only manages memory: constructing and destroying the elements in
// their slots is the owner's job. Not thread-safe on its own: the owner
// serialises allocation and freeing; slots whose path is allocated may be read
// from any thread while other paths change.

#include <atomic>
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

    // The slot of `index`; its leaf must be allocated. Four dependent loads.
    [[nodiscard]] void* Slot(uint64_t index) const
    {
        void** second = static_cast<void**>(mRoot[index >> 48]);
        void** third = static_cast<void**>(second[(index >> 32) & kLowMask]);
        auto* leaf = static_cast<std::byte*>(third[(index >> 16) & kLowMask]);
        return leaf + (index & kLowMask) * mElementSize;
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
    [[nodiscard]] std::size_t LeafBytes() const { return mElementSize * kFanOut; }

private:
    std::size_t mElementSize;
    void** mRoot;
    // The highest index AllocatePath was given; written under the owner's
    // serialisation, read by the destructor.
    uint64_t mHighestPath = 0;
    // Changed by a push (under the owner's mutex) and by a front release (without
    // it) at the same time, hence atomic.
    std::atomic<uint64_t> mLeafCount{0};
};

} // namespace Varnel::Graph::Detail
