#pragma once

// A cursor on one sample of a shared digital sample body. It co-owns the body,
// stands on one entry (run or packed, see rle.h) and knows the sample's place
// in it. Copyable; private to one thread at a time.

#include "digital/bit_state.h"

#include <cstdint>
#include <memory>

namespace Varnel::Digital {

namespace Detail {
class DigitalInternals;
} // namespace Detail

class SampleReference {
public:
    SampleReference() = default;

    // Stands on the entry at `byteIndex`, whose first sample is `sampleNumber`
    // and whose level is `state` (for a run entry). The entry must be readable
    // (asserted): positions come from the body's lookup table or another cursor.
    SampleReference(std::shared_ptr<const Detail::DigitalInternals> internals, uint64_t byteIndex,
                    int64_t sampleNumber, BitState state);

    [[nodiscard]] int64_t GetSampleNumber() const
    {
        return mFirstSample + static_cast<int64_t>(mOffset);
    }
    [[nodiscard]] BitState GetBitState() const;

    // The current entry: first sample, sample count (0 at the end), byte index.
    [[nodiscard]] int64_t GetEntryFirstSample() const { return mFirstSample; }
    [[nodiscard]] int64_t GetEntrySampleCount() const { return mCount; }
    [[nodiscard]] uint64_t GetByteIndex() const { return mByteIndex; }
    [[nodiscard]] bool IsRunEntry() const { return mIsRun != 0; }
    [[nodiscard]] bool AtEnd() const { return mByteIndex >= mSize; }

    // Reads the entry at the byte index with the offset at 0. False at the end
    // of the data or for an entry cut off by it; the cursor then stands at the
    // end with a count of 0.
    bool ReadEntry();
    // Moves to the next entry (level flipped for a run entry); false at the end.
    bool NextEntry();
    // Moves forward to `target`; stops at the end of the data when the target
    // lies beyond it. Nothing happens for a target at or before the cursor.
    void AdvanceTo(int64_t target);
    // One sample back; false at sample 0.
    bool StepBack();
    // To the last sample of the previous entry (offset 0 in the first entry).
    void StepBackEntry();
    // To the next sample where the line enters the state of `edge` (for
    // Either: the first sample of the next entry); the end of the data when
    // there is none.
    void AdvanceToNextEdge(Edge edge);
    // To the first sample of the stretch that holds the previous matching
    // sample; false (at sample 0) when no such edge precedes the cursor.
    bool RetreatToPreviousEdge(Edge edge);

private:
    void StepForward();

    std::shared_ptr<const Detail::DigitalInternals> mInternals;
    const uint8_t* mData = nullptr;
    uint64_t mSize = 0;
    int64_t mFirstSample = 0;
    uint64_t mByteIndex = 0;
    uint8_t mIsRun = 0;
    BitState mState = BitState::Low;  // run: its level; packed: level of its last sample
    int64_t mCount = 0;
    uint64_t mByteLength = 0;
    uint64_t mOffset = 0;
};

} // namespace Varnel::Digital
