/*
 * Appends the chunks of an analog data batch to a waveform collection and reports how many sample
 * bytes a batch holds. Each chunk is fitted behind the last stored one; it is then stored as it
 * is, stored with an adjusted time, or dropped with a warning.
 */
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_processing.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"
#include "waveform_data/waveform_chunk_order.h"

#include <optional>

namespace Varnel {

// Counts two bytes per sample and leaves out the chunk headers: three chunks of 100 samples give
// 600. The cast makes the multiplication 64 bits wide. Unlike Write, this requires mData to be
// set.
uint64_t GetMemoryBytes(const MsoAnalogDataInternal& item)
{
    VARNEL_ASSERT(item.mData != nullptr, "data.mData != nullptr");
    uint64_t bytes = 0;
    for (const Graph::RawWaveformData& chunk : item.mData->mWaveforms) {
        bytes += static_cast<uint64_t>(chunk.GetSampleCount()) * 2;
    }
    return bytes;
}

// The collection must not be null, because Write dereferences it.
WriteWaveformBatch::WriteWaveformBatch(std::shared_ptr<Graph::WaveformDataCollection> collection)
    : mCollection(std::move(collection))
{
}

void WriteWaveformBatch::operator()(ProcessorContext<MsoAnalogDataInternal>& /*context*/,
                                    MsoAnalogDataInternal& item) const
{
    (void)Write(item);
}

// Returns the number of chunks stored, which is smaller than the batch when some are dropped.
uint64_t WriteWaveformBatch::Write(const MsoAnalogDataInternal& item) const
{
    if (!item.mData || item.mData->mWaveforms.empty()) {
        return 0;
    }
    // Taken before the writer, as the collection's readers must be.
    std::optional<Graph::WaveformChunkEnd> last = Graph::LastChunkEnd(*mCollection);
    uint64_t stored = 0;
    Graph::WaveformDataCollection::Writer writer = mCollection->GetWriter();
    for (const Graph::RawWaveformData& chunk : item.mData->mWaveforms) {
        Result<Graph::GraphTime, std::string> fit = Graph::FitChunkAfter(chunk, last);
        // A missing trigger id overrides even a successful fit, so such a chunk is dropped with
        // this reason.
        if (!chunk.mTriggerId) {
            fit = std::string("no trigger id");
        }
        if (!fit.HasValue()) {
            VARNEL_LOG_WARN(Loggers::mso__scope, "Dropping waveform {} chunk {} of channel {}: {}", chunk.mWaveformId,
                            chunk.mWaveformChunkIndex, chunk.mChannelIndex, fit.Error());
            // A dropped chunk does not move `last`, so the next one is fitted against the last
            // chunk really stored.
            continue;
        }
        // A time within the comparisons' tolerance of its own is taken as it is.
        if (fit.Value() == chunk.mSamplingConfiguration.mSampleZeroTime) {
            writer.PushBack(chunk);
            last = Graph::ChunkEndOf(chunk);
        } else {
            // The batch is const, so the new time goes into a copy. `last` is then taken from that
            // copy, which makes the next chunk follow the adjusted time and not the original one.
            Graph::RawWaveformData joined = chunk;
            joined.mSamplingConfiguration.mSampleZeroTime = fit.Value();
            writer.PushBack(joined);
            last = Graph::ChunkEndOf(joined);
        }
        ++stored;
    }
    return stored;
}

} // namespace Varnel
