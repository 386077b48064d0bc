#pragma once

// The part of an analyzer's frame collection that the data collection manager
// registers, measures and trims: frames kept by index in time order (each
// with a start and an end time), the count of frames pushed, the kept index
// range, a registry of readers over index ranges and a release callback.
// The frame database's collection derives from it and supplies the frame
// times; everything here is about indices.
//
// Thread safety: every member may be called from any thread. One mutex
// (mMutex) guards the bookkeeping; the release callback runs after it is
// released and must not be called back into under a caller's lock that the
// callback takes.

#include "varnel_base/graph_time.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace Varnel::Graph {

// Half-open range of frame indices [mBegin, mEnd).
struct FrameIndexRange {
    uint64_t mBegin = 0;
    uint64_t mEnd = 0;

    [[nodiscard]] bool operator==(const FrameIndexRange&) const = default;
};

class AnalyzerFrameCollection {
public:
    // Called after the kept range or the reader registry changed in a way that
    // may let the collection free frames.
    using ReleaseCallback = std::function<void(AnalyzerFrameCollection& collection)>;

    explicit AnalyzerFrameCollection(ReleaseCallback onRelease = {});
    virtual ~AnalyzerFrameCollection();
    AnalyzerFrameCollection(const AnalyzerFrameCollection&) = delete;
    AnalyzerFrameCollection& operator=(const AnalyzerFrameCollection&) = delete;

    // Times of a frame that lies in a registered reader's range.
    [[nodiscard]] virtual GraphTime GetFrameStartTime(uint64_t index) const = 0;
    [[nodiscard]] virtual GraphTime GetFrameEndTime(uint64_t index) const = 0;

    // Bytes held by the collection's frames (atomic read).
    [[nodiscard]] uint64_t GetMemoryUsage() const;
    [[nodiscard]] uint64_t GetFramesPushed() const;
    // From the first kept index to the number of frames pushed, or to the end
    // bound when that is set and smaller.
    [[nodiscard]] FrameIndexRange GetKeptRange() const;

    // Registers a reader over the kept range; returns its id and range.
    [[nodiscard]] std::pair<uint64_t, FrameIndexRange> RegisterReader();
    // Removes a reader; calls the release callback when it held the lowest
    // begin or the highest end of all readers. An unknown id does nothing.
    void UnregisterReader(uint64_t readerId);

    // Releases the frames before `index`. Throws std::runtime_error
    // "attempted to release data we do not have" when `index` exceeds the
    // frames pushed; nothing changes when the first kept index is already at
    // or above it; never moves the front past the end bound.
    void ReleaseBefore(uint64_t index);
    // Releases the frames from `index` on (0 keeps none); a bound that
    // already keeps fewer frames stays.
    void ReleaseAtAndAfter(uint64_t index);

protected:
    // For the owner of the frames: `count` frames of `bytes` were appended.
    void AddFrames(uint64_t count, uint64_t bytes);
    void SetMemoryUsage(uint64_t bytes);
    // The end bound set by ReleaseAtAndAfter, if any.
    [[nodiscard]] std::optional<uint64_t> GetEndBound() const;
    // The frames the owner must still hold: the kept range widened to cover
    // every registered reader's range.
    [[nodiscard]] FrameIndexRange GetRetainedRange() const;

private:
    void CallReleaseCallback();

    ReleaseCallback mOnRelease;
    mutable std::mutex mMutex;  // guards the members below except mMemoryUsage
    std::map<uint64_t, FrameIndexRange> mReaders;
    uint64_t mNextReaderId = 0;
    uint64_t mFramesPushed = 0;
    uint64_t mFirstKept = 0;
    std::optional<uint64_t> mKeptEnd;
    std::atomic<uint64_t> mMemoryUsage{0};
};

// A registered reader over the kept range of a frame collection. Holds only a
// weak reference: destroying it unregisters the reader when the collection
// still exists. Used by one thread.
class AnalyzerFrameReader {
public:
    explicit AnalyzerFrameReader(const std::shared_ptr<AnalyzerFrameCollection>& collection);
    ~AnalyzerFrameReader();
    AnalyzerFrameReader(const AnalyzerFrameReader&) = delete;
    AnalyzerFrameReader& operator=(const AnalyzerFrameReader&) = delete;

    [[nodiscard]] FrameIndexRange GetRange() const { return mRange; }
    // Empty when the collection is gone.
    [[nodiscard]] std::shared_ptr<AnalyzerFrameCollection> Lock() const { return mCollection.lock(); }

private:
    std::weak_ptr<AnalyzerFrameCollection> mCollection;
    uint64_t mId = 0;
    FrameIndexRange mRange;
};

// Bisection over the reader's range for the last frame whose end time is not
// after `time`; empty when the first frame of the range already ends after it
// (or the range is empty, or the collection is gone).
[[nodiscard]] std::optional<uint64_t> FindLastFrameEndingNotAfter(const AnalyzerFrameReader& reader,
                                                                  const GraphTime& time);
// Bisection for the first frame whose start time is not before `time`; empty
// when every frame of the range starts before it.
[[nodiscard]] std::optional<uint64_t> FindFirstFrameStartingNotBefore(
    const AnalyzerFrameReader& reader, const GraphTime& time);

} // namespace Varnel::Graph
