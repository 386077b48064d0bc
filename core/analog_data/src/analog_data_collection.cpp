/*
 * Gives threads' readers sample-numbered access to the chunks of a channel. A reader finds the
 * chunk for a sample number, and the offset from that chunk's first sample is what AnalogData is
 * asked with; queries over several chunks are split at the chunk borders and joined again.
 * Iterators keep the current chunk at hand, so that steps inside it need no lookup, and copy the
 * reader's settings when made. Time-based queries are first turned into sample numbers with the
 * sampling configuration.
 */
#include "analog_data/analog_data_collection.h"

#include "sync_data/sampled_chunk_collection_impl.h"
#include "varnel_base/assertions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Varnel::Graph {

// The header declares these instantiations extern, so other sources that include it link to the
// code made here. The bodies come from the _impl header included above.
template class Detail::DataCollectionInternals<SampleData<AnalogData>>;
template class SynchronousDataCollection<AnalogData>;
template class SampledChunkCollection<AnalogData>;

namespace {

// Rounds to the nearest sample, halves away from zero: at 1000 samples per second, 0.0126 s after
// the sample-zero time is 12.6 and gives sample 13.
int64_t SampleAt(const SamplingConfiguration& configuration, const GraphTime& time)
{
    return std::llround((time - configuration.mSampleZeroTime) * configuration.mSampleRate);
}

bool CodeGE(int16_t code, int16_t value) { return code >= value; }
bool CodeGT(int16_t code, int16_t value) { return code > value; }
bool CodeLE(int16_t code, int16_t value) { return code <= value; }
bool CodeLT(int16_t code, int16_t value) { return code < value; }

// begin and end are sample numbers and must lie inside the chunk. With a chunk that starts at
// 1000, [1010, 1050) becomes codes [10, 50); a begin before the chunk would wrap to a huge
// unsigned offset.
void ExtendWithChunk(AcquisitionInfo& range, const AnalogDataCollection::Chunk& chunk,
                     int64_t begin, int64_t end)
{
    const int64_t first = chunk.mSampleInterval.mBegin;
    range.Extend(chunk.mData->GetMinMax(static_cast<uint32_t>(begin - first),
                                        static_cast<uint32_t>(end - first)));
}

} // namespace

// ---- Iterator -------------------------------------------------------------

using Iterator = AnalogDataCollection::Reader::Iterator;

// Holds a plain pointer to the reader's chunk view, so the iterator keeps nothing alive. mChunk
// starts out null, which makes MoveTo look the chunk up.
Iterator::Iterator(const Reader* reader, int64_t sampleNumber)
    : mReader(reader->mChunks.get()),
      mSamplingConfiguration(reader->mSamplingConfiguration),
      mTransform(reader->mTransform),
      mSampleNumber(sampleNumber),
      mReaderInterval(reader->GetSampleInterval())
{
    MoveTo(sampleNumber);
}

void Iterator::BecomeEnd()
{
    mSampleNumber = mReaderInterval.mEnd;
    mChunk = nullptr;
}

// A number past the end is kept, not cut: with the end at 100, 95 + 10 gives 105 without a chunk,
// and moving back by 10 gives 95 again with its chunk looked up anew.
void Iterator::MoveTo(int64_t sampleNumber)
{
    mSampleNumber = sampleNumber;
    if (sampleNumber >= mReaderInterval.mEnd) {
        mChunk = nullptr;
        return;
    }
    // Steps within one chunk stop here, which keeps sample-by-sample walks cheap.
    if (mChunk != nullptr && mChunk->mSampleInterval.Contains(sampleNumber)) {
        return;
    }
    mChunkIndex = mReader->FindIndex(sampleNumber);
    mChunk = &(*mReader)[mChunkIndex];
}

int16_t Iterator::operator*() const
{
    VARNEL_ASSERT(mChunk != nullptr, "the end iterator has no sample");
    return mChunk->mData->At(static_cast<uint64_t>(mSampleNumber - mChunk->mSampleInterval.mBegin));
}

double Iterator::GetValue() const
{
    return mTransform.Apply(**this);
}

GraphTime Iterator::GetTime() const
{
    return TimeOfSampleNumber(mSamplingConfiguration, mSampleNumber);
}

bool Iterator::AtEnd() const
{
    // Not a test for equality, since a jump may have left the number beyond the end.
    return mSampleNumber >= mReaderInterval.mEnd;
}

Iterator Iterator::operator++(int)
{
    Iterator previous = *this;
    ++*this;
    return previous;
}

Iterator Iterator::operator--(int)
{
    Iterator previous = *this;
    --*this;
    return previous;
}

Iterator& Iterator::operator+=(int64_t n)
{
    MoveTo(mSampleNumber + n);
    return *this;
}

Iterator Iterator::operator+(int64_t n) const
{
    Iterator moved = *this;
    moved += n;
    return moved;
}

Iterator Iterator::operator-(int64_t n) const
{
    Iterator moved = *this;
    moved -= n;
    return moved;
}

Iterator::Span Iterator::GetChunkSpan() const
{
    if (mChunk == nullptr) {
        return {};
    }
    const int64_t offset = mSampleNumber - mChunk->mSampleInterval.mBegin;
    // The chunk may run on past the reader's end. In a chunk [0, 1000) with the reader ending at
    // 800, sample 300 gives 500 codes, not 700.
    const int64_t end = std::min(mChunk->mSampleInterval.mEnd, mReaderInterval.mEnd);
    return {mChunk->mData->GetSamples().data() + offset,
            static_cast<uint64_t>(end - mSampleNumber)};
}

// Searches the current chunk from the current offset, then each following chunk from its start,
// until there is a hit or the reader ends. A current sample that matches is returned as it is.
void Iterator::Advance(int16_t value, AnalogData::Predicate predicate)
{
    if (mSampleNumber >= mReaderInterval.mEnd || mChunk == nullptr) {
        return;
    }
    uint32_t offset = static_cast<uint32_t>(mSampleNumber - mChunk->mSampleInterval.mBegin);
    for (;;) {
        const int64_t found = mChunk->mData->FindFirst(offset, value, predicate);
        if (found != AnalogData::kNotFound) {
            // FindFirst knows nothing of the reader's end and may hit a code behind it. Hits are
            // in rising order, so such a first hit means that there is none inside the reader.
            mSampleNumber = std::min(mChunk->mSampleInterval.mBegin + found, mReaderInterval.mEnd);
            if (mSampleNumber >= mReaderInterval.mEnd) {
                BecomeEnd();
            }
            return;
        }
        const uint64_t next = mChunkIndex + 1;
        if (next >= mReader->GetEndIndex()) {
            BecomeEnd();
            return;
        }
        const Chunk& chunk = (*mReader)[next];
        if (chunk.mSampleInterval.mBegin >= mReaderInterval.mEnd) {
            BecomeEnd();
            return;
        }
        // Index, chunk and sample number move together, since the later steps of the iterator rely
        // on them matching.
        mChunkIndex = next;
        mChunk = &chunk;
        mSampleNumber = chunk.mSampleInterval.mBegin;
        offset = 0;
    }
}

void Iterator::AdvanceToNextValueGE(int16_t value) { Advance(value, &AnalogData::GreaterOrEqual); }
void Iterator::AdvanceToNextValueGT(int16_t value) { Advance(value, &AnalogData::Greater); }
void Iterator::AdvanceToNextValueLE(int16_t value) { Advance(value, &AnalogData::LessOrEqual); }
void Iterator::AdvanceToNextValueLT(int16_t value) { Advance(value, &AnalogData::Less); }

// Starts one sample on, so the current sample is never the answer even when it qualifies. From the
// last sample the result is the end iterator.
Iterator Iterator::FindNextGT(int16_t value) const
{
    Iterator next = *this + 1;
    if (!next.AtEnd()) {
        next.AdvanceToNextValueGT(value);
    }
    return next;
}

Iterator Iterator::FindNextLT(int16_t value) const
{
    Iterator next = *this + 1;
    if (!next.AtEnd()) {
        next.AdvanceToNextValueLT(value);
    }
    return next;
}

// Walks back one sample at a time without using the tree, so the cost grows with the distance to
// the match.
bool Iterator::Retreat(int16_t value, bool (*satisfies)(int16_t code, int16_t value))
{
    if (mReaderInterval.mBegin >= mReaderInterval.mEnd) {
        return false;
    }
    if (mSampleNumber >= mReaderInterval.mEnd) {
        MoveTo(mReaderInterval.mEnd - 1);
    }
    while (mSampleNumber > mReaderInterval.mBegin && !satisfies(**this, value)) {
        MoveTo(mSampleNumber - 1);
    }
    // The loop stops at the reader's first sample without having tested it, so the result is
    // decided here.
    return satisfies(**this, value);
}

bool Iterator::RetreatToPreviousValueGE(int16_t value) { return Retreat(value, &CodeGE); }
bool Iterator::RetreatToPreviousValueGT(int16_t value) { return Retreat(value, &CodeGT); }
bool Iterator::RetreatToPreviousValueLE(int16_t value) { return Retreat(value, &CodeLE); }
bool Iterator::RetreatToPreviousValueLT(int16_t value) { return Retreat(value, &CodeLT); }

// Works in two stages: get to the side the crossing must start from, then find the first sample
// strictly on the other side. Codes equal to the threshold count for neither side. For a rising
// search at 100 over 120, 100, 90, 100, 105, the first stage stops at 90 and the result is 105.
Iterator::Crossing Iterator::FindNextCrossing(int16_t threshold, int kind,
                                              int64_t maxDistance) const
{
    const bool limited = maxDistance != 0;
    const int64_t limit = mSampleNumber + maxDistance;
    const auto endResult = [&]() -> Crossing {
        // Decides which comes first when there is no crossing. From sample 1000 with maxDistance
        // 50, a reader ending at 5000 gives status 1 at 1050, one ending at 1020 gives status 2.
        if (limited && limit < mReaderInterval.mEnd) {
            return {1, *this + maxDistance};
        }
        Iterator end = *this;
        end.BecomeEnd();
        return {2, end};
    };
    if (AtEnd()) {
        return endResult();
    }
    Iterator it = *this;
    const int16_t code = *it;
    if (kind == 0 && code >= threshold) {
        it = it.FindNextLT(threshold);
    } else if (kind == 1 && code <= threshold) {
        it = it.FindNextGT(threshold);
    }
    if (it.AtEnd()) {
        return endResult();
    }
    // After the first stage a rising search stands below the threshold and a falling one above it,
    // so this one choice serves each kind. With any other kind the starting code itself picks the
    // direction.
    it = *it > threshold ? it.FindNextLT(threshold) : it.FindNextGT(threshold);
    if (it.AtEnd()) {
        return endResult();
    }
    // The limit is applied to the result, not to the search, so a distant crossing is still looked
    // for. A crossing exactly on the limit counts as found.
    if (limited && it.mSampleNumber > limit) {
        return {1, *this + maxDistance};
    }
    return {0, it};
}

// ---- Reader ---------------------------------------------------------------

using Reader = AnalogDataCollection::Reader;

Reader::Reader(ReaderBase&& base) : ReaderBase(std::move(base)) {}

AcquisitionInfo Reader::GetAcquisitionInfo() const
{
    VARNEL_ASSERT(mAcquisitionInfo.has_value());
    return *mAcquisitionInfo;
}

Iterator Reader::Begin() const
{
    const SampleInterval interval = GetSampleInterval();
    // Without chunks there is nothing to look up, so Begin() equals End() and a loop between them
    // does nothing.
    return Iterator(this, mChunks->Empty() ? interval.mEnd : interval.mBegin);
}

Iterator Reader::End() const
{
    return Iterator(this, GetSampleInterval().mEnd);
}

Iterator Reader::IteratorAt(int64_t sampleNumber) const
{
    return GetSampleInterval().Contains(sampleNumber) ? Iterator(this, sampleNumber) : End();
}

uint64_t Reader::ChunkIndexForSample(int64_t sampleNumber) const
{
    return mChunks->FindIndex(sampleNumber);
}

const AnalogDataCollection::Chunk& Reader::ChunkAt(uint64_t index) const
{
    return (*mChunks)[index];
}

AcquisitionInfo Reader::GetMinMax(SampleInterval interval) const
{
    if (interval.mBegin >= interval.mEnd) {
        throw std::runtime_error("first sample can not be greater than last sample");
    }
    const uint64_t first = mChunks->FindIndex(interval.mBegin);
    // mEnd is exclusive, so the last sample is looked up instead. With a chunk border at 1000,
    // [900, 1000) stays in the first chunk, and an interval may reach the reader's end without
    // throwing.
    const uint64_t last = mChunks->FindIndex(interval.mEnd - 1);
    AcquisitionInfo range = AcquisitionInfo::MakeEmpty();
    if (first == last) {
        ExtendWithChunk(range, (*mChunks)[first], interval.mBegin, interval.mEnd);
        return range;
    }
    const Chunk& head = (*mChunks)[first];
    ExtendWithChunk(range, head, interval.mBegin, head.mSampleInterval.mEnd);
    // Only the first and last chunks can be covered in part; those between are taken whole.
    for (uint64_t i = first + 1; i < last; ++i) {
        const Chunk& chunk = (*mChunks)[i];
        ExtendWithChunk(range, chunk, chunk.mSampleInterval.mBegin, chunk.mSampleInterval.mEnd);
    }
    const Chunk& tail = (*mChunks)[last];
    ExtendWithChunk(range, tail, tail.mSampleInterval.mBegin, interval.mEnd);
    return range;
}

std::vector<AcquisitionInfo> Reader::GetMinMaxBuckets(GraphTime start, uint64_t count,
                                                      double secondsPerBucket) const
{
    std::vector<AcquisitionInfo> buckets;
    buckets.reserve(count);
    const SampleInterval available = GetSampleInterval();
    int64_t lower = SampleAt(mSamplingConfiguration, start);
    uint64_t index = mChunks->FindIndex(lower);
    const Chunk* chunk = &(*mChunks)[index];
    for (uint64_t k = 0; k < count; ++k) {
        // Computed from `start` each time, so rounding errors don't add up. At 1000 samples per
        // second with buckets of 0.0024 s from sample 0, the boundaries fall on 2, 5 and 7, giving
        // buckets of 2, 3 and 2 samples.
        const GraphTime boundary = start + static_cast<double>(k + 1) * secondsPerBucket;
        const int64_t upper = SampleAt(mSamplingConfiguration, boundary);
        AcquisitionInfo range = AcquisitionInfo::MakeEmpty();
        int64_t from = std::max(lower, available.mBegin);
        const int64_t to = std::min(upper, available.mEnd);
        while (from < to) {
            // The walk only moves forward: skip chunks that end at or before `from`.
            while (chunk->mSampleInterval.mEnd <= from && index + 1 < mChunks->GetEndIndex()) {
                chunk = &(*mChunks)[++index];
            }
            const int64_t partEnd = std::min(to, chunk->mSampleInterval.mEnd);
            // No remaining chunk reaches beyond `from`; without the break the loop would never
            // end.
            if (partEnd <= from) {
                break;
            }
            ExtendWithChunk(range, *chunk, std::max(from, chunk->mSampleInterval.mBegin), partEnd);
            from = partEnd;
        }
        buckets.push_back(range);
        // The next bucket starts where this one ended, so no sample is counted twice, and the
        // start never moves back.
        lower = std::max(lower, upper);
    }
    return buckets;
}

AnalogSamplesCopy Reader::CopySamples(SampleInterval interval) const
{
    if (interval.mBegin >= interval.mEnd) {
        throw std::runtime_error("invalid SampleInterval");
    }
    uint64_t index = mChunks->FindIndex(interval.mBegin);
    // Must come before the copy loop, which raises the chunk index without a bound of its own and
    // relies on the samples being there.
    if (interval.mEnd > GetSampleInterval().mEnd) {
        throw std::out_of_range("invalid vector subscript");
    }
    AnalogSamplesCopy copy;
    copy.mSampleRate = mSamplingConfiguration.mSampleRate;
    copy.mFirstSampleTime = TimeOfSampleNumber(mSamplingConfiguration, interval.mBegin);
    copy.mValues.resize(static_cast<size_t>(interval.Length()));
    int64_t sample = interval.mBegin;
    int16_t* out = copy.mValues.data();
    while (sample < interval.mEnd) {
        const Chunk& chunk = (*mChunks)[index++];
        const int64_t partEnd = std::min(interval.mEnd, chunk.mSampleInterval.mEnd);
        const int16_t* codes = chunk.mData->GetSamples().data();
        // The offset is non-zero only in the first chunk. With chunks of 1000, [900, 2100) is
        // copied as 100, 1000 and 100 codes.
        std::memcpy(out, codes + (sample - chunk.mSampleInterval.mBegin),
                    static_cast<size_t>(partEnd - sample) * sizeof(int16_t));
        out += partEnd - sample;
        sample = partEnd;
    }
    return copy;
}

// The margin is in samples and widens both ends. The result isn't cut to the reader, so an
// interval too close to its edges throws as in the overload above.
AnalogSamplesCopy Reader::CopySamples(GraphInterval interval, int64_t margin) const
{
    SampleInterval samples = GraphIntervalToSampleInterval(interval, mSamplingConfiguration);
    samples.mBegin -= margin;
    samples.mEnd += margin;
    return CopySamples(samples);
}

// ---- Collection -----------------------------------------------------------

AnalogDataCollection::AnalogDataCollection(const Configuration& configuration)
    : SampledChunkCollection(configuration)
{
}

AnalogDataCollection::~AnalogDataCollection() = default;

AnalogDataCollection::Reader AnalogDataCollection::GetReader()
{
    return Reader(TakeReader());
}

void AnalogDataCollection::ReleaseBefore(int64_t sampleNumber)
{
    ReleaseBeforeThisSampleNumber(sampleNumber);
}

// Takes the last sample to keep, so a caller with an exclusive end passes end - 1.
void AnalogDataCollection::ReleaseAtAndAfter(int64_t sampleNumber)
{
    ReleaseAfterThisSampleNumber(sampleNumber);
}

} // namespace Varnel::Graph
