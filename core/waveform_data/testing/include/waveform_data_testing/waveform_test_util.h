#pragma once

// Waveform chunks for the tests of the waveform collection and of the nodes,
// measurements and exports that read one.

#include "waveform_data/waveform_data.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Varnel::Graph::Testing {

// A chunk of waveform `id` holding `codes` from sample `firstSample`, at
// 1 MS/s from `zeroTime`.
RawWaveformData MakeChunk(uint64_t id, uint64_t chunkIndex, uint64_t totalChunks,
                          int64_t firstSample, const std::vector<int16_t>& codes,
                          GraphTime zeroTime, std::optional<uint64_t> triggerId = 1);

} // namespace Varnel::Graph::Testing
