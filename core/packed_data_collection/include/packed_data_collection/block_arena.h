#pragma once

// Memory for blocks that live as long as a capture keeps them: blocks are
// carved in turn out of slabs that are brought into memory whole when made
// (on huge pages where the system has them), so whoever fills a block pays
// neither a page fault per page nor a zero-fill it would overwrite. A slab
// goes back to the arena once the arena has moved on to another one and every
// block in it is dropped; returned slabs adding up to at most `maxKeptBytes`
// are kept, as they are, for the next blocks, and the others are released.
// A block larger than a quarter of a slab gets a slab of its own, released
// when the block is dropped.
//
// Shared by std::shared_ptr; any thread may allocate or drop a block. Blocks
// may outlive the arena (their slabs are then released as they empty).

#include "packed_data_collection/slab.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Varnel::Graph {

class BlockArena : public std::enable_shared_from_this<BlockArena> {
public:
    static constexpr uint64_t kAlignment = 64;

    // `slabSize` is a non-zero multiple of kAlignment (asserted).
    [[nodiscard]] static std::shared_ptr<BlockArena> Create(uint64_t slabSize, uint64_t maxKeptBytes);

    BlockArena(uint64_t slabSize, uint64_t maxKeptBytes);
    BlockArena(const BlockArena&) = delete;
    BlockArena& operator=(const BlockArena&) = delete;
    ~BlockArena();

    [[nodiscard]] uint64_t SlabSize() const { return mSlabSize; }

    // `bytes` of memory aligned to kAlignment, with undefined contents; the
    // memory stays valid while a copy of the pointer lives. Never null, also
    // for 0 bytes. Throws std::runtime_error as Slab's constructor does when
    // the system refuses a new slab.
    [[nodiscard]] std::shared_ptr<uint8_t> Allocate(uint64_t bytes);

    [[nodiscard]] uint64_t KeptSlabCount() const;

private:
    struct Holder;
    [[nodiscard]] std::shared_ptr<Holder> MakeHolder(Slab slab, bool keep);
    // A kept slab, else a new one brought into memory. REQUIRES: mMutex held.
    [[nodiscard]] Slab TakeSlab();
    // Called when the last block of a slab the arena has moved past is
    // dropped, on the dropping thread.
    void Keep(Slab slab) noexcept;

    const uint64_t mSlabSize;
    const uint64_t mMaxKeptBytes;
    mutable std::mutex mMutex;  // guards the members below; a leaf lock
    std::shared_ptr<Holder> mCurrent;  // the slab blocks are carved from
    uint64_t mCurrentUsed = 0;         // its bytes handed out
    std::vector<Slab> mKept;
};

} // namespace Varnel::Graph
