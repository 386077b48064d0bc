#include "frame_db/frame_collections.h"

#include "varnel_base/assertions.h"

#include <cmath>
#include <limits>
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

} // namespace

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
    uint64_t total = 0;
    MemoryCallback callback;
    {
        std::lock_guard lock(mPagesMutex);
        // The count only changes under mPagesMutex, so it is the next index.
        const uint64_t index = GetFramesPushed();
        if (const auto bound = GetEndBound(); bound && index >= *bound) {
            throw std::runtime_error("Cannot push beyond the newest index to keep");
        }
        const uint64_t pageNumber = index / kFramesPerPage;
        if (mLastPage == nullptr || mLastPageNumber != pageNumber) {
            auto& page = mPages[pageNumber];
            if (!page) {
                page = std::make_unique<Page>();
                page->mFrames.reserve(kFramesPerPage);
            }
            mLastPage = page.get();
            mLastPageNumber = pageNumber;
        }
        Page& page = *mLastPage;
        page.mFrames.push_back(std::move(frame));
        const uint64_t bytes = FrameBytes(page.mFrames.back());
        page.mBytes += bytes;
        mBytes += bytes;
        total = mBytes;
        // Counted only once stored: a reader never sees a frame not yet here.
        AddFrames(1, bytes);
        if (mMemoryCallback) {
            callback = mMemoryCallback;
        }
    }
    if (callback) {
        callback(total);
    }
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
    const std::vector<Frame>& frames = found->second->mFrames;
    const uint64_t offset = index % kFramesPerPage;
    VARNEL_ASSERT(offset < frames.size());
    frame = frames[offset];
    return true;
}

template <typename Frame>
const Frame& FrameCollection<Frame>::FrameAt(uint64_t index) const
{
    std::lock_guard lock(mPagesMutex);
    const auto found = mPages.find(index / kFramesPerPage);
    VARNEL_ASSERT(found != mPages.end());
    const std::vector<Frame>& frames = found->second->mFrames;
    const uint64_t offset = index % kFramesPerPage;
    VARNEL_ASSERT(offset < frames.size());
    return frames[offset];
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
