/*
 * Gives digital data, stored as run-length encoded records, a reader with two kinds of iterators.
 * Iterator stands on a sample and moves by samples or edges, using a reference into the current
 * record; EdgeIterator walks the encoded runs themselves and moves by edges. Both treat the
 * records as one signal: a record's start is an edge when its level differs from the one before.
 * Positions are sample numbers of the whole collection, while lookups in a record use offsets from
 * its begin. A null mRecord marks the end.
 */
#include "sync_data/digital_data_collection.h"

#include "digital/rle.h"
#include "sync_data/sampled_chunk_collection_impl.h"
#include "varnel_base/assertions.h"

#include <algorithm>

namespace Varnel::Graph {

// The member bodies are instantiated here for DigitalData, so other translation units can link to
// them without including the implementation headers.
template class Detail::DataCollectionInternals<SampleData<DigitalData>>;
template class SynchronousDataCollection<DigitalData>;
template class SampledChunkCollection<DigitalData>;

namespace {

using Digital::BitState;

// The edge kind that stops on the first sample at `level`.
Digital::Edge EdgeInto(BitState level)
{
    return level == BitState::High ? Digital::Edge::Rising : Digital::Edge::Falling;
}

} // namespace

// ---- Iterator -------------------------------------------------------------

using Iterator = DigitalDataCollection::Reader::Iterator;
using EdgeIterator = DigitalDataCollection::Reader::EdgeIterator;

// Starts at the end position; IteratorAt then moves it. mReader is a raw pointer, so the iterator
// must not be used after the chunk reader it points to is gone.
Iterator::Iterator(const Reader& reader)
    : mSamplingConfiguration(reader.mSamplingConfiguration),
      mReader(reader.mChunks.get()),
      mReaderInterval(reader.GetSampleInterval()),
      mPosition(mReaderInterval.mEnd)
{
}

// Leaves mReference and mPosition untouched, so the caller has to set both before they are used
// again. The raw record pointer stays good while the reader's registration keeps the chunk stored.
void Iterator::LoadRecord(uint64_t index)
{
    const Chunk& chunk = (*mReader)[index];
    mRecordIndex = index;
    mRecord = chunk.mData.get();
    mRecordInterval = chunk.mSampleInterval;
}

// The sample must lie in the reader's interval, or FindIndex throws. In a record from 1000 to
// 1500, sample 1200 becomes offset 200.
void Iterator::SetPosition(int64_t sampleNumber)
{
    if (mRecord == nullptr || !mRecordInterval.Contains(sampleNumber)) {
        LoadRecord(mReader->FindIndex(sampleNumber));
    }
    mReference = mRecord->GetSampleReference(sampleNumber - mRecordInterval.mBegin);
    mPosition = sampleNumber;
}

void Iterator::BecomeEnd()
{
    mRecord = nullptr;
    mRecordInterval = {};
    mReference = {};
    mPosition = mReaderInterval.mEnd;
}

bool Iterator::IsLastRecord() const
{
    return mRecordIndex + 1 >= mReader->GetEndIndex();
}

BitState Iterator::GetBitState() const
{
    VARNEL_ASSERT(mRecord != nullptr, "the end iterator has no sample");
    return mReference.GetBitState();
}

bool Iterator::IsGap() const
{
    return mRecord != nullptr && mRecord->GetFlags() != 0;
}

GraphTime Iterator::GetTime() const
{
    return TimeOfSampleNumber(mSamplingConfiguration, mPosition);
}

Iterator& Iterator::operator+=(int64_t n)
{
    if (mReader == nullptr) {
        return *this;
    }
    // Steps beyond either side stop at the reader's begin or end, so moving back from the end
    // position also works.
    const int64_t target = std::clamp(mPosition + n, mReaderInterval.mBegin, mReaderInterval.mEnd);
    if (target == mPosition) {
        return *this;
    }
    if (target == mReaderInterval.mEnd) {
        BecomeEnd();
    } else if (mRecord != nullptr && target > mPosition && mRecordInterval.Contains(target)) {
        // A forward step within the record goes on from the current reference; other moves look
        // the position up afresh.
        mReference.AdvanceTo(target - mRecordInterval.mBegin);
        mPosition = target;
    } else {
        SetPosition(target);
    }
    return *this;
}

// Moves to the next sample whose level differs, up to and including limit. With a change at 40,
// limit 40 finds it, while limit 30 moves the iterator to 30 and returns false. When the data runs
// out, the iterator becomes the end if there is no limit and otherwise stays where the search
// stopped.
bool Iterator::NextEdge(int64_t limit)
{
    if (mRecord == nullptr) {
        return false;
    }
    const BitState level = GetBitState();
    for (;;) {
        Digital::SampleReference next = mReference;
        next.AdvanceToNextEdge(EdgeInto(Digital::Opposite(level)));
        // Where the level changes inside this record, or the record's end.
        const int64_t change = next.AtEnd() ? mRecordInterval.mEnd
                                            : mRecordInterval.mBegin + next.GetSampleNumber();
        if (limit < change) {
            if (limit > mPosition) {
                *this += limit - mPosition;
            }
            return false;
        }
        if (!next.AtEnd()) {
            // The last record can reach past the reader's interval when a trim cuts through it, so
            // a change out there does not count.
            if (change >= mReaderInterval.mEnd) {
                BecomeEnd();
                return false;
            }
            mReference = next;
            mPosition = change;
            return true;
        }
        if (IsLastRecord() || mRecordInterval.mEnd >= mReaderInterval.mEnd) {
            if (limit == kNoLimit) {
                BecomeEnd();
            }
            return false;
        }
        // The level held to the end of the record. If the next record opens with the other level,
        // its first sample is the edge; otherwise the search goes on there with the same level.
        LoadRecord(mRecordIndex + 1);
        mReference = mRecord->GetSampleReference(0);
        mPosition = mRecordInterval.mBegin;
        if (mReference.GetBitState() != level) {
            return true;
        }
    }
}

// Counts the current record as the first, so n = 1 searches to its end. As the limit is inclusive,
// a change on the first sample of the following record is found too. Large n stop at the reader's
// last record.
bool Iterator::NextEdgeWithinRecords(int64_t n)
{
    if (mRecord == nullptr || n <= 0) {
        return false;
    }
    const uint64_t last = mReader->GetEndIndex() - 1;
    const uint64_t index = std::min(mRecordIndex + static_cast<uint64_t>(n - 1), last);
    return NextEdge((*mReader)[index].mSampleInterval.mEnd);
}

// Goes to the nearest edge before the current position. With high from 0 to 40 and low from 40 on,
// position 70 starts at 69 and lands on 40. From 40 it starts at 39, reaches the reader's begin at
// 0 without an edge, stays there and returns false.
bool Iterator::PreviousEdge()
{
    if (mReader == nullptr || mPosition <= mReaderInterval.mBegin) {
        return false;
    }
    // Start on the sample before the current position.
    SetPosition(mPosition - 1);
    const BitState level = GetBitState();
    int64_t sample = mPosition - mRecordInterval.mBegin;  // within the record
    for (;;) {
        // Back to where this level starts within the record.
        while (sample > 0) {
            Digital::SampleReference reference = mRecord->GetSampleReference(sample);
            // A run entry lets the search jump to its first sample; other entries are stepped
            // through one sample at a time.
            const int64_t runStart = reference.IsRunEntry() ? reference.GetEntryFirstSample() : sample;
            if (runStart < sample) {
                sample = runStart;
                continue;
            }
            if (mRecord->GetBit(sample - 1) != level) {
                break;
            }
            --sample;
        }
        const int64_t candidate = mRecordInterval.mBegin + sample;
        // A run that began before the reader's interval has no visible edge, so the position is
        // held at the interval's begin.
        if (candidate <= mReaderInterval.mBegin) {
            SetPosition(mReaderInterval.mBegin);
            return false;
        }
        if (sample > 0) {
            SetPosition(candidate);
            return true;
        }
        // At the record's first sample: does the run go on in the previous record?
        if (mRecordIndex <= mReader->GetBeginIndex()) {
            SetPosition(candidate);
            return false;
        }
        const Chunk& previous = (*mReader)[mRecordIndex - 1];
        if (previous.mData->GetBit(previous.mSampleInterval.Length() - 1) != level) {
            SetPosition(candidate);
            return true;
        }
        LoadRecord(mRecordIndex - 1);
        sample = mRecordInterval.Length() - 1;
    }
}

// Kind 0 wants an edge into High, kind 1 an edge into Low, and kind 2 takes either. Successive
// edges alternate in level, so if the first is the wrong kind the second is right. Returns limit
// if none is found up to it.
Iterator Iterator::FindNextEdge(int kind, const Iterator& limit) const
{
    Iterator edge = *this;
    if (!edge.NextEdge(limit.mPosition)) {
        return limit;
    }
    const bool wanted = kind == 2 || (kind == 0 && edge.GetBitState() == BitState::High) ||
                        (kind == 1 && edge.GetBitState() == BitState::Low);
    if (wanted) {
        return edge;
    }
    return edge.NextEdge(limit.mPosition) ? edge : limit;
}

// Returns 0 and sets nextEdge when an edge lies at or before sampleNumber, 2 when the level holds
// through it, and 1 when the data ends first. nextEdge is left alone for 1 and 2.
int Iterator::Classify(int64_t sampleNumber, int64_t& nextEdge) const
{
    if (mRecord == nullptr) {
        return 1;
    }
    Digital::SampleReference next = mReference;
    next.AdvanceToNextEdge(EdgeInto(Digital::Opposite(GetBitState())));
    if (!next.AtEnd()) {
        const int64_t change = mRecordInterval.mBegin + next.GetSampleNumber();
        if (sampleNumber < change) {
            return 2;
        }
        if (change < mReaderInterval.mEnd) {
            nextEdge = change;
            return 0;
        }
    } else if (sampleNumber < mRecordInterval.mEnd) {
        return 2;
    }
    // The answer lies beyond this record, so a copy makes the longer search and this iterator
    // keeps its position.
    Iterator copy = *this;
    if (copy.NextEdge(sampleNumber)) {
        nextEdge = copy.mPosition;
        return 0;
    }
    return copy.IsEnd() || copy.mPosition < sampleNumber ? 1 : 2;
}

// ---- EdgeIterator ---------------------------------------------------------

void EdgeIterator::LoadRecord(uint64_t index)
{
    const Chunk& chunk = (*mReader)[index];
    mRecordIndex = index;
    mRecord = chunk.mData.get();
    mRecordInterval = chunk.mSampleInterval;
    const std::span<const uint8_t> bytes = mRecord->GetRleData();
    mBytes = bytes.data();
    mByteCount = bytes.size();
}

void EdgeIterator::BecomeEnd()
{
    mRecord = nullptr;
    mPosition = mReaderInterval.mEnd;
}

// Moves to the start of the next run. mSamplesBefore counts the samples ahead of the current run
// and mBytePosition points at the entry after it: with runs of 40 and 60, one step gives
// mSamplesBefore 40, mRunLength 60 and the other level.
bool EdgeIterator::Next(const EdgeIterator* limit, bool stopAtGap)
{
    if (mRecord == nullptr) {
        return false;
    }
    const auto stopAt = [&](bool atEnd) {
        if (limit != nullptr) {
            *this = *limit;
        } else if (atEnd) {
            BecomeEnd();
        }
        return false;
    };
    // Taken once before the loop, so each record crossed on the way is compared with the level at
    // the start of the call.
    const int oldLevel = mLevel;
    for (;;) {
        if (mBytePosition < mByteCount) {
            const std::span<const uint8_t> bytes(mBytes, mByteCount);
            mSamplesBefore += mRunLength;
            mRunLength = Digital::ReadRle(bytes, mBytePosition);
            mLevel ^= 1;
            mPosition = mRecordInterval.mBegin + mSamplesBefore;
            if (mPosition >= mReaderInterval.mEnd) {
                BecomeEnd();
                return false;
            }
            // An edge exactly at the limit still counts; one beyond it makes this iterator a copy
            // of the limit.
            if (limit != nullptr && mPosition > limit->mPosition) {
                return stopAt(false);
            }
            return true;  // runs within a record alternate
        }
        if (mRecordIndex + 1 >= mReader->GetEndIndex() ||
            mRecordInterval.mEnd >= mReaderInterval.mEnd) {
            return stopAt(true);
        }
        LoadRecord(mRecordIndex + 1);
        mBytePosition = 0;
        mSamplesBefore = 0;
        mRunLength = mByteCount > 0 ? Digital::ReadRle({mBytes, mByteCount}, mBytePosition) : 0;
        // A record restarts the alternation, so its level comes from the record rather than from
        // flipping the last one.
        mLevel = mRecord->GetInitialBitState() == BitState::High ? 1 : 0;
        mPosition = mRecordInterval.mBegin;
        if (limit != nullptr && mPosition > limit->mPosition) {
            return stopAt(false);
        }
        if (mPosition >= mReaderInterval.mEnd) {
            BecomeEnd();
            return false;
        }
        // The start of a gap record is not taken as a level change. It stops the search when
        // stopAtGap is set; otherwise the loop carries on into its runs.
        const bool gap = mRecord->GetFlags() != 0;
        if ((!gap && mLevel != oldLevel) || (stopAtGap && gap)) {
            return true;
        }
        // The level goes on: look for its end in this record.
    }
}

// ---- Reader ---------------------------------------------------------------

using Reader = DigitalDataCollection::Reader;

Reader::Reader(ReaderBase&& base) : ReaderBase(std::move(base)) {}

Iterator Reader::Begin() const
{
    const SampleInterval interval = GetSampleInterval();
    return interval.mBegin < interval.mEnd ? IteratorAt(interval.mBegin) : End();
}

Iterator Reader::End() const
{
    return Iterator(*this);
}

// A sample outside the reader's interval gives the end iterator rather than an exception.
Iterator Reader::IteratorAt(int64_t sampleNumber) const
{
    Iterator it(*this);
    if (GetSampleInterval().Contains(sampleNumber)) {
        it.SetPosition(sampleNumber);
    }
    return it;
}

// Finds the start of the run that contains the sample, which may lie in an earlier record. If
// record 0 to 100 is low from 60 and record 100 to 200 stays low until 130, sample 110 leads back
// to position 60.
EdgeIterator Reader::FindEdge(int64_t sampleNumber) const
{
    EdgeIterator edge;
    edge.mReader = mChunks.get();
    edge.mReaderInterval = GetSampleInterval();
    edge.mPosition = edge.mReaderInterval.mEnd;
    if (!edge.mReaderInterval.Contains(sampleNumber)) {
        return edge;
    }
    edge.LoadRecord(mChunks->FindIndex(sampleNumber));
    Digital::RleEntry run = edge.mRecord->FindRun(sampleNumber - edge.mRecordInterval.mBegin);
    // A run that starts a record may go on from the previous one.
    while (run.mFirstSample == 0 && edge.mRecordIndex > mChunks->GetBeginIndex()) {
        const Chunk& previous = (*mChunks)[edge.mRecordIndex - 1];
        const int64_t last = previous.mSampleInterval.Length() - 1;
        // A different level at the end of the previous record means that the run really starts at
        // this record's first sample.
        if (previous.mData->GetBit(last) != run.mBitState) {
            break;
        }
        edge.LoadRecord(edge.mRecordIndex - 1);
        run = edge.mRecord->FindRun(last);
    }
    edge.mBytePosition = run.mByteIndex;
    edge.mSamplesBefore = run.mFirstSample;
    edge.mRunLength = run.mSampleCount;
    edge.mLevel = run.mBitState == BitState::High ? 1 : 0;
    // A run that began before the reader's interval is reported at the interval's begin, while
    // mSamplesBefore keeps its true start for Next.
    edge.mPosition = std::max(edge.mRecordInterval.mBegin + run.mFirstSample,
                              edge.mReaderInterval.mBegin);
    return edge;
}

// ---- Collection -----------------------------------------------------------

DigitalDataCollection::DigitalDataCollection() : DigitalDataCollection(Configuration{}) {}

DigitalDataCollection::DigitalDataCollection(const Configuration& configuration)
    : SampledChunkCollection(configuration)
{
}

DigitalDataCollection::~DigitalDataCollection() = default;

DigitalDataCollection::Reader DigitalDataCollection::GetReader()
{
    return Reader(TakeReader());
}

} // namespace Varnel::Graph
