/*
 * Collects what an analyzer produces (frames, markers, bubble and tabular text) and tells the host
 * about it through callbacks. Frames added before SetSamplingConfiguration wait in a pending list,
 * then move into the collection built there; GetFrame reads from whichever holds them. Memory
 * growth of frames and markers gathers in a counter and is reported in steps or at CommitResults.
 * Markers sit in one sample-sorted list per channel, cut into chunks that a process-wide store
 * recycles. Bubble and tabular text is made on demand: the buffer is cleared, then a Generate
 * method of the derived class fills it. Separate mutexes guard frames, callbacks and markers; the
 * text buffers have none.
 */
#include "analyzer_library/analyzer_results.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Varnel::Graph::AnalyzerDataCollection;
using Varnel::Graph::FrameV2Data;
using Varnel::Graph::LegacyAnalyzerDataCollection;
using Varnel::Graph::SamplingConfiguration;

// The V2 collection exists from construction on and is not replaced here, which is why GetFramesV2
// can hand out the pointer without a lock.
AnalyzerResultsData::AnalyzerResultsData() : mFramesV2(std::make_shared<AnalyzerDataCollection>()) {}

AnalyzerResultsData::~AnalyzerResultsData() = default;

// Null until SetSamplingConfiguration has run. The caller shares ownership, so the collection
// outlives this object if it is still in use.
std::shared_ptr<LegacyAnalyzerDataCollection> AnalyzerResultsData::GetFrames() const
{
    std::lock_guard lock(mFramesMutex);
    return mFrames;
}

std::shared_ptr<AnalyzerDataCollection> AnalyzerResultsData::GetFramesV2() const
{
    return mFramesV2;
}

// The first call creates the frame collection and moves the pending frames into it; later calls
// change the stored configuration and nothing else.
void AnalyzerResultsData::SetSamplingConfiguration(const SamplingConfiguration& sampling)
{
    // Built before the lock is taken, so appenders do not wait for the allocation. On a repeated
    // call this new collection is dropped unused.
    auto frames = std::make_shared<LegacyAnalyzerDataCollection>(sampling);
    std::lock_guard lock(mFramesMutex);
    if (mFrames) {
        // Frames already carry their times: keep the collection, only the
        // reported configuration changes.
        mSampling = sampling;
        return;
    }
    // Pending frames go in first and in order, so the indexes AddFrame has already returned stay
    // valid in the collection.
    for (const Frame& frame : mPendingFrames) {
        frames->PushBack(frame);
    }
    mPendingFrames.clear();
    mPendingFrames.shrink_to_fit();
    mFrames = std::move(frames);
    // Published last: once this pointer is visible, AppendFrame pushes without the lock, and a
    // frame pushed before the pending ones were moved would take a wrong index. The release pairs
    // with the acquire loads in AppendFrame and GetFrame.
    mFramesSet.store(mFrames.get(), std::memory_order_release);
    mSampling = sampling;
}

std::optional<SamplingConfiguration> AnalyzerResultsData::GetSamplingConfiguration() const
{
    std::lock_guard lock(mFramesMutex);
    return mSampling;
}

void AnalyzerResultsData::SetMemoryChangeCallback(std::function<void(int64_t)> callback)
{
    std::lock_guard lock(mCallbacksMutex);
    mCallbacks.mMemoryChange = std::move(callback);
}

// Clearing the bits makes the new callback hear of channels that were already reported to the
// previous one, at their next marker.
void AnalyzerResultsData::SetAddMarkerChannelCallback(std::function<void(const Channel&)> callback)
{
    std::lock_guard lock(mCallbacksMutex);
    mCallbacks.mAddMarkerChannel = std::move(callback);
    mMarkerChannelsNotified.store(0, std::memory_order_relaxed);
}

void AnalyzerResultsData::SetDestroyCallback(std::function<void()> callback)
{
    std::lock_guard lock(mCallbacksMutex);
    mCallbacks.mDestroy = std::move(callback);
}

void AnalyzerResultsData::SetReportProgressCallback(std::function<void(int64_t)> callback)
{
    std::lock_guard lock(mCallbacksMutex);
    mCallbacks.mReportProgress = std::move(callback);
}

void AnalyzerResultsData::SetExportProgressCallback(std::function<void(double)> callback)
{
    std::lock_guard lock(mCallbacksMutex);
    mCallbacks.mExportProgress = std::move(callback);
}

// The callbacks are invoked with mCallbacksMutex held, so taking it here waits for one running on
// another thread. After the return none of the old callbacks is called again.
void AnalyzerResultsData::DisconnectCallbacks()
{
    Callbacks old;
    {
        std::lock_guard lock(mCallbacksMutex);
        std::swap(old, mCallbacks);
        mMarkerChannelsNotified.store(0, std::memory_order_relaxed);
    }
    // `old` is destroyed outside the lock: its captures may own anything.
}

// Stores the frame first and raises the count last, so a reader that sees the new count can
// already find the frame.
void AnalyzerResultsData::AppendFrame(const Frame& frame)
{
    // Fast path once the collection is published: no use of mFramesMutex for each frame.
    if (LegacyAnalyzerDataCollection* set = mFramesSet.load(std::memory_order_acquire)) {
        set->PushBack(frame);
    } else {
        std::shared_ptr<LegacyAnalyzerDataCollection> frames;
        {
            // The collection may have been set between the load above and this lock, so mFrames is
            // checked again. A frame put into mPendingFrames after the move would never reach the
            // collection.
            std::lock_guard lock(mFramesMutex);
            if (!mFrames) {
                mPendingFrames.push_back(frame);
            }
            frames = mFrames;
        }
        if (frames) {
            frames->PushBack(frame);
        }
    }
    mLastFrameEnd.store(frame.mEndingSampleInclusive, std::memory_order_relaxed);
    // The release makes the end sample stored above visible to GetLastFrameEnd, which loads the
    // count with acquire before it reads the end.
    mFrameCount.fetch_add(1, std::memory_order_release);
    AddPendingMemory(static_cast<int64_t>(sizeof(Frame)));
}

// Unlike AppendFrame, this reports its memory at once instead of gathering it, and it does not
// raise the count that GetFrameCount returns.
void AnalyzerResultsData::AppendFrameV2(const FrameV2Data& frame)
{
    mFramesV2->PushBack(frame);
    AddMemory(static_cast<int64_t>(sizeof(FrameV2Data)));
}

// Counts frames ever appended. The Discard methods do not lower it, so an index below the count
// can still make GetFrame throw.
uint64_t AnalyzerResultsData::GetFrameCount() const
{
    return mFrameCount.load(std::memory_order_acquire);
}

std::optional<int64_t> AnalyzerResultsData::GetLastFrameEnd() const
{
    if (mFrameCount.load(std::memory_order_acquire) == 0) {
        return std::nullopt;
    }
    return mLastFrameEnd.load(std::memory_order_relaxed);
}

// Returns a copy, so the result stays valid when the frame is released later. Throws
// std::out_of_range for an index not yet added or already discarded.
Frame AnalyzerResultsData::GetFrame(uint64_t index) const
{
    LegacyAnalyzerDataCollection* frames = mFramesSet.load(std::memory_order_acquire);
    if (frames == nullptr) {
        std::lock_guard lock(mFramesMutex);
        if (!mFrames) {
            if (index >= mPendingFrames.size()) {
                throw std::out_of_range("frame index out of range");
            }
            return mPendingFrames[index];
        }
        // The raw pointer may be used after the lock ends because no method here replaces mFrames
        // once it is set.
        frames = mFrames.get();
    }
    Frame frame;
    if (!frames->CopyKeptFrame(index, frame)) {
        throw std::out_of_range("frame index out of range");
    }
    return frame;
}

// The total is raised before the callback runs. The callback gets the change, not the total, and
// runs under mCallbacksMutex, so a slow one holds up the other notifications.
void AnalyzerResultsData::AddMemory(int64_t delta)
{
    mMemoryBytes.fetch_add(delta, std::memory_order_acq_rel);
    std::lock_guard lock(mCallbacksMutex);
    if (mCallbacks.mMemoryChange) {
        mCallbacks.mMemoryChange(delta);
    }
}

void AnalyzerResultsData::AddPendingMemory(int64_t delta)
{
    // About a page of frames or markers at most goes unreported between
    // commits.
    constexpr int64_t kReportStep = 64 * 1024;
    // fetch_add returns the value before the addition, hence the second `+ delta`. With 65500
    // bytes pending and a delta of 40, the sum 65540 reaches the step of 65536 and is reported.
    if (mPendingMemoryBytes.fetch_add(delta, std::memory_order_relaxed) + delta >= kReportStep) {
        ReportPendingMemory();
    }
}

void AnalyzerResultsData::ReportPendingMemory()
{
    // Taking the value and zeroing it in one step keeps two threads from reporting the same bytes
    // twice.
    const int64_t pending = mPendingMemoryBytes.exchange(0, std::memory_order_relaxed);
    if (pending != 0) {
        AddMemory(pending);
    }
}

// Remembers channels 0 to 63 in one bit each, so that repeated markers on a channel return early
// without the lock. Channels from 64 up have no bit and are reported for each marker.
void AnalyzerResultsData::NotifyMarkerChannel(const Channel& channel)
{
    // A shift by 64 or more is undefined for a 64-bit value, so the index is checked before the
    // bit is formed.
    if (channel.mChannelIndex < 64) {
        const uint64_t bit = uint64_t{1} << channel.mChannelIndex;
        if ((mMarkerChannelsNotified.load(std::memory_order_relaxed) & bit) != 0) {
            return;
        }
    }
    std::lock_guard lock(mCallbacksMutex);
    if (channel.mChannelIndex < 64) {
        // Set under the lock: a callback set meanwhile clears the bits first.
        mMarkerChannelsNotified.fetch_or(uint64_t{1} << channel.mChannelIndex, std::memory_order_relaxed);
    }
    if (mCallbacks.mAddMarkerChannel) {
        mCallbacks.mAddMarkerChannel(channel);
    }
}

void AnalyzerResultsData::NotifyProgress(int64_t sample)
{
    std::lock_guard lock(mCallbacksMutex);
    if (mCallbacks.mReportProgress) {
        mCallbacks.mReportProgress(sample);
    }
}

void AnalyzerResultsData::NotifyExportProgress(double fraction)
{
    std::lock_guard lock(mCallbacksMutex);
    if (mCallbacks.mExportProgress) {
        mCallbacks.mExportProgress(fraction);
    }
}

// The callback runs with mCallbacksMutex held and may call DisconnectCallbacks, which locks it
// again on the same thread, so the mutex has to allow that.
void AnalyzerResultsData::NotifyDestroyed()
{
    std::lock_guard lock(mCallbacksMutex);
    if (mCallbacks.mDestroy) {
        // Copied: the callback may disconnect, which clears the original.
        auto destroy = mCallbacks.mDestroy;
        destroy();
    }
}

// Walks from the oldest frame and stops at the first one that ends at or after `sample`, which
// relies on frames being in sample order. A frame that spans the bound is kept. Does nothing
// before the collection exists.
void AnalyzerResultsData::DiscardFramesOlderThan(uint64_t sample)
{
    const auto frames = GetFrames();
    if (!frames) {
        return;
    }
    auto reader = frames->GetReader();
    uint64_t index = reader.GetFirstIndex();
    while (index < reader.GetLastIndex() &&
           reader[index].mEndingSampleInclusive < static_cast<int64_t>(sample)) {
        ++index;
    }
    frames->ReleaseBefore(index);
}

// The mirror of DiscardFramesOlderThan: walks back from the newest frame while frames start at or
// after `sample`. GetLastIndex is one past the last frame, hence the `index - 1`. A frame that
// starts before the bound and ends after it is kept.
void AnalyzerResultsData::DiscardFramesNewerThan(uint64_t sample)
{
    const auto frames = GetFrames();
    if (!frames) {
        return;
    }
    auto reader = frames->GetReader();
    uint64_t index = reader.GetLastIndex();
    while (index > reader.GetFirstIndex() &&
           reader[index - 1].mStartingSampleInclusive >= static_cast<int64_t>(sample)) {
        --index;
    }
    frames->ReleaseAtAndAfter(index);
}

void AnalyzerResultsData::SetExportThreadMustExit()
{
    mExportMustExit.store(true, std::memory_order_release);
}

void AnalyzerResultsData::ClearExportThreadMustExit()
{
    mExportMustExit.store(false, std::memory_order_release);
}

namespace Detail {
namespace {
// One flag per thread: SetExportFlag marks the calling thread alone, and IsExportThread answers
// for the thread that asks.
thread_local bool tIsExportThread = false;
}

void SetExportFlag()
{
    tIsExportThread = true;
}

bool IsExportThread()
{
    return tIsExportThread;
}
} // namespace Detail

AnalyzerResults::AnalyzerResults() = default;

// The destroy callback has to run before the disconnect, which would drop it. The derived object
// is already gone at this point, so the callback must not reach the Generate methods.
AnalyzerResults::~AnalyzerResults()
{
    mData.NotifyDestroyed();
    mData.DisconnectCallbacks();
}

uint64_t AnalyzerResults::AddFrame(const Frame& frame)
{
    // Frames come from the analysis thread alone: the count is the index.
    const uint64_t index = mData.GetFrameCount();
    mData.AppendFrame(frame);
    return index;
}

void AnalyzerResults::AddFrameV2(const FrameV2Data& frame)
{
    mData.AppendFrameV2(frame);
}

// Flushes the memory still below the report step, then reports progress up to the end of the last
// frame. Without any frame there is no progress call.
void AnalyzerResults::CommitResults()
{
    mData.ReportPendingMemory();
    if (const std::optional<int64_t> end = mData.GetLastFrameEnd()) {
        mData.NotifyProgress(*end);
    }
}

void AnalyzerResults::AddMarker(uint64_t sample, MarkerType type, const Channel& channel)
{
    {
        std::lock_guard lock(mMarkersMutex);
        // Remembers the list of the last channel, which saves a lookup while markers keep coming
        // for the same one. This needs a map whose elements stay in place when others are added.
        if (mLastMarkers == nullptr || mLastMarkerChannel != channel.mChannelIndex) {
            mLastMarkers = &mMarkers[channel.mChannelIndex];
            mLastMarkerChannel = channel.mChannelIndex;
        }
        mLastMarkers->Insert(Marker{sample, type});
    }
    // Both calls can run a host callback, so they come after mMarkersMutex is released: a callback
    // that reads markers would otherwise lock it twice.
    mData.AddPendingMemory(static_cast<int64_t>(sizeof(Marker)));
    mData.NotifyMarkerChannel(channel);
}

void AnalyzerResults::AddChannelBubblesWillAppearOn(const Channel& channel)
{
    std::lock_guard lock(mMarkersMutex);
    if (std::find(mBubbleChannels.begin(), mBubbleChannels.end(), channel) == mBubbleChannels.end()) {
        mBubbleChannels.push_back(channel);
    }
}

void AnalyzerResults::AddResultString(const std::string& text)
{
    mResultStrings.push_back(text);
}

// Each call adds a line: "a" then "b" gives "a\nb". The newline depends on the buffer being
// non-empty, so an empty first text leaves no blank line.
void AnalyzerResults::AddTabularText(const std::string& text)
{
    if (!mTabularText.empty()) {
        mTabularText.push_back('\n');
    }
    mTabularText += text;
}

// Called during an export with the work done so far: 50 of 200 reports 0.25. A total of zero
// reports nothing, which avoids the division, but the cancel flag is still returned.
bool AnalyzerResults::UpdateExportProgressAndCheckForCancel(uint64_t completed, uint64_t total)
{
    if (total > 0) {
        mData.NotifyExportProgress(static_cast<double>(completed) / static_cast<double>(total));
    }
    return mData.ExportThreadMustExit();
}

uint64_t AnalyzerResults::GetNumFrames() const
{
    return mData.GetFrameCount();
}

Frame AnalyzerResults::GetFrame(uint64_t index) const
{
    // True just for the thread inside ProduceTabularTexts, which asks for the same frame once per
    // base. Other threads skip the cached copy, so it needs no lock.
    if (mTextFrameThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        if (mTextFrame && mTextFrameIndex == index) {
            return *mTextFrame;
        }
        Frame frame = mData.GetFrame(index);
        mTextFrameIndex = index;
        mTextFrame = frame;
        return frame;
    }
    return mData.GetFrame(index);
}

bool AnalyzerResults::DoBubblesAppearOnChannel(const Channel& channel) const
{
    std::lock_guard lock(mMarkersMutex);
    return std::find(mBubbleChannels.begin(), mBubbleChannels.end(), channel) != mBubbleChannels.end();
}

// Finds the markers with first <= sample <= last and returns their indexes, both inclusive. For
// samples 10, 20, 30 and the range 10 to 25 the bounds are 0 and 2, so the result is 0 and 1. On
// false the output indexes are left untouched.
bool AnalyzerResults::GetMarkersInRange(const Channel& channel, uint64_t first, uint64_t last,
                                        uint64_t& firstIndex, uint64_t& lastIndex) const
{
    std::lock_guard lock(mMarkersMutex);
    const auto found = mMarkers.find(channel.mChannelIndex);
    if (found == mMarkers.end() || first > last) {
        return false;
    }
    const MarkerList& markers = found->second;
    const uint64_t begin = markers.LowerBound(first);
    const uint64_t end = markers.UpperBound(last);
    if (begin >= end) {
        return false;
    }
    firstIndex = begin;
    lastIndex = end - 1;
    return true;
}

Marker AnalyzerResults::GetMarker(const Channel& channel, uint64_t index) const
{
    std::lock_guard lock(mMarkersMutex);
    const auto found = mMarkers.find(channel.mChannelIndex);
    if (found == mMarkers.end() || index >= found->second.Size()) {
        throw std::out_of_range("marker index out of range");
    }
    return found->second[index];
}

namespace {

// Freed marker chunks kept for reuse, shared by every marker list of the
// process; callable from any thread. Holds at most kKeptChunks.
class MarkerChunkStore {
public:
    static constexpr std::size_t kKeptChunks = 256;

    MarkerChunkStore() { mKept.reserve(kKeptChunks); }

    // A kept chunk, else new memory for `markers`; uninitialized either way
    // (markers are plain data: raw memory holds them). Freed with
    // ::operator delete unless given back.
    Marker* Take(uint64_t markers)
    {
        {
            std::lock_guard lock(mMutex);
            // The requested size is ignored for a kept chunk, so every caller must ask for the
            // same number of markers; Insert passes kChunkMarkers.
            if (!mKept.empty()) {
                Marker* chunk = mKept.back();
                mKept.pop_back();
                return chunk;
            }
        }
        return static_cast<Marker*>(::operator new(markers * sizeof(Marker)));
    }

    // True when the chunk is kept; else the caller still owns it.
    bool Give(Marker* chunk)
    {
        std::lock_guard lock(mMutex);
        if (mKept.size() >= kKeptChunks) {
            return false;
        }
        mKept.push_back(chunk);  // reserved: never throws
        return true;
    }

private:
    std::mutex mMutex;  // guards mKept; a leaf lock
    std::vector<Marker*> mKept;
};

MarkerChunkStore& MarkerChunks()
{
    // Never destroyed: lists destroyed during static destruction still give
    // their chunks back.
    static auto* const store = new MarkerChunkStore();
    return *store;
}

} // namespace

void AnalyzerResults::MarkerList::ChunkFree::operator()(Marker* chunk) const
{
    ::operator delete(chunk);
}

AnalyzerResults::MarkerList::~MarkerList()
{
    for (Chunk& chunk : mChunks) {
        // Give must succeed before release: a chunk the store refuses stays with its owner and is
        // freed by ChunkFree.
        if (MarkerChunks().Give(chunk.get())) {
            (void)chunk.release();
        }
    }
}

// Keeps the list sorted by sample, with equal samples in the order they were added. A late marker
// costs one move for each marker behind its place.
void AnalyzerResults::MarkerList::Insert(const Marker& marker)
{
    // The chunks are full exactly when this holds, also for an empty list with no chunk. The new
    // chunk gives the slot at mSize that the code below writes.
    if (mSize == mChunks.size() * kChunkMarkers) {
        mChunks.push_back(Chunk(MarkerChunks().Take(kChunkMarkers)));
    }
    // Plug-ins add markers in sample order: the common case appends.
    uint64_t at = mSize;
    // With `>` an equal sample is appended. For 10, 30 and a new 20, UpperBound gives 1, 30 moves
    // to index 2 and 20 goes to index 1.
    if (mSize > 0 && (*this)[mSize - 1].mSample > marker.mSample) {
        at = UpperBound(marker.mSample);
        for (uint64_t index = mSize; index > at; --index) {
            At(index) = At(index - 1);
        }
    }
    At(at) = marker;
    ++mSize;
}

// Not range-checked: slots from mSize on are raw memory, so callers keep the index below mSize.
const Marker& AnalyzerResults::MarkerList::operator[](uint64_t index) const
{
    return mChunks[index / kChunkMarkers][index % kChunkMarkers];
}

Marker& AnalyzerResults::MarkerList::At(uint64_t index)
{
    return mChunks[index / kChunkMarkers][index % kChunkMarkers];
}

// Index of the first marker at or after `sample`, or mSize if there is none. For 10, 20, 30,
// LowerBound(20) is 1 and UpperBound(20) is 2.
uint64_t AnalyzerResults::MarkerList::LowerBound(uint64_t sample) const
{
    uint64_t low = 0;
    uint64_t high = mSize;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if ((*this)[middle].mSample < sample) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Index of the first marker after `sample`, or mSize if there is none. Insert depends on `<=` here
// to place a late marker behind others of the same sample.
uint64_t AnalyzerResults::MarkerList::UpperBound(uint64_t sample) const
{
    uint64_t low = 0;
    uint64_t high = mSize;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if ((*this)[middle].mSample <= sample) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

void AnalyzerResults::ClearResultStrings()
{
    mResultStrings.clear();
}

void AnalyzerResults::ProduceResultStrings(uint64_t frameIndex, const Channel& channel, DisplayBase base)
{
    ClearResultStrings();
    GenerateBubbleText(frameIndex, channel, base);
}

std::vector<std::string> AnalyzerResults::GetResultStrings() const
{
    return mResultStrings;
}

void AnalyzerResults::ClearTabularText()
{
    mTabularText.clear();
}

void AnalyzerResults::ProduceTabularText(uint64_t frameIndex, DisplayBase base)
{
    ClearTabularText();
    GenerateFrameTabularText(frameIndex, base);
}

std::string AnalyzerResults::GetTabularText() const
{
    return mTabularText;
}

// Writes the text of one frame in each base to the matching target, reading the frame from storage
// once. The buffer and the cached frame have no lock, so calls on one object must not overlap.
void AnalyzerResults::ProduceTabularTexts(uint64_t frameIndex, std::span<const DisplayBase> bases,
                                          std::span<std::string* const> texts)
{
    VARNEL_ASSERT(bases.size() == texts.size());
    // A copy left from before could belong to a frame released since, so each call starts without
    // one.
    mTextFrame.reset();
    mTextFrameThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Ends the caching also when a Generate method or GetFrame throws. A default thread id equals
    // that of no running thread, so GetFrame goes back to storage.
    struct EndTextFrame {
        AnalyzerResults& mResults;
        ~EndTextFrame()
        {
            mResults.mTextFrameThread.store(std::thread::id(), std::memory_order_relaxed);
            mResults.mTextFrame.reset();
        }
    } end{*this};
    for (size_t i = 0; i < bases.size(); ++i) {
        ClearTabularText();
        ProduceTabularText(frameIndex, bases[i]);
        texts[i]->assign(mTabularText);
    }
}

void AnalyzerResults::ProduceExportFile(const std::string& file, DisplayBase base, uint32_t exportIndex)
{
    GenerateExportFile(file, base, exportIndex);
}

// The search text is the tabular text, so this call replaces what an earlier ProduceTabularText
// left in the buffer.
std::string AnalyzerResults::GetSearchData(uint64_t frameIndex, DisplayBase base)
{
    ProduceTabularText(frameIndex, base);
    return GetTabularText();
}
