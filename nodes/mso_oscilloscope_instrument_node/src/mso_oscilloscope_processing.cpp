#include "mso_oscilloscope_instrument_node/mso_oscilloscope_processing.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <optional>

namespace Varnel {

namespace {

// What the next chunk of a collection is checked against.
struct LastChunk {
    uint64_t mWaveformId = 0;
    uint64_t mChunkIndex = 0;
    Graph::GraphTime mEnd;
};

// Why the collection would refuse `chunk` after `last`; null when it takes it.
const char* RefusalOf(const Graph::RawWaveformData& chunk, const std::optional<LastChunk>& last)
{
    if (!chunk.mTriggerId) {
        return "no trigger id";
    }
    if (chunk.mTotalChunksInWaveform == 0 || chunk.mWaveformChunkIndex >= chunk.mTotalChunksInWaveform) {
        return "chunk index outside the waveform";
    }
    if (chunk.mSampleInterval.mEnd < chunk.mSampleInterval.mBegin ||
        static_cast<uint64_t>(chunk.mSampleInterval.Length()) != chunk.GetSampleCount() ||
        chunk.mSampleInterval.Length() > UINT32_MAX ||
        chunk.mSampleBuffers.Size() < chunk.mSamplesOffset + uint64_t{2} * chunk.GetSampleCount()) {
        return "sample interval does not match the samples";
    }
    if (chunk.mHasStats && chunk.mSampleBuffers.Size() < uint64_t{chunk.mStatsOffset} + chunk.mStatsSize) {
        return "summary outside the chunk's buffers";
    }
    if (!last) {
        return nullptr;
    }
    if (chunk.GetGraphInterval().mBegin < last->mEnd) {
        return "chunk before the end of the stored data";
    }
    if (chunk.mWaveformId == last->mWaveformId) {
        if (chunk.mWaveformChunkIndex != last->mChunkIndex + 1) {
            return "chunk index out of sequence";
        }
    } else if (chunk.mWaveformId < last->mWaveformId || chunk.mWaveformChunkIndex != 0) {
        return "waveform out of sequence";
    }
    return nullptr;
}

} // namespace

uint64_t GetMemoryBytes(const MsoAnalogDataInternal& item)
{
    VARNEL_ASSERT(item.mData != nullptr, "data.mData != nullptr");
    uint64_t bytes = 0;
    for (const Graph::RawWaveformData& chunk : item.mData->mWaveforms) {
        bytes += static_cast<uint64_t>(chunk.GetSampleCount()) * 2;
    }
    return bytes;
}

WriteWaveformBatch::WriteWaveformBatch(std::shared_ptr<Graph::WaveformDataCollection> collection)
    : mCollection(std::move(collection))
{
}

void WriteWaveformBatch::operator()(ProcessorContext<MsoAnalogDataInternal>& /*context*/,
                                    MsoAnalogDataInternal& item) const
{
    (void)Write(item);
}

uint64_t WriteWaveformBatch::Write(const MsoAnalogDataInternal& item) const
{
    if (!item.mData || item.mData->mWaveforms.empty()) {
        return 0;
    }
    std::optional<LastChunk> last;
    {
        // Taken before the writer, as the collection's readers must be.
        Graph::WaveformDataCollection::Reader reader = mCollection->GetReader();
        if (reader.ChunkBegin() != reader.ChunkEnd()) {
            const Graph::PackedWaveformData& stored = *(reader.ChunkEnd() - 1);
            last = LastChunk{stored.mWaveformId, stored.mWaveformChunkIndex, stored.GetGraphInterval().mEnd};
        }
    }
    uint64_t stored = 0;
    Graph::WaveformDataCollection::Writer writer = mCollection->GetWriter();
    for (const Graph::RawWaveformData& chunk : item.mData->mWaveforms) {
        if (const char* refusal = RefusalOf(chunk, last)) {
            VARNEL_LOG_WARN(Loggers::mso__scope, "Dropping waveform {} chunk {} of channel {}: {}", chunk.mWaveformId,
                            chunk.mWaveformChunkIndex, chunk.mChannelIndex, refusal);
            continue;
        }
        writer.PushBack(chunk);
        last = LastChunk{chunk.mWaveformId, chunk.mWaveformChunkIndex, chunk.GetGraphInterval().mEnd};
        ++stored;
    }
    return stored;
}

} // namespace Varnel
