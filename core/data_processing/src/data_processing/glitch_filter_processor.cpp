/*
 * Removes runs of at most mThreshold equal samples from a packed stream by inverting them in
 * place. Process follows the current run across chunks and holds back the newest chunk, and any
 * before it that a removal may still change, so its output trails the input. Flush gives out what
 * is held at the end; a short last run stays, because no sample after it showed it to be a glitch.
 */
#include "data_processing/glitch_filter_processor.h"

#include "varnel_base/assertions.h"

#include <algorithm>

namespace Varnel::Digital {
namespace {

bool SampleAt(const std::vector<uint8_t>& bytes, int64_t index)
{
    // The earliest sample is the top bit: index 10 is in byte 1, shifted down by 5.
    return ((bytes[static_cast<std::size_t>(index / 8)] >> (7 - index % 8)) & 1u) != 0;
}

void InvertSample(std::vector<uint8_t>& bytes, int64_t index)
{
    bytes[static_cast<std::size_t>(index / 8)] ^= static_cast<uint8_t>(0x80u >> (index % 8));
}

} // namespace

GlitchFilterProcessor::GlitchFilterProcessor(int64_t threshold) : mThreshold(threshold)
{
    VARNEL_ASSERT(threshold >= 1);
}

std::vector<PackedChunk> GlitchFilterProcessor::Process(PackedChunk chunk)
{
    std::vector<uint8_t>& bytes = *chunk;
    const int64_t count = static_cast<int64_t>(bytes.size()) * 8;
    bool removedRunBeganBefore = false;
    bool runBeganHere = false;
    int64_t index = 0;
    if (mRunLength < 0 && count > 0) {
        mLevel = SampleAt(bytes, 0);
        mRunLength = 1;
        // The first run has no level before it to merge into, so it is never removed.
        mRunIsLong = true;
        runBeganHere = true;
        index = 1;
    }
    while (index < count) {
        // Whole bytes at the run's level only lengthen the run.
        if (index % 8 == 0 && bytes[static_cast<std::size_t>(index / 8)] == (mLevel ? 0xFF : 0x00)) {
            mRunLength += 8;
            index += 8;
            continue;
        }
        const bool sample = SampleAt(bytes, index);
        if (sample == mLevel) {
            ++mRunLength;
        } else if (mRunIsLong || mRunLength > mThreshold) {
            mLevel = sample;
            mRunLength = 1;
            mRunIsLong = false;
            runBeganHere = true;
        } else {
            // A glitch: its samples take the surrounding level, and the
            // merged run counts as long from now on.
            const int64_t inHere = std::min(mRunLength, index);
            for (int64_t i = index - inHere; i < index; ++i) {
                InvertSample(bytes, i);
            }
            if (mRunLength > inHere) {
                InvertHeldTail(mRunLength - inHere);
                removedRunBeganBefore = true;
            }
            mLevel = sample;
            mRunLength += 1;
            mRunIsLong = true;
        }
        ++index;
    }

    std::vector<PackedChunk> released;
    // Earlier chunks can go once the current run began here or can no longer be removed. With
    // threshold 20, a run of 4 held samples and 8 here keeps everything back.
    if (removedRunBeganBefore || mRunIsLong || mRunLength > mThreshold || runBeganHere) {
        released.assign(mHeld.begin(), mHeld.end());
        mHeld.clear();
    }
    mHeld.push_back(std::move(chunk));
    return released;
}

std::vector<PackedChunk> GlitchFilterProcessor::Flush()
{
    std::vector<PackedChunk> released(mHeld.begin(), mHeld.end());
    mHeld.clear();
    return released;
}

void GlitchFilterProcessor::InvertHeldTail(int64_t count)
{
    // Newest chunk first: 10 samples over chunks of 8 take all of the last and 2 of the one
    // before.
    for (auto chunk = mHeld.rbegin(); chunk != mHeld.rend() && count > 0; ++chunk) {
        std::vector<uint8_t>& bytes = **chunk;
        const int64_t size = static_cast<int64_t>(bytes.size()) * 8;
        const int64_t here = std::min(count, size);
        for (int64_t i = size - here; i < size; ++i) {
            InvertSample(bytes, i);
        }
        count -= here;
    }
}

} // namespace Varnel::Digital
