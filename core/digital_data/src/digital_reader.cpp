/*
 * Takes one consistent snapshot of a digital channel and walks its runs of equal level by decoding
 * run entries on the way. GetReader copies the open chunk, the trims and the sampling
 * configuration together with the map range, and the Reader answers from these copies. FindEdge
 * sets an EdgeIterator on a run; NextFromChunkEnd and WalkTo carry it across filed chunks into the
 * copied open chunk, while NextInChunk stays within one block. The iterator holds its current run,
 * with mRleOffset naming the entry after it. It also points back at its Reader, which must outlive
 * it and stay in place.
 */
#include "digital_data/digital_data_collection2.h"

#include "digital/rle.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Varnel::Graph {

DigitalDataCollection2::Reader DigitalDataCollection2::GetReader()
{
    std::optional<PendingData> pending;
    std::optional<int64_t> left_trim;
    std::optional<int64_t> right_trim;
    std::optional<SamplingConfiguration> configuration;
    SampleInterval sample_interval;
    // The copies are taken under the readers mutex, together with the range:
    // the pending chunk is the one that follows the range's last chunk.
    HeaderMap::Reader mapReader = mHeaderMap.GetReader([&](const HeaderMap::Reader& range) {
        pending = mPendingData;
        // The copy's bytes stay counted and in memory while the reader
        // lives, also once a back trim files and releases the chunk.
        if (pending) {
            range.CoverNextRecord();
        }
        left_trim = mLeftTrim;
        right_trim = mRightTrim;
        configuration = mSamplingConfiguration;
        // Computed in the same callback as the copies, so the interval, the trims and the open
        // chunk describe the same moment. Reading it later could pair a newer end with an older
        // open chunk.
        sample_interval = AvailableSamplesWithoutLock(range);
    });

    // The trims narrow what the stored chunks offer, because chunks are kept whole and may reach
    // beyond a trim: with samples [0, 1000) and trims 100 and 900 the reader shows [100, 900).
    if (sample_interval.mBegin != sample_interval.mEnd) {
        if (left_trim) {
            VARNEL_ASSERT(left_trim.value() >= sample_interval.mBegin,
                          "Left trim should never be before the available data, left_trim={}, begin={}",
                          *left_trim, sample_interval.mBegin);
            sample_interval.mBegin = *left_trim;
        }
        if (right_trim) {
            VARNEL_ASSERT(right_trim.value() <= sample_interval.mEnd,
                          "Right trim should never be after the available data, right_trim={}, end={}",
                          *right_trim, sample_interval.mEnd);
            sample_interval.mEnd = *right_trim;
        }
    } else if (left_trim) {
        // With no samples left, the trim still says where the data was, so the empty interval sits
        // there and not at zero. If both trims are set they must then be equal, as nothing lies
        // between them.
        VARNEL_ASSERT(!right_trim || left_trim == right_trim);
        sample_interval = {*left_trim, *left_trim};
    } else if (right_trim) {
        sample_interval = {*right_trim, *right_trim};
    }
    return Reader(this, std::move(mapReader), sample_interval, std::move(pending),
                  std::move(configuration));
}

// --- Reader -----------------------------------------------------------------

DigitalDataCollection2::Reader::Reader(DigitalDataCollection2* collection, HeaderMap::Reader mapReader,
                                       SampleInterval sampleInterval,
                                       std::optional<PendingData> pendingData,
                                       std::optional<SamplingConfiguration> samplingConfiguration)
    : mCollection(collection),
      mMapReader(std::move(mapReader)),
      mSampleInterval(sampleInterval),
      mPendingData(std::move(pendingData)),
      mSamplingConfiguration(std::move(samplingConfiguration))
{
}

// The source loses its collection pointer, so its asserting methods refuse further use. Iterators
// made by the source still hold its address and do not follow the move; they have to be obtained
// again from the new reader.
DigitalDataCollection2::Reader::Reader(Reader&& other) noexcept
    : mCollection(std::exchange(other.mCollection, nullptr)),
      mMapReader(std::move(other.mMapReader)),
      mSampleInterval(other.mSampleInterval),
      mPendingData(std::move(other.mPendingData)),
      mSamplingConfiguration(std::move(other.mSamplingConfiguration))
{
}

DigitalDataCollection2::Reader& DigitalDataCollection2::Reader::operator=(Reader&& other) noexcept
{
    // A self-move would move the map reader and the pending copy onto themselves, so it is
    // skipped. Otherwise the old snapshot is replaced, and iterators or header references taken
    // from it must no longer be used.
    if (this != &other) {
        mCollection = std::exchange(other.mCollection, nullptr);
        mMapReader = std::move(other.mMapReader);
        mSampleInterval = other.mSampleInterval;
        mPendingData = std::move(other.mPendingData);
        mSamplingConfiguration = std::move(other.mSamplingConfiguration);
    }
    return *this;
}

DigitalDataCollection2::Reader::~Reader() = default;

SampleInterval DigitalDataCollection2::Reader::GetSampleInterval() const
{
    VARNEL_ASSERT(mCollection != nullptr);
    return mSampleInterval;
}

GraphInterval DigitalDataCollection2::Reader::GetGraphInterval() const
{
    VARNEL_ASSERT(mCollection != nullptr);
    // Without a sample rate and a zero time, sample numbers have no place on the time axis, so the
    // result is a default interval even when samples exist.
    if (!mSamplingConfiguration.has_value()) {
        return GraphInterval{};
    }
    return SampleIntervalToGraphInterval(mSampleInterval, *mSamplingConfiguration);
}

// Refers to the reader's own copy: it is empty if no configuration was set when the reader was
// made, and the reference lasts no longer than the reader.
const std::optional<SamplingConfiguration>& DigitalDataCollection2::Reader::GetSamplingConfiguration() const
{
    return mSamplingConfiguration;
}

DigitalDataCollection2::EdgeIterator DigitalDataCollection2::Reader::EdgeBegin() const
{
    VARNEL_ASSERT(mCollection != nullptr);
    // The first position is the start of the visible interval, whether or not the level changes
    // there. An empty interval gives EdgeEnd, since its begin is not below its end.
    return FindEdge(mSampleInterval.mBegin);
}

DigitalDataCollection2::EdgeIterator DigitalDataCollection2::Reader::EdgeEnd() const
{
    VARNEL_ASSERT(mCollection != nullptr);
    // Carries only the end sample number, with no reader or run behind it, so CurrentHeader and
    // GetGraphTime assert on it.
    EdgeIterator end;
    end.mSampleNumber = mSampleInterval.mEnd;
    return end;
}

// Finds the run that holds sample sn and returns an iterator at that run's first visible sample,
// not at sn itself. Samples outside the half-open interval give EdgeEnd.
DigitalDataCollection2::EdgeIterator DigitalDataCollection2::Reader::FindEdge(int64_t sn) const
{
    VARNEL_ASSERT(mCollection != nullptr);
    if (sn < mSampleInterval.mBegin || sn >= mSampleInterval.mEnd) {
        return EdgeEnd();
    }
    EdgeIterator edge;
    edge.mEnd = mSampleInterval.mEnd;
    edge.mReader = this;
    int64_t chunkBegin = 0;
    int64_t runOffset = 0;
    // The open chunk follows the last filed one, so a sample at or past its begin can only be
    // there. Its header covers the runs already coded; the open run starts at the header's end and
    // is held beside it as a level and a count.
    if (mPendingData.has_value() && sn >= mPendingData->mHeader.mSampleInterval.mBegin) {
        const PackedDigitalData& header = mPendingData->mHeader;
        chunkBegin = header.mSampleInterval.mBegin;
        // The map's end position doubles as the mark for the pending copy, which InPendingCopy and
        // NextFromChunkEnd test.
        edge.mChunk = mMapReader.End();
        if (sn < header.mSampleInterval.mEnd) {
            const auto run = Digital::FindRleEntryUsingMetadata(
                header.mInitialBitState, header.mRleData, header.mRleMetadata,
                static_cast<uint64_t>(sn - chunkBegin));
            runOffset = static_cast<int64_t>(run.mSampleOffset);
            edge.mRunLength = run.mSampleCount;
            edge.mBitState = run.mBitState;
            // The search gives the byte where the found run's entry starts. The read after it is
            // made only to move the offset past that entry, as the stepping methods expect
            // mRleOffset to name the next one.
            edge.mRleOffset = static_cast<uint64_t>(run.mRleByteOffset);
            (void)Digital::ReadRle(header.mRleData, edge.mRleOffset);
        } else {
            // The open run: no entries follow it in the copy.
            runOffset = header.mSampleInterval.mEnd - chunkBegin;
            edge.mRunLength = mPendingData->mLastRleSampleCount;
            edge.mBitState = mPendingData->mLastRleBitState;
            // One past the byte count means that the open run is taken. For a copy with 10 entry
            // bytes, offset 10 says the open run comes next and 11 says nothing does.
            edge.mRleOffset = header.mRleData.size() + 1;
        }
        edge.EnterBlock(header.mRleData, 0);
    } else {
        const HeaderMap::Iterator begin = mMapReader.Begin();
        const HeaderMap::Iterator end = mMapReader.End();
        VARNEL_ASSERT(begin != end);
        VARNEL_ASSERT(sn >= (*begin)->mSampleInterval.mBegin || sn < ( *(end - 1) )->mSampleInterval.mEnd);
        const HeaderMap::Iterator it = mMapReader.FindContaining(sn);
        VARNEL_ASSERT(it != end);
        VARNEL_ASSERT(sn >= (*it)->mSampleInterval.mBegin && sn < (*it)->mSampleInterval.mEnd);
        const PackedDigitalData& header = **it;
        chunkBegin = header.mSampleInterval.mBegin;
        const auto run = Digital::FindRleEntryUsingMetadata(
            header.mInitialBitState, header.mRleData, header.mRleMetadata,
            static_cast<uint64_t>(sn - chunkBegin));
        runOffset = static_cast<int64_t>(run.mSampleOffset);
        edge.mRunLength = run.mSampleCount;
        edge.mBitState = run.mBitState;
        edge.mRleOffset = static_cast<uint64_t>(run.mRleByteOffset);
        (void)Digital::ReadRle(header.mRleData, edge.mRleOffset);
        edge.mChunk = it;
        edge.EnterBlock(header.mRleData, header.mGapKind);
    }
    edge.mSampleNumber = chunkBegin + runOffset;
    // A front trim can fall inside a run, so the part before it is cut off: a run of 100 samples
    // from 1000 with the interval starting at 1030 becomes 70 samples from 1030. The run's far end
    // is not cut here and may pass mEnd.
    if (edge.mSampleNumber < mSampleInterval.mBegin) {
        edge.mRunLength -= mSampleInterval.mBegin - edge.mSampleNumber;
        edge.mSampleNumber = mSampleInterval.mBegin;
    }
    return edge;
}

// --- EdgeIterator -------------------------------------------------------------

bool DigitalDataCollection2::EdgeIterator::InPendingCopy() const
{
    return mChunk == mReader->mMapReader.End();
}

// The returned header belongs to the reader's snapshot, either a filed chunk or the pending copy,
// and is valid only while that snapshot is.
const PackedDigitalData& DigitalDataCollection2::EdgeIterator::CurrentHeader() const
{
    VARNEL_ASSERT(mReader != nullptr, "the end iterator stands on no run");
    if (InPendingCopy()) {
        VARNEL_ASSERT(mReader->mPendingData.has_value());
        return mReader->mPendingData->mHeader;
    }
    return **mChunk;
}

// Steps to the next run wherever it is stored: in the same chunk, in the next one, or in the
// pending copy. Returns false when there is no further run or the step was stopped by the limit.
bool DigitalDataCollection2::EdgeIterator::NextFromChunkEnd(const EdgeIterator* limit)
{
    mSampleNumber += mRunLength;
    // Runs may reach past the visible end, so the position is pulled back to mEnd, the number
    // EdgeEnd carries.
    if (mSampleNumber >= mEnd) {
        mSampleNumber = mEnd;
        return false;
    }
    // A step beyond the limit lands on the limit itself, taking over its whole state. Landing
    // exactly on its sample number is no overrun and goes on as a normal step.
    if (limit != nullptr && mSampleNumber > limit->mSampleNumber) {
        *this = *limit;
        return false;
    }
    const HeaderMap::Iterator end = mReader->mMapReader.End();
    const std::optional<PendingData>& pending = mReader->mPendingData;
    if (mChunk == end) {
        if (!pending.has_value()) {
            return false;
        }
        const std::span<const uint8_t> bytes = pending->mHeader.mRleData;
        if (mRleOffset > bytes.size()) {
            return false;
        }
        // The coded entries are used up, so the open run follows. Its level is taken as stored,
        // and the offset goes one past the size so that the next call ends the walk.
        if (mRleOffset == bytes.size()) {
            mBitState = pending->mLastRleBitState;
            mRunLength = pending->mLastRleSampleCount;
            ++mRleOffset;
            return true;
        }
        mRunLength = Digital::ReadRle(bytes, mRleOffset);
        mBitState = Digital::Opposite(mBitState);
        return true;
    }
    const PackedDigitalData& chunk = **mChunk;
    if (mRleOffset < chunk.mRleData.size()) {
        mBitState = Digital::Opposite(mBitState);
        mRunLength = Digital::ReadRle(chunk.mRleData, mRleOffset);
        return true;
    }
    ++mChunk;
    mRleOffset = 0;
    if (mChunk == end) {
        if (!pending.has_value()) {
            return false;
        }
        EnterBlock(pending->mHeader.mRleData, 0);
        mBitState = pending->mHeader.mInitialBitState;
        // An open chunk may have no coded entry yet, only its open run. Offset 1 is then size plus
        // one, the same mark for a taken open run as elsewhere.
        if (pending->mHeader.mRleData.empty()) {
            mRunLength = pending->mLastRleSampleCount;
            mRleOffset = 1;
        } else {
            mRunLength = Digital::ReadRle(pending->mHeader.mRleData, mRleOffset);
        }
        return true;
    }
    const PackedDigitalData& next = **mChunk;
    EnterBlock(next.mRleData, next.mGapKind);
    // The level comes from the chunk's header and is not flipped from the previous run, so the
    // same level may continue across a chunk boundary.
    mBitState = next.mInitialBitState;
    mRunLength = Digital::ReadRle(next.mRleData, mRleOffset);
    return true;
}

// Moves forward to the run that holds sampleNumber and stays put if the current run reaches past
// it; it never goes back. From a run of 20 at sample 100, a walk to 130 steps to 120, and a run of
// 15 there ends at 135, so it stops. False means the runs ended first.
bool DigitalDataCollection2::EdgeIterator::WalkTo(int64_t sampleNumber)
{
    // The walk inside the block runs on locals: the byte reads could
    // otherwise alias the members and keep every step in memory.
    int64_t sample = mSampleNumber;
    int64_t run = mRunLength;
    uint64_t offset = mRleOffset;
    Digital::BitState bit = mBitState;
    while (sample + run <= sampleNumber) {
        // The block has no next entry, or the step would reach the visible end. NextFromChunkEnd
        // works on the members, so the locals are stored before the call and loaded again after
        // it.
        if (offset >= mBlockSize || sample + run >= mEnd) {
            mSampleNumber = sample;
            mRunLength = run;
            mRleOffset = offset;
            mBitState = bit;
            if (!NextFromChunkEnd(nullptr)) {
                return false;
            }
            sample = mSampleNumber;
            run = mRunLength;
            offset = mRleOffset;
            bit = mBitState;
            continue;
        }
        sample += run;
        bit = Digital::Opposite(bit);
        run = Digital::DecodeRunEntry(mBlock, offset);
    }
    mSampleNumber = sample;
    mRunLength = run;
    mRleOffset = offset;
    mBitState = bit;
    return true;
}

// Writes the sample numbers of the following edges, those before both endSample and mEnd, and
// returns how many; the iterator ends on the last one written. It does not leave the current
// block, so a short or zero count need not mean the end of the data.
size_t DigitalDataCollection2::EdgeIterator::NextInChunk(int64_t* edges, size_t capacity, int64_t endSample)
{
    // On locals, as in WalkTo.
    int64_t sample = mSampleNumber;
    int64_t run = mRunLength;
    uint64_t offset = mRleOffset;
    const int64_t end = std::min(endSample, mEnd);
    size_t steps = 0;
    // Eight one-byte entries at a time: their edges follow by additions
    // alone, without a byte read between one edge and the next.
    while (steps + 8 <= capacity && offset < mBlockSize && mBlockSize - offset >= 8) {
        uint64_t word = 0;
        std::memcpy(&word, mBlock + offset, sizeof(word));
        // Bit 7 or bit 6 set in a byte means it is not a one-byte entry. The loop below then
        // decodes the remaining entries singly.
        if ((word & 0xC0C0C0C0C0C0C0C0u) != 0) {
            break;
        }
        // Written before the last one is checked: room is there, and
        // the count handed back leaves them out when it is too far. The
        // distances from the word's first edge depend on the word alone, so
        // the only step from one word to the next is one addition.
        const int64_t first = sample + run;
        int64_t distance = 0;
#pragma GCC unroll 8
        for (unsigned k = 0; k < 8; ++k) {
            edges[steps + k] = first + distance;
            distance += static_cast<int64_t>((word >> (8 * k)) & 0x3F) + 1;
        }
        // The sum includes the eighth run, whose start is the last edge, so its length is taken
        // off again. From sample 100 with a run of 5 and eight bytes of value 9, the edges are
        // 105, 115 and so on to 175: 105 + 80 - 10.
        const int64_t lastRun = static_cast<int64_t>(word >> 56) + 1;
        const int64_t last = first + distance - lastRun;
        if (last >= end) {
            break;
        }
        sample = last;
        run = lastRun;
        offset += 8;
        steps += 8;
    }
    while (steps < capacity && offset < mBlockSize && sample + run < end) {
        sample += run;
        run = Digital::DecodeRunEntry(mBlock, offset);
        edges[steps++] = sample;
    }
    mSampleNumber = sample;
    mRunLength = run;
    mRleOffset = offset;
    // Each step flips the level, so only an odd number of steps changes it; the groups of eight
    // above could therefore ignore it.
    if (steps % 2 == 1) {
        mBitState = Digital::Opposite(mBitState);
    }
    return steps;
}

GraphTime DigitalDataCollection2::EdgeIterator::GetGraphTime() const
{
    VARNEL_ASSERT(mReader != nullptr && mReader->mSamplingConfiguration.has_value());
    const SamplingConfiguration& configuration = *mReader->mSamplingConfiguration;
    // Sample zero returns the stored time unchanged, without passing through floating-point
    // arithmetic. Other samples are offset by number / rate in milliseconds: sample 500 at a rate
    // of 1000 lies 500 ms later.
    if (mSampleNumber == 0) {
        return configuration.mSampleZeroTime;
    }
    return configuration.mSampleZeroTime.AddMilliseconds(static_cast<double>(mSampleNumber) /
                                                         configuration.mSampleRate * 1000.0);
}

// The counts are stored per chunk, so every run in a chunk gives the same answer and nothing is
// added up during the walk.
int64_t DigitalDataCollection2::EdgeIterator::GetGapCount() const
{
    const PackedDigitalData& header = CurrentHeader();
    return header.mKind2GapsBefore + header.mKind1GapsBefore;
}

int64_t DigitalDataCollection2::EdgeIterator::GetKind1GapCount() const
{
    return CurrentHeader().mKind1GapsBefore;
}

int64_t DigitalDataCollection2::EdgeIterator::GetKind2GapCount() const
{
    return CurrentHeader().mKind2GapsBefore;
}

} // namespace Varnel::Graph
