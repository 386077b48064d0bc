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
#include <type_traits>
#include <utility>
#include <vector>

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
// collection of the process: a returned block is kept as it is while the
// kept ones stay within kKeptPageBytes, else given back to the system. Its
// contents are not discarded: a page writes every slot before reading it,
// and memory the system has to bring back costs far more than the kept
// bytes (a fault or a protection change per page on the first write).
template <typename Frame>
Slab::Manager& PagePool()
{
    constexpr uint64_t kBlockBytes = FrameCollection<Frame>::kFramesPerPage * sizeof(Frame);
    // Never destroyed: pages of collections that outlive static destruction
    // still give their blocks back.
    static auto* const pool =
        new Slab::Manager(kBlockBytes, std::max<uint64_t>(1, kKeptPageBytes / kBlockBytes), false);
    return *pool;
}

// The fields of a page's frames beyond their in-place room live in blocks of
// this size from one pool of the process, kept up to kKeptPageBytes.
constexpr uint64_t kFieldBlockBytes = uint64_t{1} << 20;
constexpr uint64_t kFieldsPerBlock = kFieldBlockBytes / sizeof(FrameV2Field);

Slab::Manager& FieldBlockPool()
{
    static auto* const pool = new Slab::Manager(kFieldBlockBytes, kKeptPageBytes / kFieldBlockBytes, false);
    return *pool;
}

// Field memory of one page: blocks handed out front to back, never moved
// nor reused while the page lives, so a frame's fields stay where they are
// until the page goes. Used under the collection's page lock.
class FieldArena {
public:
    FieldArena() = default;
    FieldArena(const FieldArena&) = delete;
    FieldArena& operator=(const FieldArena&) = delete;
    ~FieldArena()
    {
        for (Slab& block : mBlocks) {
            try {
                FieldBlockPool().Return(std::move(block));
            } catch (const std::exception&) {
                // A block the system would not discard is released instead.
            }
        }
    }

    // Raw memory for `count` fields; null when that is more than a block
    // holds. A refused block propagates.
    [[nodiscard]] FrameV2Field* Allocate(uint64_t count)
    {
        if (count > kFieldsPerBlock) {
            return nullptr;
        }
        if (mBlocks.empty() || kFieldsPerBlock - mUsed < count) {
            mBlocks.reserve(mBlocks.size() + 1);
            mBlocks.push_back(FieldBlockPool().Allocate());
            mUsed = 0;
        }
        auto* fields = reinterpret_cast<FrameV2Field*>(mBlocks.back().Data()) + mUsed;
        mUsed += count;
        return fields;
    }

private:
    std::vector<Slab> mBlocks;
    uint64_t mUsed = 0;  // fields handed out from the last block
};

// Builds a frame in the raw slot of a page. A FrameV2 frame with more fields
// than its in-place room gets them in the page's field memory, moved (or
// copied) one by one: the source keeps its own storage, so a caller that
// fills the same frames again allocates nothing per frame.
void ConstructFrame(void* slot, LegacyFrame&& frame, FieldArena&) { ::new (slot) LegacyFrame(frame); }
void ConstructFrame(void* slot, const LegacyFrame& frame, FieldArena&) { ::new (slot) LegacyFrame(frame); }

template <typename Source>
void ConstructFrameV2(void* slot, Source&& frame, FieldArena& arena)
{
    constexpr bool kMove = !std::is_const_v<std::remove_reference_t<Source>>;
    const uint64_t count = frame.mData.size();
    FrameV2Field* fields = count > FrameV2Fields::kInlineCapacity ? arena.Allocate(count) : nullptr;
    if (fields == nullptr) {
        ::new (slot) FrameV2Data(std::forward<Source>(frame));
        return;
    }
    auto* stored = ::new (slot) FrameV2Data;
    try {
        if constexpr (kMove) {
            stored->mType = std::move(frame.mType);
        } else {
            stored->mType = frame.mType;
        }
        stored->mGraphInterval = frame.mGraphInterval;
        const bool lent = stored->mData.UseLentStorage(fields, count);
        VARNEL_ASSERT(lent);
        for (auto& field : frame.mData) {
            if constexpr (kMove) {
                stored->mData.push_back(std::move(field));
            } else {
                stored->mData.push_back(field);
            }
        }
    } catch (...) {
        std::destroy_at(stored);
        throw;
    }
}

void ConstructFrame(void* slot, FrameV2Data&& frame, FieldArena& arena)
{
    ConstructFrameV2(slot, std::move(frame), arena);
}
void ConstructFrame(void* slot, const FrameV2Data& frame, FieldArena& arena) { ConstructFrameV2(slot, frame, arena); }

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
        // The frames first: their fields may live in mFields.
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
    FieldArena mFields;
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
void FrameCollection<Frame>::Reader::CopyFrames(uint64_t first, std::span<Frame> frames) const
{
    const auto base = mReader.Lock();
    if (!base) {
        throw std::runtime_error("Attempted to use Reader when its data collection has been destroyed.");
    }
    const FrameIndexRange range = mReader.GetRange();
    if (first < range.mBegin || first > range.mEnd || frames.size() > range.mEnd - first) {
        throw std::range_error("Attempt to call DataCollection::Reader::operator[] with out of bounds index");
    }
    static_cast<const FrameCollection&>(*base).CopyFramesAt(first, frames);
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
    Push(std::span<const Frame>(&frame, 1));
}

template <typename Frame>
void FrameCollection<Frame>::PushBack(Frame&& frame)
{
    Push(std::span<Frame>(&frame, 1));
}

template <typename Frame>
void FrameCollection<Frame>::PushBack(std::span<Frame> frames)
{
    Push(frames);
}

template <typename Frame>
template <typename Source>
void FrameCollection<Frame>::Push(std::span<Source> frames)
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
                Frame* frame = page.Frames() + page.mEnd;
                if constexpr (std::is_const_v<Source>) {
                    ConstructFrame(frame, frames[stored], page.mFields);
                } else {
                    ConstructFrame(frame, std::move(frames[stored]), page.mFields);
                }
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
void FrameCollection<Frame>::CopyFramesAt(uint64_t first, std::span<Frame> frames) const
{
    std::lock_guard lock(mPagesMutex);
    for (uint64_t copied = 0; copied < frames.size();) {
        const uint64_t index = first + copied;
        const auto found = mPages.find(index / kFramesPerPage);
        VARNEL_ASSERT(found != mPages.end());
        const Page& page = *found->second;
        const uint64_t offset = index % kFramesPerPage;
        const uint64_t count = std::min<uint64_t>(frames.size() - copied, kFramesPerPage - offset);
        VARNEL_ASSERT(page.Holds(offset) && page.Holds(offset + count - 1));
        std::copy_n(page.Frames() + offset, count, frames.begin() + static_cast<std::ptrdiff_t>(copied));
        copied += count;
    }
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
    // Fields beyond the in-place room count whether on the heap or in the
    // page's field memory.
    if (frame.mData.capacity() > FrameV2Fields::kInlineCapacity) {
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
