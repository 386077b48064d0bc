#pragma once

// A bump allocator over a list of slabs for variable-sized blocks that are
// appended at the back and freed from either end, in whole slabs.
//
// The slabs come from a Slab::Manager (all of its slab size), or are blocks of
// a BlockArena: then a block of at most 1 / kBlocksPerSegment of the arena's
// segment size is carved from a slab of the segment size (so the tail a slab
// is left with stays below that fraction of it), and a larger block gets a
// slab of exactly its size (so the held bytes never include room that only
// later blocks could fill); each comes into memory already populated (no
// fault per page), possibly reused from memory the arena keeps.
//
// Layout: blocks are carved in increasing address order from the newest slab;
// a block never spans two slabs; a slab stays as long as any block in it may
// still be in use. [mFreeStartPointer, mFreeEndPointer) is the free tail of the
// newest slab, both null when there is none.
//
// With SetFreeWithinSlabs, a FreeBefore also gives up the blocks of the
// oldest kept slab that lie before its pointer: they stop counting in
// UsedBytes (Segment::mFreedFront, only ever set on the oldest slab), and the
// whole pages they filled go back to the system (a slab of a Slab::Manager);
// the slab itself stays until every block in it goes.
//
// No lock: the owner serialises every call.

#include "packed_data_collection/block_arena.h"
#include "packed_data_collection/slab.h"

#include <cstdint>
#include <list>
#include <memory>

namespace Varnel::Graph {

class DequeArena {
public:
    static constexpr uint64_t kBlocksPerSegment = 8;

    explicit DequeArena(std::shared_ptr<Slab::Manager> allocator);
    // Slabs of at least `segmentBytes` (non-zero, asserted) from `blocks`.
    DequeArena(std::shared_ptr<BlockArena> blocks, uint64_t segmentBytes);
    DequeArena(const DequeArena&) = delete;
    DequeArena& operator=(const DequeArena&) = delete;
    ~DequeArena();

    // `size` contiguous bytes. Inline: one bump per block on the append path.
    [[nodiscard]] uint8_t* AllocateContiguous(uint64_t size)
    {
        if (static_cast<uint64_t>(mFreeEndPointer - mFreeStartPointer) >= size) {
            uint8_t* block = mFreeStartPointer;
            mFreeStartPointer += size;
            return block;
        }
        return AllocateContiguousExtend(size);
    }

    // As AllocateContiguous, except that on an arena of a block arena a block
    // larger than a segment's share never goes into the open slab's tail: it
    // gets a slab of its own, so that cutting it (ShrinkFront, ShrinkBack)
    // can give the bytes cut off back.
    [[nodiscard]] uint8_t* AllocateApart(uint64_t size)
    {
        if (mBlocks && size > mSegmentBytes / kBlocksPerSegment) {
            return AllocateContiguousExtend(size);
        }
        return AllocateContiguous(size);
    }

    // Starts a new slab for the block; the old slab's free tail is abandoned.
    // Throws std::invalid_argument when `size` exceeds a Slab::Manager's slab
    // size; a BlockArena's failure to get memory propagates.
    [[nodiscard]] uint8_t* AllocateContiguousExtend(uint64_t size);

    // From now on FreeBefore(p) also frees the blocks before `p` in p's
    // slab: for owners whose blocks there are all older than p's and unread
    // (a slab holding many of a collection's chunks). The slab's bytes
    // before p no longer count as used, and the whole pages among them leave
    // memory at once (one madvise a trim).
    void SetFreeWithinSlabs(bool freeWithin) { mFreeWithinSlabs = freeWithin; }

    // Slabs taken from now on are brought into memory at once (Slab::Populate):
    // for an arena about to be filled in one go. BlockArena slabs always are.
    void SetPopulateNewSlabs(bool populate) { mPopulateNewSlabs = populate; }

    // Moves every slab of `other`, which shares this arena's slab manager or
    // block arena (asserted), behind this arena's slabs, with their blocks; `other`'s
    // free tail becomes this arena's, and `other` is left empty.
    void AppendSlabsOf(DequeArena& other);

    // Returns every slab before the one that contains `p` (a slab's end counts
    // as inside it when no other slab holds `p`). `p` must lie in a held slab
    // (asserted).
    void FreeBefore(const void* p);
    // Returns every slab after the one that contains `p` and empties the free
    // range, so the next block starts a new slab. With SetFreeWithinSlabs
    // the blocks of p's slab from `p` on stop counting too.
    void FreeAfter(const void* p);
    // Returns every slab.
    void Clear();

    // Cuts of a block of this arena, `block` of `blockSize` bytes, whose
    // bytes on one side nobody reads any more, nor any block carved on that
    // side of it; they return where the bytes kept are now. On an arena of a
    // block arena, a block that its slab holds alone on the kept side (the
    // slab's last block for ShrinkFront, its first for ShrinkBack) moves into
    // a new slab of exactly the bytes kept (none when nothing is kept: then
    // null is returned), and its old slab goes back with every slab on the
    // cut side, so the bytes cut off leave memory; any other block stays
    // where it is and only the slabs wholly on the cut side go back (a back
    // cut's bytes cut off then stop counting in UsedBytes all the same; with
    // SetFreeWithinSlabs, a front cut's bytes cut off and the blocks before
    // them in the slab stop counting too, as FreeBefore frees them). A
    // failure to get the new slab propagates with nothing changed.
    //
    // Keeps bytes [offset, blockSize); every block carved before it is given up.
    [[nodiscard]] uint8_t* ShrinkFront(const void* block, uint64_t blockSize, uint64_t offset);
    // Keeps bytes [0, size); every block carved after it is given up.
    [[nodiscard]] uint8_t* ShrinkBack(const void* block, uint64_t blockSize, uint64_t size);


    // The sizes of the held slabs.
    [[nodiscard]] uint64_t SizeBytes() const { return mHeldBytes; }
    // The bytes of the blocks handed out from the held slabs: neither a free
    // tail nor a tail left behind when a block did not fit counts, nor the
    // front of a slab freed within it (SetFreeWithinSlabs).
    [[nodiscard]] uint64_t UsedBytes() const
    {
        return mClosedUsedBytes + static_cast<uint64_t>(mFreeStartPointer - mOpenBegin) - mFreedFrontBytes;
    }
    [[nodiscard]] uint64_t SlabCount() const { return mSlabs.size(); }
    // Null for an arena over a BlockArena.
    [[nodiscard]] const std::shared_ptr<Slab::Manager>& Allocator() const { return mAllocator; }

private:
    // A Slab of the manager, or a block of the BlockArena (mSlab empty).
    struct Segment {
        Slab mSlab;
        std::shared_ptr<uint8_t> mBlock;
        uint8_t* mData = nullptr;
        uint64_t mSize = 0;
        uint64_t mUsed = 0;  // set when the arena stops carving from it
        uint64_t mFreedFront = 0;  // its first bytes, freed within it
    };

    std::list<Segment>::iterator FindContainingSlab(const void* p);
    // A closed slab of exactly `size` bytes (> 0), a block of the block
    // arena, holding a copy of them.
    [[nodiscard]] Segment CopyIntoOwnSlab(const uint8_t* bytes, uint64_t size);
    // Where the blocks carved from the slab end.
    [[nodiscard]] const uint8_t* UsedEnd(const Segment& segment) const;
    // Ends carving from the open slab: the next block starts a new one.
    void DropFreeRange();
    // Frees the bytes of the segment before `p` (FreeBefore within a slab).
    void FreeFrontOf(Segment& segment, const uint8_t* p);
    // Gives the segment's memory back to where it came from.
    void Return(Segment& segment);
    // Ends carving from the open slab (the newest, holding the free range):
    // its used bytes become fixed. The free range stays as it is.
    void CloseOpenSlab();

    std::shared_ptr<Slab::Manager> mAllocator;
    std::shared_ptr<BlockArena> mBlocks;
    uint64_t mSegmentBytes = 0;
    uint64_t mHeldBytes = 0;
    std::list<Segment> mSlabs;  // oldest first
    uint8_t* mFreeStartPointer = nullptr;
    uint8_t* mFreeEndPointer = nullptr;
    // The start of the open slab, null when there is none (then the free
    // range is empty too); the used bytes of every other held slab.
    uint8_t* mOpenBegin = nullptr;
    uint64_t mClosedUsedBytes = 0;
    uint64_t mFreedFrontBytes = 0;  // the sum of the segments' mFreedFront
    bool mPopulateNewSlabs = false;
    bool mFreeWithinSlabs = false;
};

} // namespace Varnel::Graph
