#pragma once

// The chunk order a WaveformDataCollection asserts, checked on chunks from
// outside the program (an instrument's stream, a simulator) before they are
// pushed, so that a chunk out of order is dropped instead of ending the
// process.

#include "varnel_base/graph_time.h"
#include "varnel_base/result.h"
#include "waveform_data/waveform_data.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Varnel::Graph {

class WaveformDataCollection;

// What the next chunk of a collection is checked against: its last chunk.
struct WaveformChunkEnd {
    uint64_t mWaveformId = 0;
    uint64_t mChunkIndex = 0;
    GraphTime mEnd;
};

// A chunk may begin this many of its sample periods before the end of the
// chunk before it and still count as joining it: two sums of times that
// should meet round apart by far less.
inline constexpr double kChunkJoinToleranceSamples = 0.01;

// The end of the collection's last chunk; none while it holds none. Takes a
// reader, so it must not be called while the caller holds the collection's
// writer.
[[nodiscard]] std::optional<WaveformChunkEnd> LastChunkEnd(WaveformDataCollection& collection);

// The end of `chunk` once pushed.
[[nodiscard]] WaveformChunkEnd ChunkEndOf(const RawWaveformData& chunk);

// The sample-zero time `chunk` is to be pushed with after `last` (none: the
// collection holds no chunk yet), or why the collection would refuse it: its
// chunk index outside its waveform, a sample interval that does not fit its
// samples or its buffers, a summary outside its buffers, a rate that is not
// a positive number, a chunk index that does not follow `last`'s within one
// waveform, a new waveform whose id is not larger or that does not begin at
// chunk 0, or a start before the end of `last`. The time is the chunk's own,
// but for a chunk that begins before `last`'s end by at most
// kChunkJoinToleranceSamples of its sample periods: that one joins `last`,
// its sample-zero time moved so that it begins exactly at `last`'s end. The
// trigger id is not checked.
[[nodiscard]] Result<GraphTime, std::string> FitChunkAfter(const RawWaveformData& chunk,
                                                           const std::optional<WaveformChunkEnd>& last);

} // namespace Varnel::Graph
