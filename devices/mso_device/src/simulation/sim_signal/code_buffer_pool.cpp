/*
 * Recycles sample vectors so that repeated requests can reuse memory instead of allocating. Take
 * hands out an empty vector whose deleter passes it to GiveBack, which keeps it only while the
 * pool is open. One mutex guards the kept queue and the open flag.
 */
#include "mso_device/simulation/sim_signal/code_buffer_pool.h"

#include <utility>

namespace Varnel {

std::shared_ptr<CodeBufferPool> CodeBufferPool::Create()
{
    return std::shared_ptr<CodeBufferPool>(new CodeBufferPool());
}

std::shared_ptr<std::vector<int16_t>> CodeBufferPool::Take(std::size_t samples)
{
    std::unique_ptr<std::vector<int16_t>> codes;
    {
        const std::lock_guard lock(mMutex);
        auto best = mKept.end();
        for (auto it = mKept.begin(); it != mKept.end(); ++it) {
            const std::size_t capacity = (*it)->capacity();
            // Best fit with at most one eighth spare: for 800 samples, capacities 800 to 900
            // qualify, and the smallest wins.
            if (capacity >= samples && capacity - samples <= samples / 8 &&
                (best == mKept.end() || capacity < (*best)->capacity())) {
                best = it;
            }
        }
        if (best != mKept.end()) {
            codes = std::move(*best);
            mKept.erase(best);
        }
    }
    if (!codes) {
        codes = std::make_unique<std::vector<int16_t>>();
        codes->reserve(samples);
    }
    codes->clear();
    // The deleter's shared pointer keeps the pool alive until the last lent buffer returns.
    return {codes.release(), [pool = shared_from_this()](std::vector<int16_t>* given) { pool->GiveBack(given); }};
}

void CodeBufferPool::GiveBack(std::vector<int16_t>* codes)
{
    // Declared before the lock: what is not kept is freed after it.
    std::unique_ptr<std::vector<int16_t>> owned(codes);
    std::unique_ptr<std::vector<int16_t>> oldest;
    const std::lock_guard lock(mMutex);
    if (!mOpen) {
        return;
    }
    // When full, the longest-kept buffer makes room for the newest.
    if (mKept.size() == kMostKept) {
        oldest = std::move(mKept.front());
        mKept.pop_front();
    }
    mKept.push_back(std::move(owned));
}

void CodeBufferPool::Open()
{
    const std::lock_guard lock(mMutex);
    mOpen = true;
}

void CodeBufferPool::Close()
{
    // Destroyed after the lock is released, so freeing the buffers doesn't block other threads.
    std::deque<std::unique_ptr<std::vector<int16_t>>> kept;
    const std::lock_guard lock(mMutex);
    mOpen = false;
    kept.swap(mKept);
}

std::size_t CodeBufferPool::KeptCount() const
{
    const std::lock_guard lock(mMutex);
    return mKept.size();
}

} // namespace Varnel
