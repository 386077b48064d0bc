/*
 * Builds one raw chunk for tests by copying the codes into a shared byte buffer and filling in the
 * chunk's numbering and timing.
 */
#include "waveform_data_testing/waveform_test_util.h"

#include <cstring>
#include <memory>

namespace Varnel::Graph::Testing {

RawWaveformData MakeChunk(uint64_t id, uint64_t chunkIndex, uint64_t totalChunks,
                          int64_t firstSample, const std::vector<int16_t>& codes,
                          GraphTime zeroTime, std::optional<uint64_t> triggerId)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(codes.size() * 2);
    // An empty vector may return a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!codes.empty()) {
        std::memcpy(bytes->data(), codes.data(), bytes->size());
    }
    RawWaveformData data;
    // Passing the shared pointer with the view lets the buffer outlive this function.
    data.mSampleBuffers.PushBack(SharedSpan{gsl::span<uint8_t>(bytes->data(), bytes->size()), bytes});
    data.mWaveformId = id;
    data.mWaveformChunkIndex = chunkIndex;
    data.mTotalChunksInWaveform = totalChunks;
    data.mSampleInterval = {firstSample, firstSample + static_cast<int64_t>(codes.size())};
    data.mSamplingConfiguration = {1e6, zeroTime};
    data.mTriggerId = triggerId;
    return data;
}

} // namespace Varnel::Graph::Testing
