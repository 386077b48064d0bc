/*
 * Implements a cursor that decodes one entry at a time and keeps its place as the entry's first
 * sample plus an offset. Moving forward decodes the following entry, while moving back past an
 * entry's start goes through the body's lookup table, so backward steps cost more. The edge
 * searches are built from these moves and compare the level at each stop.
 */
#include "digital/sample_reference.h"

#include "digital/digital.h"

#include "varnel_base/assertions.h"

namespace Varnel::Digital {

SampleReference::SampleReference(std::shared_ptr<const Detail::DigitalInternals> internals,
                                 uint64_t byteIndex, int64_t sampleNumber, BitState state)
    : mInternals(std::move(internals)), mFirstSample(sampleNumber), mByteIndex(byteIndex),
      mState(state)
{
    const std::span<const uint8_t> bytes = mInternals->GetRleData();
    mData = bytes.data();
    mSize = bytes.size();
    const bool did_read = ReadEntry();
    VARNEL_ASSERT(did_read, "Invalid data sequence or position");
}

BitState SampleReference::GetBitState() const
{
    // In a packed entry offset 0 is bit 6 and offset 6 is bit 0. At the end there is no byte to
    // read, so the stored level answers.
    if (mIsRun != 0 || mByteIndex >= mSize) {
        return mState;
    }
    return ((mData[mByteIndex] >> (6 - mOffset)) & 1) != 0 ? BitState::High : BitState::Low;
}

bool SampleReference::ReadEntry()
{
    mOffset = 0;
    if (mByteIndex >= mSize) {
        mCount = 0;
        return false;
    }
    uint8_t byte = mData[mByteIndex];
    if ((byte & 0x80) != 0) {
        mIsRun = 0;
        // Keeping the last sample's level lets NextEntry flip it to get the level of a run that
        // follows, the same way as after a run.
        mState = (byte & 1) != 0 ? BitState::High : BitState::Low;
        mCount = 7;
        mByteLength = 1;
        return true;
    }
    uint64_t value = byte & 0x3F;
    uint64_t length = 1;
    bool more = (byte & 0x40) != 0;
    while (more) {
        // Moving the index to the end makes AtEnd true, so callers need no separate case for a
        // cut-off entry.
        if (mByteIndex + length >= mSize) {
            mCount = 0;
            mByteLength = 0;
            mByteIndex = mSize;
            return false;
        }
        byte = mData[mByteIndex + length];
        ++length;
        value = (value << 7) | (byte & 0x7F);
        more = (byte & 0x80) != 0;
    }
    mIsRun = 1;
    mCount = static_cast<int64_t>(value) + 1;
    mByteLength = length;
    return true;
}

bool SampleReference::NextEntry()
{
    mFirstSample += mCount;
    mByteIndex += mByteLength;
    mState = Opposite(mState);
    return ReadEntry();
}

void SampleReference::AdvanceTo(int64_t target)
{
    // Whole entries are skipped until one holds the target. From sample 0, with runs of 64 and 10
    // and a target of 70, the second run starts at 64 and the offset becomes 6. A count of 0 marks
    // the end and stops the loop.
    while (GetSampleNumber() < target && mCount > 0) {
        if (target < mFirstSample + mCount) {
            mOffset = static_cast<uint64_t>(target - mFirstSample);
            return;
        }
        NextEntry();
    }
}

bool SampleReference::StepBack()
{
    if (GetSampleNumber() == 0) {
        return false;
    }
    if (mOffset > 0) {
        --mOffset;
    } else {
        StepBackEntry();
    }
    return true;
}

void SampleReference::StepBackEntry()
{
    if (mFirstSample == 0) {
        mOffset = 0;
        return;
    }
    // Entries cannot be read backwards: find the previous one through the
    // lookup table.
    *this = mInternals->SampleAt(mFirstSample - 1);
}

void SampleReference::StepForward()
{
    // All samples of a run share one level, so an edge search can skip the rest of it; a packed
    // entry has to be searched sample by sample.
    if (mIsRun != 0) {
        NextEntry();
        return;
    }
    if (++mOffset == static_cast<uint64_t>(mCount)) {
        NextEntry();
    }
}

void SampleReference::AdvanceToNextEdge(Edge edge)
{
    if (AtEnd()) {
        return;
    }
    if (Matches(GetBitState(), edge)) {
        // Leave the stretch that already matches.
        do {
            StepForward();
            if (AtEnd() || edge == Edge::Either) {
                return;
            }
        } while (Matches(GetBitState(), edge));
    }
    // For levels 0 0 1 1 0 1 and an edge into high, a cursor on sample 2 first leaves the stretch
    // at sample 4, then stops here at sample 5.
    while (!AtEnd() && !Matches(GetBitState(), edge)) {
        StepForward();
    }
}

bool SampleReference::RetreatToPreviousEdge(Edge edge)
{
    if (GetSampleNumber() == 0) {
        return false;
    }
    // Stepping back first lets a cursor on the first sample of a stretch find an earlier one. For
    // levels 0 0 1 1 0, a cursor on sample 4 and an edge into high, this reaches sample 3; the
    // walker then meets the other level at sample 1 and returns to sample 2.
    StepBack();
    while (GetSampleNumber() > 0 && !Matches(GetBitState(), edge)) {
        StepBack();
    }
    const BitState stretch = GetBitState();
    SampleReference walker = *this;
    while (walker.GetSampleNumber() > 0) {
        // Within a run the level cannot change, so the walker jumps straight to the last sample of
        // the entry before it.
        if (walker.mIsRun != 0) {
            walker.StepBackEntry();
        } else {
            walker.StepBack();
        }
        if (walker.GetBitState() != stretch) {
            // One sample forward is the first sample of the stretch.
            if (++walker.mOffset == static_cast<uint64_t>(walker.mCount)) {
                walker.NextEntry();
            }
            *this = walker;
            return true;
        }
    }
    *this = walker;
    return false;
}

} // namespace Varnel::Digital
