/*
 * Keeps the books on which analyzer frames are still wanted, while the frames themselves are
 * reached through their index. Pushed frames raise a count, the two release calls narrow the kept
 * range, and registered readers hold on to the range they saw when they were made. Whenever a
 * release or a departing reader may have freed frames, the owner's callback runs after the lock is
 * dropped and can ask GetRetainedRange what must stay. The two search functions work on a reader's
 * fixed range.
 */
#include "session/analyzer_frame_collection.h"

#include <algorithm>
#include <stdexcept>

namespace Varnel::Graph {

AnalyzerFrameCollection::AnalyzerFrameCollection(ReleaseCallback onRelease)
    : mOnRelease(std::move(onRelease)) {}

AnalyzerFrameCollection::~AnalyzerFrameCollection() = default;

uint64_t AnalyzerFrameCollection::GetMemoryUsage() const {
    return mMemoryUsage.load(std::memory_order_acquire);
}

uint64_t AnalyzerFrameCollection::GetFramesPushed() const {
    std::lock_guard lock(mMutex);
    return mFramesPushed;
}

FrameIndexRange AnalyzerFrameCollection::GetKeptRange() const {
    std::lock_guard lock(mMutex);
    uint64_t end = mFramesPushed;
    if (mKeptEnd && *mKeptEnd < end) {
        end = *mKeptEnd;
    }
    // The first kept index can lie above the end bound, and clamping it gives an empty range.
    // After ReleaseBefore(90) and ReleaseAtAndAfter(80) on 100 frames the result is {80, 80}.
    return {std::min(mFirstKept, end), end};
}

std::pair<uint64_t, FrameIndexRange> AnalyzerFrameCollection::RegisterReader() {
    std::lock_guard lock(mMutex);
    uint64_t end = mFramesPushed;
    if (mKeptEnd && *mKeptEnd < end) {
        end = *mKeptEnd;
    }
    // The range is fixed under the same lock that registers it, so no release can slip in between
    // the two.
    const FrameIndexRange range{std::min(mFirstKept, end), end};
    const uint64_t id = mNextReaderId++;
    mReaders.emplace(id, range);
    return {id, range};
}

void AnalyzerFrameCollection::UnregisterReader(uint64_t readerId) {
    bool heldEdge = false;
    {
        std::lock_guard lock(mMutex);
        const auto found = mReaders.find(readerId);
        if (found == mReaders.end()) {
            return;
        }
        const FrameIndexRange range = found->second;
        bool lowestBegin = true;
        bool highestEnd = true;
        for (const auto& [id, other] : mReaders) {
            if (id == readerId) {
                continue;
            }
            // The comparison is strict: another reader with the same begin still holds that edge,
            // so nothing is freed there. A reader of [20, 60) beside one of [0, 80) holds neither
            // edge, and a sole reader holds both.
            lowestBegin = lowestBegin && range.mBegin < other.mBegin;
            highestEnd = highestEnd && range.mEnd > other.mEnd;
        }
        heldEdge = lowestBegin || highestEnd;
        mReaders.erase(found);
    }
    if (heldEdge) {
        CallReleaseCallback();
    }
}

void AnalyzerFrameCollection::ReleaseBefore(uint64_t index) {
    {
        std::lock_guard lock(mMutex);
        // An index equal to the number pushed is allowed and drops all frames so far.
        if (index > mFramesPushed) {
            throw std::runtime_error("attempted to release data we do not have");
        }
        if (mFirstKept >= index) {
            return;
        }
        // The front stops at the end bound: with a bound of 40, ReleaseBefore(70) moves the first
        // kept frame to 40.
        uint64_t front = index;
        if (mKeptEnd && front > *mKeptEnd) {
            front = *mKeptEnd;
        }
        if (front <= mFirstKept) {
            return;
        }
        mFirstKept = front;
    }
    CallReleaseCallback();
}

void AnalyzerFrameCollection::ReleaseAtAndAfter(uint64_t index) {
    {
        std::lock_guard lock(mMutex);
        // The bound can be lowered but not raised. It may also lie beyond the frames pushed so
        // far, and then limits the later ones.
        if (mKeptEnd && *mKeptEnd <= index) {
            return;
        }
        mKeptEnd = index;
    }
    CallReleaseCallback();
}

void AnalyzerFrameCollection::AddFrames(uint64_t count, uint64_t bytes) {
    {
        std::lock_guard lock(mMutex);
        mFramesPushed += count;
    }
    mMemoryUsage.fetch_add(bytes, std::memory_order_acq_rel);
}

void AnalyzerFrameCollection::SetMemoryUsage(uint64_t bytes) {
    mMemoryUsage.store(bytes, std::memory_order_release);
}

std::optional<uint64_t> AnalyzerFrameCollection::GetEndBound() const {
    std::lock_guard lock(mMutex);
    return mKeptEnd;
}

FrameIndexRange AnalyzerFrameCollection::GetRetainedRange() const {
    std::lock_guard lock(mMutex);
    uint64_t end = mFramesPushed;
    if (mKeptEnd && *mKeptEnd < end) {
        end = *mKeptEnd;
    }
    FrameIndexRange range{std::min(mFirstKept, end), end};
    // The result is one span around the kept range and the readers' ranges, gaps included: kept
    // [50, 100) with a reader on [0, 10) gives [0, 100).
    for (const auto& [id, reader] : mReaders) {
        range.mBegin = std::min(range.mBegin, reader.mBegin);
        range.mEnd = std::max(range.mEnd, reader.mEnd);
    }
    return range;
}

void AnalyzerFrameCollection::CallReleaseCallback() {
    // Callers leave their lock scope first, so the callback may use the getters that take mMutex.
    if (mOnRelease) {
        mOnRelease(*this);
    }
}

AnalyzerFrameReader::AnalyzerFrameReader(const std::shared_ptr<AnalyzerFrameCollection>& collection)
    : mCollection(collection) {
    auto [id, range] = collection->RegisterReader();
    mId = id;
    mRange = range;
}

AnalyzerFrameReader::~AnalyzerFrameReader() {
    // The reader does not keep the collection alive. Once that is gone, there is nothing to
    // unregister from.
    if (auto collection = mCollection.lock()) {
        collection->UnregisterReader(mId);
    }
}

std::optional<uint64_t> FindLastFrameEndingNotAfter(const AnalyzerFrameReader& reader,
                                                    const GraphTime& time) {
    const auto collection = reader.Lock();
    const FrameIndexRange range = reader.GetRange();
    if (!collection || range.mBegin >= range.mEnd) {
        return std::nullopt;
    }
    // Invariant: frames before `low` end not after `time`; frames at or after
    // `high` end after it.
    uint64_t low = range.mBegin;
    uint64_t high = range.mEnd;
    while (low < high) {
        // Frame end times must not decrease with the index. With ends 10, 20, 30 and time 20,
        // middle 1 moves low to 2, middle 2 moves high to 2, and the answer is frame 1.
        const uint64_t middle = low + (high - low) / 2;
        if (collection->GetFrameEndTime(middle) <= time) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == range.mBegin) {
        return std::nullopt;
    }
    return low - 1;
}

std::optional<uint64_t> FindFirstFrameStartingNotBefore(const AnalyzerFrameReader& reader,
                                                        const GraphTime& time) {
    const auto collection = reader.Lock();
    const FrameIndexRange range = reader.GetRange();
    if (!collection || range.mBegin >= range.mEnd) {
        return std::nullopt;
    }
    uint64_t low = range.mBegin;
    uint64_t high = range.mEnd;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (collection->GetFrameStartTime(middle) < time) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // Every frame in the range starts before `time`, so none qualifies.
    if (low == range.mEnd) {
        return std::nullopt;
    }
    return low;
}

} // namespace Varnel::Graph
