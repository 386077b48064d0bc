#include "frame_db/frame_collections.h"

#include "packed_data_collection/slab.h"
#include "varnel_base/assertions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

namespace {

// Strings longer than the small-string buffer live on the heap.
uint64_t StringHeapBytes(const std::string& text)
{
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

uint64_t ValueHeapBytes(const FrameV2Value& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) {
        return StringHeapBytes(*text);
    }
    if (const auto* bytes = std::get_if<ByteString>(&value)) {
        return bytes->capacity() > ByteString().capacity() ? bytes->capacity() : 0;
    }
    return 0;
}

// The memory of freed pages kept for reuse, at most this much per frame type.
constexpr uint64_t kKeptPageBytes = uint64_t{64} << 20;

// Blocks of one size for the pages of one frame type, shared by every
// collection of the process: a returned block is kept (its contents
// discarded) while the kept ones stay within kKeptPageBytes, else given back
// to the system.
template <typename Frame>
Slab::Manager& PagePool()
{
    constexpr uint64_t kBlockBytes = FrameCollection<Frame>::kFramesPerPage * sizeof(Frame);
    // Never destroyed: pages of collections that outlive static destruction
    // still give their blocks back.
    static auto* const pool = new Slab::Manager(kBlockBytes, std::max<uint64_t>(1, kKeptPageBytes / kBlockBytes));
    return *pool;
}

} // namespace

// Room for kFramesPerPage frames in one block that never moves; the frames
// at offsets [mBegin, mEnd) are constructed. A page made again after every
// frame was released starts at the next index's offset: the slots below it
// belong to released frames and are never read.
template <typename Frame>
struct FrameCollection<Frame>::Page {
    explicit Page(uint64_t begin) : mMemory(PagePool<Frame>().Allocate()), mBegin(begin), mEnd(begin) {}
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page()
    {
        std::destroy(Frames() + mBegin, Frames() + mEnd);
        try {
            PagePool<Frame>().Return(std::move(mMemory));
        } catch (const std::exception&) {
            // A block the system would not discard is released instead.
        }
    }

    [[nodiscard]] Frame* Frames() const { return std::launder(reinterpret_cast<Frame*>(mMemory.Data())); }
    [[nodiscard]] bool Holds(uint64_t offset) const { return offset >= mBegin && offset < mEnd; }

    Slab mMemory;
    uint64_t mBegin = 0;
    uint64_t mEnd = 0;
    uint64_t mBytes = 0;
};

template <typename Frame>
FrameCollection<Frame>::Reader::Reader(const std::shared_ptr<FrameCollection>& collection)
    : mReader(collection)
{
}

template <typename Frame>
const Frame& FrameCollection<Frame>::Reader::operator[](uint64_t index) const
{
    const auto base = mReader.Lock();
    if (!base) {
        throw std::runtime_error("Attempted to use Reader when its data collection has been destroyed.");
    }
    const FrameIndexRange range = mReader.GetRange();
    if (index < range.mBegin || index >= range.mEnd) {
        throw std::range_error("Attempt to call DataCollection::Reader::operator[] with out of bounds index");
    }
    return static_cast<const FrameCollection&>(*base).FrameAt(index);
}

template <typename Frame>
FrameCollection<Frame>::FrameCollection(std::function<void()> onReaderReleased)
    : AnalyzerFrameCollection([](AnalyzerFrameCollection& self) {
          static_cast<FrameCollection&>(self).ReleaseUnneededPages();
      }),
      mOnReaderReleased(std::move(onReaderReleased))
{
}

template <typename Frame>
FrameCollection<Frame>::~FrameCollection() = default;

template <typename Frame>
typename FrameCollection<Frame>::Reader FrameCollection<Frame>::GetReader()
{
    return Reader(this->shared_from_this());
}

template <typename Frame>
void FrameCollection<Frame>::PushBack(const Frame& frame)
{
    PushBack(Frame(frame));
}

template <typename Frame>
void FrameCollection<Frame>::PushBack(Frame&& frame)
{
    PushBack(std::span<Frame>(&frame, 1));
}

template <typename Frame>
void FrameCollection<Frame>::PushBack(std::span<Frame> frames)
{
    if (frames.empty()) {
        return;
    }
    uint64_t total = 0;
    uint64_t stored = 0;
    MemoryCallback callback;
    {
        std::lock_guard lock(mPagesMutex);
        // The count only changes under mPagesMutex, so it is the next index.
        const uint64_t first = GetFramesPushed();
        const auto bound = GetEndBound();
        const uint64_t room = !bound ? frames.size() : *bound > first ? *bound - first : 0;
        const uint64_t count = std::min<uint64_t>(frames.size(), room);
        uint64_t bytes = 0;
        // Counted only once stored: a reader never sees a frame not yet here.
        // Frames stored before a failure (a page the system refused) are
        // counted all the same.
        const auto countStored = [&] {
            if (stored > 0) {
                mBytes += bytes;
                total = mBytes;
                AddFrames(stored, bytes);
                callback = mMemoryCallback;
            }
        };
        try {
            for (; stored < count; ++stored) {
                Page& page = PageLocked(first + stored);
                Frame* frame =
                    ::new (static_cast<void*>(page.Frames() + page.mEnd)) Frame(std::move(frames[stored]));
                ++page.mEnd;
                const uint64_t frameBytes = FrameBytes(*frame);
                page.mBytes += frameBytes;
                bytes += frameBytes;
            }
        } catch (...) {
            countStored();
            throw;
        }
        countStored();
    }
    if (callback) {
        callback(total);
    }
    if (stored < frames.size()) {
        throw std::runtime_error("Cannot push beyond the newest index to keep");
    }
}

template <typename Frame>
typename FrameCollection<Frame>::Page& FrameCollection<Frame>::PageLocked(uint64_t index)
{
    const uint64_t pageNumber = index / kFramesPerPage;
    if (mLastPage == nullptr || mLastPageNumber != pageNumber) {
        auto& page = mPages[pageNumber];
        if (!page) {
            page = std::make_unique<Page>(index % kFramesPerPage);
        }
        mLastPage = page.get();
        mLastPageNumber = pageNumber;
    }
    VARNEL_ASSERT(mLastPage->mEnd == index % kFramesPerPage);
    return *mLastPage;
}

template <typename Frame>
void FrameCollection<Frame>::SetMemoryCallback(MemoryCallback callback)
{
    std::lock_guard lock(mPagesMutex);
    mMemoryCallback = std::move(callback);
}

template <typename Frame>
bool FrameCollection<Frame>::CopyKeptFrame(uint64_t index, Frame& frame) const
{
    std::lock_guard lock(mPagesMutex);
    const FrameIndexRange kept = GetKeptRange();
    if (index < kept.mBegin || index >= kept.mEnd) {
        return false;
    }
    const auto found = mPages.find(index / kFramesPerPage);
    VARNEL_ASSERT(found != mPages.end());
    const Page& page = *found->second;
    const uint64_t offset = index % kFramesPerPage;
    VARNEL_ASSERT(page.Holds(offset));
    frame = page.Frames()[offset];
    return true;
}

template <typename Frame>
const Frame& FrameCollection<Frame>::FrameAt(uint64_t index) const
{
    std::lock_guard lock(mPagesMutex);
    const auto found = mPages.find(index / kFramesPerPage);
    VARNEL_ASSERT(found != mPages.end());
    const Page& page = *found->second;
    const uint64_t offset = index % kFramesPerPage;
    VARNEL_ASSERT(page.Holds(offset));
    return page.Frames()[offset];
}

template <typename Frame>
void FrameCollection<Frame>::ReleaseUnneededPages()
{
    bool freed = false;
    uint64_t total = 0;
    MemoryCallback callback;
    {
        std::lock_guard lock(mPagesMutex);
        const FrameIndexRange retained = GetRetainedRange();
        for (auto it = mPages.begin(); it != mPages.end();) {
            const uint64_t pageBegin = it->first * kFramesPerPage;
            const uint64_t pageEnd = pageBegin + kFramesPerPage;
            const bool empty = retained.mBegin >= retained.mEnd;
            if (empty || pageEnd <= retained.mBegin || pageBegin >= retained.mEnd) {
                mBytes -= it->second->mBytes;
                if (it->second.get() == mLastPage) {
                    mLastPage = nullptr;
                }
                it = mPages.erase(it);
                freed = true;
            } else {
                ++it;
            }
        }
        total = mBytes;
        if (freed) {
            SetMemoryUsage(total);
            callback = mMemoryCallback;
        }
    }
    if (callback) {
        callback(total);
    }
    if (mOnReaderReleased) {
        mOnReaderReleased();
    }
}

template class FrameCollection<FrameV2Data>;
template class FrameCollection<LegacyFrame>;

GraphTime AnalyzerDataCollection::GetFrameStartTime(uint64_t index) const
{
    return FrameAt(index).mGraphInterval.mBegin;
}

GraphTime AnalyzerDataCollection::GetFrameEndTime(uint64_t index) const
{
    return FrameAt(index).mGraphInterval.mEnd;
}

uint64_t AnalyzerDataCollection::FrameBytes(const FrameV2Data& frame) const
{
    uint64_t bytes = sizeof(FrameV2Data) + StringHeapBytes(frame.mType);
    if (frame.mData.capacity() > decltype(frame.mData)().capacity()) {
        bytes += frame.mData.capacity() * sizeof(FrameV2Field);
    }
    for (const FrameV2Field& field : frame.mData) {
        bytes += StringHeapBytes(field.mName) + ValueHeapBytes(field.mValue);
    }
    return bytes;
}

LegacyAnalyzerDataCollection::LegacyAnalyzerDataCollection(SamplingConfiguration sampling,
                                                           std::function<void()> onReaderReleased)
    : FrameCollection(std::move(onReaderReleased)), mSampling(sampling)
{
    if (!std::isfinite(mSampling.mSampleRate) || mSampling.mSampleRate <= 0.0) {
        throw std::invalid_argument("a legacy frame collection needs a positive, finite sample rate");
    }
}

GraphTime LegacyAnalyzerDataCollection::GetFrameStartTime(uint64_t index) const
{
    const LegacyFrame& frame = FrameAt(index);
    return SampleIntervalToGraphInterval({frame.mStartingSampleInclusive, frame.mStartingSampleInclusive},
                                         mSampling)
        .mBegin;
}

GraphTime LegacyAnalyzerDataCollection::GetFrameEndTime(uint64_t index) const
{
    const LegacyFrame& frame = FrameAt(index);
    // The ending sample is inclusive; the largest sample number has no successor.
    const int64_t end = frame.mEndingSampleInclusive == std::numeric_limits<int64_t>::max()
                            ? frame.mEndingSampleInclusive
                            : frame.mEndingSampleInclusive + 1;
    return SampleIntervalToGraphInterval({end, end}, mSampling).mEnd;
}

uint64_t LegacyAnalyzerDataCollection::FrameBytes(const LegacyFrame&) const
{
    return sizeof(LegacyFrame);
}

} // namespace Varnel::Graph
