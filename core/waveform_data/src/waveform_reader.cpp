/*
 * Walks and searches the chunks of a collection at three scales: chunks, waveforms (runs of chunks
 * with one id) and single samples. A Reader turns map positions into chunk iterators, WaveformOf
 * widens a chunk to its waveform, and a waveform hands out sample iterators, copied values or
 * min/max statistics. The statistics come from the stored summary where a block lies wholly inside
 * the interval asked for, and from the samples at its edges. Lookups are binary searches that rely
 * on chunks being ordered by time and id. The iterators keep a pointer to their Reader, which must
 * outlive them.
 */
#include "waveform_data/waveform_data_collection.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

using ChunkIterator = WaveformDataCollection::ChunkIterator;
using WaveformIterator = WaveformDataCollection::WaveformIterator;
using SampleIterator = WaveformDataCollection::SampleIterator;
using Reader = WaveformDataCollection::Reader;

// The first position in [first, last) where `predicate` turns false (chunks
// are ordered by time and id, so the predicates used are partitions).
template <typename Predicate>
ChunkIterator PartitionPoint(ChunkIterator first, ChunkIterator last, Predicate predicate)
{
    // Before each step the predicate holds for what lies before `first` and fails from `first +
    // count` on. An empty range, or one where the predicate holds throughout, gives `last`.
    int64_t count = last - first;
    while (count > 0) {
        const int64_t step = count / 2;
        const ChunkIterator middle = first + step;
        if (predicate(*middle)) {
            first = middle + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first;
}

// `begin` and `end` are sample numbers of the waveform, not indexes, and must lie within the
// chunk. An empty or reversed range gives untouched statistics.
AnalogStats RawStats(const PackedWaveformData& data, int64_t begin, int64_t end)
{
    AnalogStats stats;
    const int64_t first = data.mSampleInterval.mBegin;
    for (int64_t sample = begin; sample < end; ++sample) {
        stats.Add(data.mSamples[static_cast<size_t>(sample - first)]);
    }
    return stats;
}

GraphTime TimeOf(const SamplingConfiguration& configuration, int64_t sample)
{
    if (sample == 0) {
        return configuration.mSampleZeroTime;
    }
    return configuration.mSampleZeroTime.AddMilliseconds(static_cast<double>(sample) /
                                                         configuration.mSampleRate * 1000.0);
}

} // namespace

// Descends from a summary block to its two halves until a block is wholly inside or outside the
// interval. With the chunk starting at 0 and interval [100, 256), level 4 block 0 is only partly
// covered; its half [128, 256) is read from level 3, while [0, 128) is split further until [112,
// 128) comes from level 0 and [100, 112) from the samples.
AnalogStats PackedWaveformGetStats(const PackedWaveformData& data, SampleInterval interval,
                                   int level, int block, int groups)
{
    const int64_t first = data.mSampleInterval.mBegin;
    // Below level 0 there is no summary: a block is half of a 16-sample one, read sample by
    // sample. A half outside the interval gets begin >= end here, and so adds nothing.
    if (level < 0) {
        const int64_t begin = std::max(first + 8 * int64_t{block}, interval.mBegin);
        const int64_t end = std::min(first + 8 * int64_t{block} + 8, interval.mEnd);
        return RawStats(data, begin, end);
    }
    VARNEL_ASSERT(data.mAnalogStats.size() > 0);
    const int64_t width = int64_t{16} << level;
    const int64_t begin = first + width * block;
    const int64_t end = begin + width;
    if (end <= interval.mBegin || begin >= interval.mEnd) {
        return {};
    }
    if (begin >= interval.mBegin && end <= interval.mEnd) {
        // `groups` must be the chunk's total number of groups, since the start of each level
        // scales with it. In a summary of one group, level 3 block 1 is at byte 112 + 4 = 116.
        const uint64_t offset_into_stats_bytes =
            SummaryLevelOffset(level, static_cast<uint64_t>(groups)) + 4 * uint64_t(block);
        VARNEL_ASSERT(offset_into_stats_bytes < data.mAnalogStats.size_bytes());
        AnalogStats stats;
        std::memcpy(&stats.mMin, reinterpret_cast<const uint8_t*>(data.mAnalogStats.data()) +
                                     offset_into_stats_bytes,
                    sizeof(int16_t));
        std::memcpy(&stats.mMax, reinterpret_cast<const uint8_t*>(data.mAnalogStats.data()) +
                                     offset_into_stats_bytes + 2,
                    sizeof(int16_t));
        return stats;
    }
    AnalogStats stats = PackedWaveformGetStats(data, interval, level - 1, 2 * block, groups);
    stats.Combine(PackedWaveformGetStats(data, interval, level - 1, 2 * block + 1, groups));
    return stats;
}

// ---- ChunkIterator --------------------------------------------------------

ChunkIterator& ChunkIterator::operator++()
{
    ++mIterator;
    return *this;
}

ChunkIterator& ChunkIterator::operator--()
{
    --mIterator;
    return *this;
}

ChunkIterator ChunkIterator::operator+(int64_t n) const
{
    return ChunkIterator(mReader, mIterator + n);
}

ChunkIterator ChunkIterator::operator-(int64_t n) const
{
    return ChunkIterator(mReader, mIterator - n);
}

AnalogStats ChunkIterator::GetStats(const SampleInterval& interval) const
{
    VARNEL_ASSERT(interval.Length() > 0, "Cannot GetStats for 0 samples");
    const PackedWaveformData& data = **this;
    const int64_t first = data.mSampleInterval.mBegin;
    const int64_t begin = std::max(interval.mBegin, first);
    const int64_t end = std::min(interval.mEnd, data.mSampleInterval.mEnd);
    // An interval that misses the chunk gives untouched statistics; only an interval without
    // samples trips the assertion above.
    if (begin >= end) {
        return {};
    }
    if (data.mAnalogStats.empty()) {
        return RawStats(data, begin, end);
    }
    // The summary is held as 16-bit values, so its size is doubled to get bytes.
    const auto groups = static_cast<int64_t>(data.mAnalogStats.size() * 2 / kSummaryBytesPerGroup);
    const int64_t group = static_cast<int64_t>(kSamplesPerGroup);
    // The first group is rounded down and the last up, so partly covered groups are included. For
    // a chunk of 600 samples starting at 0 and interval [300, 600), these are 1 and 3, while the
    // summary has just 2 groups.
    const int64_t start_entry = (begin - first) / group;
    const int64_t end_entry = (end - first + group - 1) / group;
    VARNEL_ASSERT(start_entry != end_entry);
    AnalogStats stats;
    int64_t g = start_entry;
    for (; g < end_entry && g < groups; ++g) {
        stats.Combine(PackedWaveformGetStats(data, {begin, end}, 4, static_cast<int>(g),
                                             static_cast<int>(groups)));
    }
    // The samples after the last full group have no summary. In the example above that is [512,
    // 600); the maximum keeps `begin` where the interval starts inside this tail.
    if (g < end_entry) {
        stats.Combine(RawStats(data, std::max(begin, first + group * groups), end));
    }
    return stats;
}

// ---- SampleIterator -------------------------------------------------------

SampleIterator::SampleIterator(ChunkIterator chunk, int64_t sampleNumber)
    : mChunkIterator(chunk),
      mCurrent(chunk->mSamples.data() + (sampleNumber - chunk->mSampleInterval.mBegin)),
      mEnd(chunk->mSamples.data() + chunk->mSamples.size())
{
}

// Crosses into the next chunk as soon as the current one is used up, but not into another
// waveform. After the waveform's last sample the iterator rests at the end of its last chunk,
// where further increments do nothing.
SampleIterator& SampleIterator::operator++()
{
    if (mCurrent == mEnd) {
        return *this;
    }
    if (++mCurrent == mEnd) {
        const ChunkIterator next = mChunkIterator + 1;
        // The end test must come first, as there is no chunk to read an id from at ChunkEnd.
        if (next != mChunkIterator.mReader->ChunkEnd() &&
            next->mWaveformId == mChunkIterator->mWaveformId) {
            mChunkIterator = next;
            mCurrent = next->mSamples.data();
            mEnd = mCurrent + next->mSamples.size();
        }
    }
    return *this;
}

// From the first sample of a chunk, this goes to the end of the previous chunk, and the common
// decrement then lands on its last sample. Stepping back out of the waveform is asserted against.
// From the position past the last sample, the decrement alone is enough.
SampleIterator& SampleIterator::operator--()
{
    if (mCurrent == mChunkIterator->mSamples.data()) {
        VARNEL_ASSERT(mChunkIterator != mChunkIterator.mReader->ChunkBegin());
        const uint64_t prev_waveform_id = mChunkIterator->mWaveformId;
        --mChunkIterator;
        VARNEL_ASSERT(mChunkIterator->mWaveformId == prev_waveform_id);
        mEnd = mChunkIterator->mSamples.data() + mChunkIterator->mSamples.size();
        mCurrent = mEnd;
    }
    --mCurrent;
    return *this;
}

// The iterator must stand on a sample: the position past the last one has no code to read.
double SampleIterator::GetVoltage() const
{
    return mChunkIterator->mTransform.Apply(*mCurrent);
}

// The first chunk held counts as a beginning even if earlier chunks of its waveform have been
// released. That test also comes before the look at the previous chunk, which does not exist
// there. An iterator without a reader answers false.
bool SampleIterator::AtWaveformBegin() const
{
    if (mChunkIterator.mReader == nullptr || mCurrent != mChunkIterator->mSamples.data()) {
        return false;
    }
    return mChunkIterator == mChunkIterator.mReader->ChunkBegin() ||
           (mChunkIterator - 1)->mWaveformId != mChunkIterator->mWaveformId;
}

int64_t SampleIterator::GetSampleNumber() const
{
    return mChunkIterator->mSampleInterval.mBegin + (mCurrent - mChunkIterator->mSamples.data());
}

// ---- WaveformIterator -----------------------------------------------------

WaveformIterator& WaveformIterator::operator++()
{
    VARNEL_ASSERT(*this != mReader->WaveformEnd(), "Cannot move past end of sequence");
    // mChunksEnd is exclusive, so unless it is the reader's end it is the first chunk of the next
    // waveform. Likewise, the chunk before mChunksBegin belongs to the previous one.
    if (mChunksEnd == mReader->ChunkEnd()) {
        *this = mReader->WaveformEnd();
    } else {
        *this = mReader->WaveformOf(mChunksEnd);
    }
    return *this;
}

WaveformIterator& WaveformIterator::operator--()
{
    VARNEL_ASSERT(mChunksBegin != mReader->ChunkBegin(), "Cannot move before beginning of sequence");
    *this = mReader->WaveformOf(mChunksBegin - 1);
    return *this;
}

// Covers the chunks still held, so a waveform trimmed at either end reports the samples that
// remain.
SampleInterval WaveformIterator::GetSampleInterval() const
{
    if (mChunksBegin == mChunksEnd) {
        return {};
    }
    return {mChunksBegin->mSampleInterval.mBegin, (mChunksEnd - 1)->mSampleInterval.mEnd};
}

SamplingConfiguration WaveformIterator::GetSamplingConfiguration() const
{
    // With no chunk to ask, the rate is 1.0 rather than zero, so dividing by it stays defined.
    if (mChunksBegin == mChunksEnd) {
        return {1.0, GraphTime()};
    }
    return mChunksBegin->mSamplingConfiguration;
}

// Interval ends are exclusive: with chunks [0, 100) and [100, 200), sample 100 gives the second.
// The chunk found may begin after `sample`, where the samples before it are not held, so a caller
// needing the sample itself must check, as FindChunk does.
ChunkIterator WaveformIterator::FirstChunkEndingAfter(int64_t sample) const
{
    return PartitionPoint(mChunksBegin, mChunksEnd, [sample](const PackedWaveformData& chunk) {
        return chunk.mSampleInterval.mEnd <= sample;
    });
}

// Failure is reported as the reader's ChunkEnd, not as mChunksEnd, which may be a valid chunk of
// the next waveform.
ChunkIterator WaveformIterator::FindChunk(int64_t sample) const
{
    const ChunkIterator chunk = FirstChunkEndingAfter(sample);
    if (chunk != mChunksEnd && chunk->mSampleInterval.Contains(sample)) {
        return chunk;
    }
    return mReader->ChunkEnd();
}

// Parts of the interval outside the chunks held add nothing, unlike in GetValueSet, which throws
// for them.
AnalogStats WaveformIterator::GetStats(const SampleInterval& interval) const
{
    VARNEL_ASSERT(interval.mBegin < interval.mEnd, "Invalid SampleInterval");
    AnalogStats stats;
    for (ChunkIterator chunk = FirstChunkEndingAfter(interval.mBegin);
         chunk != mChunksEnd && chunk->mSampleInterval.mBegin < interval.mEnd; ++chunk) {
        stats.Combine(chunk.GetStats({std::max(interval.mBegin, chunk->mSampleInterval.mBegin),
                                      std::min(interval.mEnd, chunk->mSampleInterval.mEnd)}));
    }
    return stats;
}

// `chunk` is a cursor kept between calls, so a row of intervals is served without a new search for
// each. It only moves forward, so the intervals must come in ascending order.
AnalogStats WaveformIterator::GetStats(SampleInterval interval, ChunkIterator& chunk) const
{
    AnalogStats stats;
    if (interval.Length() <= 0) {
        return stats;
    }
    // Tolerates a chunk iterator that lags behind (or stands before a gap).
    while (chunk != mChunksEnd && chunk->mSampleInterval.mEnd <= interval.mBegin) {
        ++chunk;
    }
    while (chunk != mChunksEnd && chunk->mSampleInterval.mBegin < interval.mEnd) {
        const SampleInterval part{std::max(interval.mBegin, chunk->mSampleInterval.mBegin),
                                  std::min(interval.mEnd, chunk->mSampleInterval.mEnd)};
        if (part.Length() > 0) {
            stats.Combine(chunk.GetStats(part));
        }
        // A chunk reaching beyond this interval stays current, because the next interval still
        // needs its remaining samples.
        if (chunk->mSampleInterval.mEnd > interval.mEnd) {
            break;
        }
        // Used up: the next interval starts in the next chunk, if there is one.
        const ChunkIterator next = chunk + 1;
        if (next == mChunksEnd) {
            break;
        }
        chunk = next;
    }
    return stats;
}

// Adjacent results share a boundary, so no sample is counted twice or skipped between them. At a
// rate of 1000, starting at sample zero with a step of 0.0024, the boundaries are 0, 2, 5 and 7,
// giving [0, 2), [2, 5) and [5, 7).
std::vector<AnalogStats> WaveformIterator::GetStatsOverTime(GraphTime start, uint64_t count,
                                                            double step) const
{
    std::vector<AnalogStats> result(count);
    if (mChunksBegin == mChunksEnd || count == 0) {
        return result;
    }
    const SamplingConfiguration configuration = GetSamplingConfiguration();
    const SampleInterval waveform = GetSampleInterval();
    std::vector<int64_t> boundaries(count + 1);
    for (uint64_t i = 0; i <= count; ++i) {
        // Multiplying by the index, instead of adding `step` repeatedly, keeps rounding errors
        // from building up.
        const GraphTime time = start + static_cast<double>(i) * step;
        const int64_t sample = std::llround((time - configuration.mSampleZeroTime) *
                                            configuration.mSampleRate);
        // Steps before or after the waveform collapse to zero length here and yield untouched
        // statistics.
        boundaries[i] = std::clamp(sample, waveform.mBegin, waveform.mEnd);
    }
    ChunkIterator chunk = FirstChunkEndingAfter(boundaries[0]);
    for (uint64_t j = 0; j < count; ++j) {
        result[j] = GetStats({boundaries[j], boundaries[j + 1]}, chunk);
    }
    return result;
}

// Copies codes across chunk borders: with chunks [0, 100) and [100, 200), interval [90, 130) takes
// 10 values from the first and 30 from the second. The interval must be held without gaps,
// otherwise std::range_error is thrown.
WaveformAnalogValueSet WaveformIterator::GetValueSet(const SampleInterval& interval) const
{
    VARNEL_ASSERT(interval.mBegin < interval.mEnd, "Invalid SampleInterval");
    const SamplingConfiguration configuration = GetSamplingConfiguration();
    WaveformAnalogValueSet set;
    set.mSampleRate = configuration.mSampleRate;
    set.mFirstValueTime = TimeOf(configuration, interval.mBegin);
    set.mValues.resize(static_cast<size_t>(interval.Length()));
    int64_t sample = interval.mBegin;
    int16_t* out = set.mValues.data();
    for (ChunkIterator chunk = FindChunk(sample); sample < interval.mEnd; ++chunk) {
        // Both ends are tested before the chunk is read: FindChunk fails with ChunkEnd, while
        // stepping on from the last chunk reaches mChunksEnd.
        if (chunk == mReader->ChunkEnd() || chunk == mChunksEnd ||
            !chunk->mSampleInterval.Contains(sample)) {
            throw std::range_error("SampleInterval is outside the waveform");
        }
        const int64_t end = std::min(interval.mEnd, chunk->mSampleInterval.mEnd);
        std::memcpy(out, chunk->mSamples.data() + (sample - chunk->mSampleInterval.mBegin),
                    static_cast<size_t>(end - sample) * sizeof(int16_t));
        out += end - sample;
        sample = end;
    }
    return set;
}

// `margin` counts samples on each side. It is not clamped to the waveform, so a margin reaching
// past the samples held throws.
WaveformAnalogValueSet WaveformIterator::GetValueSet(GraphInterval interval, int64_t margin) const
{
    SampleInterval samples = GraphIntervalToSampleInterval(interval, GetSamplingConfiguration());
    samples.mBegin -= margin;
    samples.mEnd += margin;
    return GetValueSet(samples);
}

SampleIterator WaveformIterator::SamplesBegin() const
{
    if (mChunksBegin == mChunksEnd) {
        return {};
    }
    return SampleIterator(mChunksBegin, mChunksBegin->mSampleInterval.mBegin);
}

// Throws for a sample that is not held, so the iterator returned stands on a real sample.
SampleIterator WaveformIterator::SampleAt(int64_t sample) const
{
    const ChunkIterator chunk = FindChunk(sample);
    if (chunk == mReader->ChunkEnd()) {
        throw std::range_error("Sample is outside the waveform");
    }
    return SampleIterator(chunk, sample);
}

// ---- Reader ---------------------------------------------------------------

Reader::Reader(WaveformDataCollection* collection, Map::Reader reader)
    : mCollection(collection), mReader(std::move(reader))
{
}

Reader::~Reader() = default;

ChunkIterator Reader::ChunkBegin() const
{
    return ChunkIterator(this, mReader.Begin());
}

ChunkIterator Reader::ChunkEnd() const
{
    return ChunkIterator(this, mReader.End());
}

WaveformIterator Reader::WaveformBegin() const
{
    if (ChunkBegin() == ChunkEnd()) {
        return WaveformEnd();
    }
    return WaveformOf(ChunkBegin());
}

WaveformIterator Reader::WaveformEnd() const
{
    return WaveformIterator(this, ChunkEnd(), ChunkEnd());
}

// Guesses the waveform's bounds from the chunk's index and total, and searches only if a guess
// hits another id. For position 7 with chunk index 2 of 5, the guess is [5, 10). If the waveform
// stopped early and another starts at position 8, the search in [7, 10) ends it at 8. `chunk` must
// not be ChunkEnd.
WaveformIterator Reader::WaveformOf(ChunkIterator chunk) const
{
    const uint64_t id = chunk->mWaveformId;
    const uint64_t index = chunk.Index();
    const uint64_t chunkIndex = chunk->mWaveformChunkIndex;
    const uint64_t total = chunk->mTotalChunksInWaveform;
    const ChunkIterator first = ChunkBegin();
    const ChunkIterator last = ChunkEnd();

    const uint64_t fromBegin = index - first.Index();
    // The minimum keeps the guess from going before the first chunk held, as when the waveform's
    // front has been released.
    const ChunkIterator lower = first + static_cast<int64_t>(fromBegin - std::min(fromBegin, chunkIndex));
    // Unsigned subtraction would wrap if the index were not below the total. At least 1 is kept,
    // so that `upper - 1` is a chunk at or after `chunk`.
    const uint64_t remaining = total > chunkIndex ? total - chunkIndex : 1;
    const uint64_t toEnd = last.Index() - index;
    const ChunkIterator upper = chunk + static_cast<int64_t>(std::min(remaining, toEnd));

    ChunkIterator begin = lower;
    // Ids are in order, so if the outermost chunk has this id, so do those between it and `chunk`.
    if (lower->mWaveformId != id) {
        begin = PartitionPoint(lower, chunk + 1,
                               [id](const PackedWaveformData& c) { return c.mWaveformId < id; });
    }
    ChunkIterator end = upper;
    if ((upper - 1)->mWaveformId != id) {
        end = PartitionPoint(chunk, upper,
                             [id](const PackedWaveformData& c) { return c.mWaveformId <= id; });
    }
    return WaveformIterator(this, begin, end);
}

WaveformIterator Reader::FindWaveformById(uint64_t id) const
{
    const ChunkIterator found = PartitionPoint(
        ChunkBegin(), ChunkEnd(), [id](const PackedWaveformData& c) { return c.mWaveformId < id; });
    if (found == ChunkEnd() || found->mWaveformId != id) {
        return WaveformEnd();
    }
    // Counted from the index of the first chunk held, which is above 0 when the waveform's front
    // was released. The limit to the end covers a waveform whose later chunks have not been
    // pushed.
    const uint64_t remaining = found->mTotalChunksInWaveform - found->mWaveformChunkIndex;
    const uint64_t toEnd = ChunkEnd().Index() - found.Index();
    const ChunkIterator window = found + static_cast<int64_t>(std::min(remaining, toEnd));
    if ((window - 1)->mWaveformId == id) {
        return WaveformIterator(this, found, window);
    }
    return WaveformIterator(this, found,
                            PartitionPoint(found, window, [id](const PackedWaveformData& c) {
                                return c.mWaveformId <= id;
                            }));
}

// Returns a half-open range of whole waveforms, even where just one chunk of a waveform falls in
// the interval. Two equal ends mean nothing was found.
std::pair<WaveformIterator, WaveformIterator> Reader::FindWaveform(
    const GraphInterval& interval) const
{
    const ChunkIterator lower = FindIntersectingLowerBound(interval.mBegin);
    const ChunkIterator upper = FindIntersectingUpperBound(interval.mEnd);
    if (upper == ChunkBegin() || upper - lower <= 0) {
        return {WaveformEnd(), WaveformEnd()};
    }
    // `upper` is exclusive, so the last waveform is that of the chunk before it; the increment
    // then makes the end of the range exclusive too.
    WaveformIterator last = WaveformOf(upper - 1);
    ++last;
    return {WaveformOf(lower), last};
}

ChunkIterator Reader::FindIntersectingLowerBound(const GraphTime& time) const
{
    return ChunkIterator(this, mReader.FindIntersectingLowerBound(time));
}

ChunkIterator Reader::FindIntersectingUpperBound(const GraphTime& time) const
{
    return ChunkIterator(this, mReader.FindIntersectingUpperBound(time));
}

// An id that is not present gives an empty range at the place where it would stand, as both
// searches stop at the same chunk.
std::pair<ChunkIterator, ChunkIterator> FindWaveformChunkRange(ChunkIterator begin, ChunkIterator end,
                                                               uint64_t id)
{
    const ChunkIterator first =
        PartitionPoint(begin, end, [id](const PackedWaveformData& c) { return c.mWaveformId < id; });
    const ChunkIterator last =
        PartitionPoint(first, end, [id](const PackedWaveformData& c) { return c.mWaveformId <= id; });
    return {first, last};
}

// A chunk starting exactly at `time` counts. The chunk found may have ended before `time`, so a
// caller needing one that contains it must check the end.
std::optional<ChunkIterator> FindLastChunkStartingAtOrBefore(ChunkIterator begin, ChunkIterator end,
                                                             const GraphTime& time)
{
    const ChunkIterator after = PartitionPoint(
        begin, end, [&time](const PackedWaveformData& c) { return c.GetGraphInterval().mBegin <= time; });
    if (after == begin) {
        return std::nullopt;
    }
    return after - 1;
}

// A chunk ending exactly at `time` is passed over, since its end is exclusive. The chunk found may
// also start after `time`.
std::optional<ChunkIterator> FindFirstChunkEndingAfter(ChunkIterator begin, ChunkIterator end,
                                                       const GraphTime& time)
{
    const ChunkIterator found = PartitionPoint(
        begin, end, [&time](const PackedWaveformData& c) { return !(c.GetGraphInterval().mEnd > time); });
    if (found == end) {
        return std::nullopt;
    }
    return found;
}

} // namespace Varnel::Graph
