#pragma once

// The glitch filter of one digital channel over a stream of bit-packed chunks
// (8 samples per byte, the earliest in the most significant bit): a run of
// equal samples no longer than the threshold, between two runs of the other
// level, is inverted so that it takes their level. The first run of the
// stream is never removed, and neither is a short run at the very end (Flush).
//
// Because a short run may still be removed when a later chunk shows where it
// ends, every chunk is held back until the next one, and longer while one
// short run spans several chunks. Held chunks are changed in place before
// they are released. Used by one pipeline stage at a time; not locked.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace Varnel::Digital {

using PackedChunk = std::shared_ptr<std::vector<uint8_t>>;

class GlitchFilterProcessor {
public:
    // `threshold` is at least 1: runs of up to that many samples are glitches.
    explicit GlitchFilterProcessor(int64_t threshold);

    // Filters `chunk` and returns the chunks it releases (zero or more earlier
    // ones, in order); `chunk` itself is held back.
    [[nodiscard]] std::vector<PackedChunk> Process(PackedChunk chunk);
    // Releases every held chunk as it is.
    [[nodiscard]] std::vector<PackedChunk> Flush();

    [[nodiscard]] int64_t GetThreshold() const { return mThreshold; }

private:
    // Inverts the last `count` samples before the current chunk, in the held chunks.
    void InvertHeldTail(int64_t count);

    int64_t mThreshold;
    int64_t mRunLength = -1;  // -1: no sample seen yet
    bool mRunIsLong = false;  // counts as longer than the threshold whatever its length
    bool mLevel = false;
    std::deque<PackedChunk> mHeld;
};

} // namespace Varnel::Digital
