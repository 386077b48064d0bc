#pragma once

// The frame collections that analyzers fill: AnalyzerDataCollection holds
// FrameV2Data records, LegacyAnalyzerDataCollection the analyzer library's
// fixed-size LegacyFrame records. Both keep their frames by collection index
// (counted from the first frame ever pushed) in pages of kFramesPerPage
// frames, and derive from AnalyzerFrameCollection, which keeps the kept range
// and the reader registry, so that the data collection manager registers,
// measures and trims them.
//
// A collection is owned through std::shared_ptr (GetReader needs it). Every
// member may be called from any thread. Lock order: mPagesMutex, then the
// base's mutex (the base never calls out while holding its own).
//
// Memory: a page is allocated when the first frame of its index range is
// pushed; it is freed once every frame on it lies outside the retained range
// (the kept range widened by the registered readers). A page's memory is one
// block of room for kFramesPerPage frames that never moves; the blocks of
// freed pages are kept as they are (not discarded), per frame type and up to
// a bound for the process, and handed to the next page of any collection, so
// that a new analysis run writes into memory already mapped instead of
// faulting in fresh pages.
// FrameV2 fields beyond a frame's in-place room are stored in the page's own
// field memory (blocks of a pool kept the same way), so storing a frame
// allocates nothing per frame; they stay in place as long as the page.

#include "graph_data/frame_v2_data.h"
#include "session/analyzer_frame_collection.h"

#include "varnel_base/graph_time.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace Varnel::Graph {

// One frame of the analyzer library: sample numbers (the ending sample
// inclusive, so the frame covers [mStartingSampleInclusive,
// mEndingSampleInclusive + 1)), two data words, a type and flag bits.
struct LegacyFrame {
    int64_t mStartingSampleInclusive = 0;
    int64_t mEndingSampleInclusive = 0;
    uint64_t mData1 = 0;
    uint64_t mData2 = 0;
    uint8_t mType = 0;
    uint8_t mFlags = 0;

    [[nodiscard]] bool operator==(const LegacyFrame& other) const = default;
};

template <typename Frame>
class FrameCollection : public AnalyzerFrameCollection,
                        public std::enable_shared_from_this<FrameCollection<Frame>> {
public:
    static constexpr uint64_t kFramesPerPage = 65536;
    // Told the new memory total after every change.
    using MemoryCallback = std::function<void(uint64_t bytes)>;

    // A registered snapshot of the kept range [GetFirstIndex(), GetLastIndex())
    // at creation; frames in it are not freed while it lives. Holds only a weak
    // reference to its collection. Used by one thread.
    class Reader {
    public:
        explicit Reader(const std::shared_ptr<FrameCollection>& collection);
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        [[nodiscard]] uint64_t GetFirstIndex() const { return mReader.GetRange().mBegin; }
        [[nodiscard]] uint64_t GetLastIndex() const { return mReader.GetRange().mEnd; }
        [[nodiscard]] uint64_t Size() const { return GetLastIndex() - GetFirstIndex(); }
        [[nodiscard]] bool Empty() const { return Size() == 0; }

        // The frame at a collection index. Throws std::runtime_error "Attempted
        // to use Reader when its data collection has been destroyed." and
        // std::range_error "Attempt to call DataCollection::Reader::operator[]
        // with out of bounds index" (index outside the reader's range). The
        // reference stays valid while this reader lives.
        [[nodiscard]] const Frame& operator[](uint64_t index) const;
        // Copies the frames at [first, first + frames.size()) under one lock
        // of the collection; the same errors as operator[] when any of them
        // lies outside the reader's range (then nothing is copied).
        void CopyFrames(uint64_t first, std::span<Frame> frames) const;

    private:
        AnalyzerFrameReader mReader;
    };

    // `onReaderReleased` runs, outside every lock of the collection, after a
    // release or a reader's end may have let frames go.
    explicit FrameCollection(std::function<void()> onReaderReleased = {});
    ~FrameCollection() override;

    // Requires ownership by a std::shared_ptr.
    [[nodiscard]] Reader GetReader();

    // Copies the frame to the next index. Throws std::runtime_error "Cannot
    // push beyond the newest index to keep" when ReleaseAtAndAfter bounded
    // the collection at or below the next index.
    void PushBack(const Frame& frame);
    // The same, taking the frame over instead of copying it.
    void PushBack(Frame&& frame);
    // Takes the frames over, in order, to the next indices, under one lock
    // and with one memory report. Frames that fit below the end bound are
    // kept even when a later one does not; then the same error as PushBack.
    // `frames` is left with moved-from frames; a FrameV2 frame's field list
    // keeps its storage, ready to be filled again.
    void PushBack(std::span<Frame> frames);

    void SetMemoryCallback(MemoryCallback callback);

    // Copies the frame at an index of the kept range, without registering a
    // reader; false for an index outside it.
    [[nodiscard]] bool CopyKeptFrame(uint64_t index, Frame& frame) const;

    // Frames released from the front so far (the first kept index).
    [[nodiscard]] uint64_t GetReleasedFrameCount() const { return GetKeptRange().mBegin; }

protected:
    // Heap bytes a frame holds, its own size included.
    [[nodiscard]] virtual uint64_t FrameBytes(const Frame& frame) const = 0;
    // The frame at an index the retained range holds.
    [[nodiscard]] const Frame& FrameAt(uint64_t index) const;
    // Copies of the frames from an index on; the retained range holds them.
    void CopyFramesAt(uint64_t first, std::span<Frame> frames) const;

private:
    struct Page;

    // Stores copies (const Source) or takes the frames over.
    template <typename Source>
    void Push(std::span<Source> frames);
    // REQUIRES: mPagesMutex held. The page that takes the frame of `index`,
    // the next index; created when new.
    Page& PageLocked(uint64_t index);
    void ReleaseUnneededPages();
    void ReportMemory(uint64_t bytes);

    std::function<void()> mOnReaderReleased;
    mutable std::mutex mPagesMutex;  // guards the members below
    std::map<uint64_t, std::unique_ptr<Page>> mPages;  // by page number
    // The page frames were last pushed to, while it is held.
    Page* mLastPage = nullptr;
    uint64_t mLastPageNumber = 0;
    uint64_t mBytes = 0;
    MemoryCallback mMemoryCallback;
};

extern template class FrameCollection<FrameV2Data>;
extern template class FrameCollection<LegacyFrame>;

// Frame times are the frames' own intervals.
class AnalyzerDataCollection final : public FrameCollection<FrameV2Data> {
public:
    using FrameCollection::FrameCollection;

    [[nodiscard]] GraphTime GetFrameStartTime(uint64_t index) const override;
    [[nodiscard]] GraphTime GetFrameEndTime(uint64_t index) const override;

protected:
    [[nodiscard]] uint64_t FrameBytes(const FrameV2Data& frame) const override;
};

// Frame times come from the sample numbers through the channel's sampling
// configuration: a frame spans [starting sample, ending sample + 1).
class LegacyAnalyzerDataCollection final : public FrameCollection<LegacyFrame> {
public:
    // Throws std::invalid_argument when the configuration's rate is not a
    // positive finite number.
    explicit LegacyAnalyzerDataCollection(SamplingConfiguration sampling,
                                          std::function<void()> onReaderReleased = {});

    [[nodiscard]] GraphTime GetFrameStartTime(uint64_t index) const override;
    [[nodiscard]] GraphTime GetFrameEndTime(uint64_t index) const override;

protected:
    [[nodiscard]] uint64_t FrameBytes(const LegacyFrame& frame) const override;

private:
    SamplingConfiguration mSampling;
};

} // namespace Varnel::Graph
