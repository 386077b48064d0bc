/*
 * Decides whether a chunk may follow the last one held, and with which sample-zero time. The
 * checks run from the chunk's own consistency to its place in the sequence and then its start
 * time; the first that fails gives the reason. Callers carry the end state forward, taken from the
 * collection or from the chunk just accepted.
 */
#include "waveform_data/waveform_chunk_order.h"

#include "waveform_data/waveform_data_collection.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace Varnel::Graph {

std::optional<WaveformChunkEnd> LastChunkEnd(WaveformDataCollection& collection)
{
    const WaveformDataCollection::Reader reader = collection.GetReader();
    if (reader.ChunkBegin() == reader.ChunkEnd()) {
        return std::nullopt;
    }
    const PackedWaveformData& last = *(reader.ChunkEnd() - 1);
    return WaveformChunkEnd{last.mWaveformId, last.mWaveformChunkIndex, last.GetGraphInterval().mEnd};
}

WaveformChunkEnd ChunkEndOf(const RawWaveformData& chunk)
{
    return WaveformChunkEnd{chunk.mWaveformId, chunk.mWaveformChunkIndex, chunk.GetGraphInterval().mEnd};
}

Result<GraphTime, std::string> FitChunkAfter(const RawWaveformData& chunk, const std::optional<WaveformChunkEnd>& last)
{
    using namespace std::string_literals;
    if (chunk.mTotalChunksInWaveform == 0 || chunk.mWaveformChunkIndex >= chunk.mTotalChunksInWaveform) {
        return "chunk index outside the waveform"s;
    }
    // The sample count is the length cut to 32 bits, so a longer interval has to be refused before
    // the two are compared. The sum is taken in 64 bits so that it cannot wrap.
    if (chunk.mSampleInterval.mEnd < chunk.mSampleInterval.mBegin || chunk.mSampleInterval.Length() > UINT32_MAX ||
        static_cast<uint64_t>(chunk.mSampleInterval.Length()) != chunk.GetSampleCount() ||
        chunk.mSampleBuffers.Size() < chunk.mSamplesOffset + uint64_t{2} * chunk.GetSampleCount()) {
        return "sample interval does not match the samples"s;
    }
    if (chunk.mHasStats && chunk.mSampleBuffers.Size() < uint64_t{chunk.mStatsOffset} + chunk.mStatsSize) {
        return "summary outside the chunk's buffers"s;
    }
    const double rate = chunk.mSamplingConfiguration.mSampleRate;
    if (!std::isfinite(rate) || !(rate > 0.0)) {
        return fmt::format("sample rate {} is not a positive number", rate);
    }
    GraphTime zero = chunk.mSamplingConfiguration.mSampleZeroTime;
    if (!last) {
        return zero;
    }
    if (chunk.mWaveformId == last->mWaveformId) {
        if (chunk.mWaveformChunkIndex != last->mChunkIndex + 1) {
            return "chunk index out of sequence"s;
        }
    } else if (chunk.mWaveformId < last->mWaveformId || chunk.mWaveformChunkIndex != 0) {
        return "waveform out of sequence"s;
    }
    const GraphTime begin = chunk.GetGraphInterval().mBegin;
    // A gap after the last chunk is accepted; only an overlap needs more work.
    if (!(begin < last->mEnd)) {
        return zero;
    }
    const double early = last->mEnd - begin;
    // The overlap in seconds times the rate is in samples: at 1000 samples per second, 0.01
    // samples allow 10 microseconds.
    if (early * rate <= kChunkJoinToleranceSamples) {
        // Rounding: the chunk joins the one before.
        zero += early;
        RawWaveformData moved;
        moved.mSampleInterval = chunk.mSampleInterval;
        moved.mSamplingConfiguration = {rate, zero};
        // Adding the shift rounds too, so the start is computed again from the moved time. If it
        // still lies before the end, the chunk is refused below.
        if (!(moved.GetGraphInterval().mBegin < last->mEnd)) {
            return zero;
        }
    }
    return fmt::format("starts at {}, before the end {} of the data held", begin, last->mEnd);
}

} // namespace Varnel::Graph
