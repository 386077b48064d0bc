/*
 * Gives an analyzer its view of a digital channel: it steps from transition to transition and
 * waits when the held data runs out. Walk is the shared search; it looks ahead from mCurrentEdge
 * without moving it, and Cross or AdvanceTo then sets the new position. When a reader is exhausted
 * it is dropped for the wait and a fresh one is made. mSampleNumber outlives the reader and is
 * used to find the place again.
 */
#include "analyzer_node/digital_channel_data.h"

#include "analyzer_library/analyzer.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace Varnel::Graph {

AnalyzerDataNoLongerAvailableError::AnalyzerDataNoLongerAvailableError(int32_t reason)
    : VarnelException("Analyzer data no longer available"), mReason(reason)
{
}

AnalyzerDataNoLongerAvailableError::~AnalyzerDataNoLongerAvailableError() = default;

DigitalChannelData::DigitalChannelData(const SamplingConfiguration& sampling, ReaderFactory readerFactory,
                                       WaitForSample waitForSample, MustExit mustExit, int64_t startOffset)
    : mReaderFactory(std::move(readerFactory)),
      mWaitForSample(std::move(waitForSample)),
      mMustExit(std::move(mustExit)),
      mSampling(sampling),
      mStartOffset(startOffset)
{
    // The position starts at the first sample the reader holds, not at mStartOffset, which
    // StartOffset merely reports.
    mReader.emplace(mReaderFactory());
    mCurrentEdge = mReader->EdgeBegin();
    mSampleNumber.store(mReader->GetSampleInterval().mBegin);
}

DigitalChannelData::~DigitalChannelData() = default;

int64_t DigitalChannelData::HeldEnd() const
{
    return mReader->GetSampleInterval().mEnd;
}

// Looks for the next change of level up to and including the limit. Beyond is a final no, while
// EndOfData means that later data could still bring one. With the next transition at 250, a limit
// of 249 gives Beyond and 250 gives Found.
DigitalChannelData::WalkResult DigitalChannelData::Walk(int64_t limit, EdgeIterator& edge) const
{
    if (!mReader) {
        RefreshReader();
    }
    edge = mCurrentEdge;
    if (edge.GetSampleNumber() > limit) {
        return WalkResult::Beyond;
    }
    // The end position stands on no run: nothing follows it in this reader.
    if (edge.GetSampleNumber() >= HeldEnd()) {
        return WalkResult::EndOfData;
    }
    const Digital::BitState level = edge.Bit();
    for (;;) {
        if (!edge.Next()) {
            return edge.GetSampleNumber() > limit ? WalkResult::Beyond : WalkResult::EndOfData;
        }
        if (edge.GetSampleNumber() > limit) {
            return WalkResult::Beyond;
        }
        // Runs of one level meet where chunks meet: not a transition.
        if (edge.Bit() != level) {
            return WalkResult::Found;
        }
    }
}

void DigitalChannelData::WaitPastHeldData()
{
    // The end is read first because HeldEnd needs the reader. The reader is then given up so that
    // none is held during the wait, and the caller must make a new one.
    const int64_t end = HeldEnd();
    mReader.reset();
    mWaitForSample(end, std::chrono::milliseconds{0});
}

void DigitalChannelData::Cross(const EdgeIterator& edge)
{
    const int64_t position = edge.GetSampleNumber();
    mCurrentEdge = edge;
    // Keeps the smallest distance between crossings: transitions at 100, 130 and 190 are 30 and 60
    // apart, so the minimum is at most 30.
    mMinimumPulseWidth = std::min(static_cast<uint64_t>(position - mLastTransition), mMinimumPulseWidth);
    mLastTransition = position;
    mSampleNumber.store(position);
}

void DigitalChannelData::RefreshReader() const
{
    // The new reader is made before the old one is dropped, so a factory that throws leaves the
    // old one in place.
    DigitalDataCollection2::Reader fresh = mReaderFactory();
    mReader.reset();
    mReader.emplace(std::move(fresh));
    const int64_t sample = mSampleNumber.load();
    mCurrentEdge = mReader->FindEdge(sample);
    const SampleInterval held = mReader->GetSampleInterval();
    if (held.Contains(sample)) {
        return;
    }
    // The reason tells on which side the position was lost. If samples 500 to 900 are held,
    // position 950 gives kTrimmedAhead and 450 gives kFellBehind.
    throw AnalyzerDataNoLongerAvailableError(sample >= held.mEnd ? AnalyzerDataNoLongerAvailableError::kTrimmedAhead
                                                                 : AnalyzerDataNoLongerAvailableError::kFellBehind);
}

uint32_t DigitalChannelData::AdvanceBy(uint32_t sampleCount)
{
    return AdvanceTo(static_cast<uint64_t>(mSampleNumber.load()) + sampleCount);
}

uint32_t DigitalChannelData::AdvanceTo(uint64_t sample)
{
    if (!mReader) {
        RefreshReader();
    }
    bool waited = false;
    // The target itself must be held, so a target equal to the end also waits.
    while (sample >= static_cast<uint64_t>(HeldEnd())) {
        WaitPastHeldData();
        mReader.emplace(mReaderFactory());
        waited = true;
    }
    if (waited) {
        // The old edge belonged to a reader that is gone, so it is looked up again from the sample
        // number.
        mCurrentEdge = mReader->FindEdge(mSampleNumber.load());
    }
    const auto target = static_cast<int64_t>(sample);
    uint32_t count = 0;
    EdgeIterator edge;
    // Counts the transitions crossed, one on the target included. Going from 100 to 150 with
    // transitions at 120 and 150 returns 2.
    while (Walk(target, edge) == WalkResult::Found) {
        ++count;
        Cross(edge);
        if (edge.GetSampleNumber() == target) {
            break;
        }
    }
    mSampleNumber.store(target);
    return count;
}

void DigitalChannelData::AdvanceToNextTransition()
{
    EdgeIterator edge;
    while (Walk(std::numeric_limits<int64_t>::max(), edge) == WalkResult::EndOfData) {
        WaitPastHeldData();
        RefreshReader();
    }
    Cross(edge);
}

// Tries the held reader first, then a fresh one, and waits only after both fail. That wait is
// limited by kMoreTransitionsWait, so false means none has come yet, not that none will.
bool DigitalChannelData::MoreTransitionsAvailable()
{
    if (mMustExit()) {
        // The reader is released before the exception leaves.
        mReader.reset();
        throw DeviceCollection::WorkerThreadExitException();
    }
    constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
    EdgeIterator edge;
    if (Walk(kNoLimit, edge) == WalkResult::Found) {
        return true;
    }
    RefreshReader();
    if (mCurrentEdge.GetSampleNumber() < HeldEnd() && Walk(kNoLimit, edge) == WalkResult::Found) {
        return true;
    }
    mWaitForSample(HeldEnd(), kMoreTransitionsWait);
    RefreshReader();
    return mCurrentEdge.GetSampleNumber() < HeldEnd() && Walk(kNoLimit, edge) == WalkResult::Found;
}

uint32_t DigitalChannelData::CurrentState()
{
    return mCurrentEdge.Bit() == Digital::BitState::High ? 1 : 0;
}

uint64_t DigitalChannelData::MinimumPulseWidth()
{
    return mMinimumPulseWidth;
}

uint64_t DigitalChannelData::CurrentSample()
{
    return static_cast<uint64_t>(mSampleNumber.load());
}

// Looks ahead without changing the current sample, waiting for data as long as the answer is open.
// The 0 returned for Beyond is no position, so `found` must be checked.
int64_t DigitalChannelData::FindNextTransition(int64_t limit, bool& found)
{
    EdgeIterator edge;
    for (;;) {
        switch (Walk(limit, edge)) {
        case WalkResult::Found:
            found = true;
            return edge.GetSampleNumber();
        case WalkResult::Beyond:
            found = false;
            return 0;
        case WalkResult::EndOfData:
            WaitPastHeldData();
            RefreshReader();
            break;
        }
    }
}

uint64_t DigitalChannelData::NextTransitionSample()
{
    bool found = false;
    return static_cast<uint64_t>(FindNextTransition(std::numeric_limits<int64_t>::max(), found));
}

bool DigitalChannelData::TransitionWithin(uint32_t sampleCount)
{
    return TransitionBefore(static_cast<uint64_t>(mSampleNumber.load()) + sampleCount);
}

bool DigitalChannelData::TransitionBefore(uint64_t sample)
{
    // The sample itself counts: from position 100, TransitionWithin(50) is true for a transition
    // at 150.
    bool found = false;
    (void)FindNextTransition(static_cast<int64_t>(sample), found);
    return found;
}

uint64_t DigitalChannelData::StartOffset()
{
    return static_cast<uint64_t>(mStartOffset);
}

int64_t DigitalChannelData::SampleNumberOf(const GraphTime& time) const
{
    return GraphTimeToSampleNumber(time, mSampling.mSampleZeroTime, mSampling.mSampleRate);
}

SampleInterval DigitalChannelData::SampleIntervalOf(const GraphInterval& interval) const
{
    return GraphIntervalToSampleInterval(interval, mSampling);
}

GraphTime DigitalChannelData::TimeOfSample(int64_t sample) const
{
    // An interval that begins and ends at the sample goes through the same conversion as
    // TimeOfSamples, so both agree.
    return SampleIntervalToGraphInterval(SampleInterval{sample, sample}, mSampling).mBegin;
}

GraphInterval DigitalChannelData::TimeOfSamples(const SampleInterval& interval) const
{
    return SampleIntervalToGraphInterval(interval, mSampling);
}

} // namespace Varnel::Graph
