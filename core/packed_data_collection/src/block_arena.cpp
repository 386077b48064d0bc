#include "packed_data_collection/block_arena.h"

#include "varnel_base/assertions.h"

#include <utility>

namespace Varnel::Graph {

// Owns one slab; every block carved from it shares ownership of the holder.
struct BlockArena::Holder {
    Slab mSlab;
    std::weak_ptr<BlockArena> mArena;
    bool mKeep = false;  // false for a slab made for one large block

    Holder(Slab slab, std::weak_ptr<BlockArena> arena, bool keep)
        : mSlab(std::move(slab)), mArena(std::move(arena)), mKeep(keep)
    {
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    ~Holder()
    {
        if (!mKeep) {
            return;
        }
        if (const std::shared_ptr<BlockArena> arena = mArena.lock()) {
            arena->Keep(std::move(mSlab));
        }
    }
};

std::shared_ptr<BlockArena> BlockArena::Create(uint64_t slabSize, uint64_t maxKeptBytes)
{
    return std::make_shared<BlockArena>(slabSize, maxKeptBytes);
}

BlockArena::BlockArena(uint64_t slabSize, uint64_t maxKeptBytes) : mSlabSize(slabSize), mMaxKeptBytes(maxKeptBytes)
{
    VARNEL_ASSERT(slabSize > 0 && slabSize % kAlignment == 0, "Invalid slab size {}", slabSize);
}

BlockArena::~BlockArena() = default;

std::shared_ptr<BlockArena::Holder> BlockArena::MakeHolder(Slab slab, bool keep)
{
    return std::make_shared<Holder>(std::move(slab), weak_from_this(), keep);
}

std::shared_ptr<uint8_t> BlockArena::Allocate(uint64_t bytes)
{
    const uint64_t rounded = bytes == 0 ? kAlignment : (bytes + kAlignment - 1) / kAlignment * kAlignment;
    if (rounded > mSlabSize / 4) {
        Slab slab(rounded);
        slab.Populate();
        std::shared_ptr<Holder> holder = MakeHolder(std::move(slab), false);
        uint8_t* const data = holder->mSlab.Data();
        return {std::move(holder), data};
    }
    // The slab left behind is dropped after the lock is released: if its
    // blocks are gone already, dropping it hands it to Keep, which locks.
    std::shared_ptr<Holder> retired;
    std::unique_lock lock(mMutex);
    if (!mCurrent || mCurrentUsed + rounded > mSlabSize) {
        retired = std::exchange(mCurrent, MakeHolder(TakeSlab(), true));
        mCurrentUsed = 0;
    }
    uint8_t* const data = mCurrent->mSlab.Data() + mCurrentUsed;
    mCurrentUsed += rounded;
    std::shared_ptr<uint8_t> block(mCurrent, data);
    lock.unlock();
    retired.reset();
    return block;
}

Slab BlockArena::TakeSlab()
{
    if (!mKept.empty()) {
        Slab slab = std::move(mKept.back());
        mKept.pop_back();
        return slab;
    }
    Slab slab(mSlabSize);
    slab.Populate();
    return slab;
}

uint64_t BlockArena::KeptSlabCount() const
{
    std::lock_guard lock(mMutex);
    return mKept.size();
}

void BlockArena::Keep(Slab slab) noexcept
{
    std::lock_guard lock(mMutex);
    if ((mKept.size() + 1) * mSlabSize > mMaxKeptBytes) {
        return;  // the slab is released as it goes out of scope
    }
    try {
        mKept.push_back(std::move(slab));
    } catch (...) {
        // No room to note it: the slab is released instead (it is left in
        // `slab` when push_back throws).
    }
}

} // namespace Varnel::Graph
