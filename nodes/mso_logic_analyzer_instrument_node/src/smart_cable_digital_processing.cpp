/*
 * Divides a delivery among the data sources, measures a part's memory and appends a part to its
 * collection. Write walks the messages in order and keeps its own count of the collection's end,
 * from which it works out how much filler a new stream needs.
 */
#include "mso_logic_analyzer_instrument_node/smart_cable_digital_processing.h"

#include "digital/rle.h"
#include "varnel_base/assertions.h"

#include <cmath>
#include <optional>

namespace Varnel {

std::array<MsoLascDigitalDataInternal, kSmartCableDataSourceCount> SplitByDataSource(
    const Graph::VectorMsoDigitalMessage& delivery)
{
    std::array<MsoLascDigitalDataInternal, kSmartCableDataSourceCount> parts;
    for (const MsoDigitalMessage& message : delivery.mMessages) {
        // Must come before the next line, which uses the channel as an array index.
        VARNEL_ASSERT(message.mChannel < kSmartCableDataSourceCount, "digital message of an unknown data source");
        parts[message.mChannel].mMessages.push_back(message);
    }
    return parts;
}

uint64_t GetMemoryBytes(const MsoLascDigitalDataInternal& item)
{
    uint64_t bytes = 0;
    for (const MsoDigitalMessage& msg : item.mMessages) {
        VARNEL_ASSERT(msg.mDigitalData != nullptr);
        bytes += msg.mDigitalData->SizeInBytes();
    }
    return bytes;
}

WriteDigitalBatch::WriteDigitalBatch(std::shared_ptr<Graph::DigitalDataCollection2> collection)
    : mCollection(std::move(collection))
{
}

void WriteDigitalBatch::operator()(ProcessorContext<MsoLascDigitalDataInternal>& /*context*/,
                                   MsoLascDigitalDataInternal& batch) const
{
    Write(batch);
}

void WriteDigitalBatch::Write(const MsoLascDigitalDataInternal& batch) const
{
    Graph::DigitalDataCollection2& collection = *mCollection;
    Graph::DigitalDataCollection2::Reader reader = collection.GetReader();
    Graph::DigitalDataCollection2::Writer writer = collection.GetWriter();
    // The writer lock keeps every other writer out, so the configuration the
    // reader saw is still the collection's unless this batch sets it.
    std::optional<Graph::SamplingConfiguration> configuration = reader.GetSamplingConfiguration();
    // Read once; the loop adds what it pushes, so the value stays current within the batch.
    int64_t end = reader.GetSampleInterval().mEnd;

    for (const MsoDigitalMessage& message : batch.mMessages) {
        if (message.mStreamStart) {
            const Graph::SamplingConfiguration stream{message.mSampleRate, message.mStreamStartTime};
            // The first stream defines sample zero, so it needs no filler.
            if (!configuration) {
                writer.SetSamplingConfiguration(stream);
                configuration = stream;
            } else {
                // With rate 1000, sample zero at 2.0 and a stream start at 2.5, `first` is 500. If
                // `end` is 400, 100 filler samples are pushed and `end` becomes 500. A start at
                // 2.3 gives 300 and a negative gap: no filler, and the samples follow directly at
                // 400.
                const int64_t first = std::llround(configuration->mSampleRate *
                                                   (stream.mSampleZeroTime - configuration->mSampleZeroTime));
                const int64_t gap = first - end;
                if (gap > 0) {
                    writer.PushBack(Graph::MakeGapFiller(gap, message.mStartPacketFlag ? 1 : 2));
                    end += gap;
                }
            }
        } else if (!configuration) {
            // Skips just this message; a stream start later in the batch can still set the
            // configuration.
            continue;
        }
        // A stream-start message carries samples as well, so it reaches this push too, after any
        // filler.
        writer.PushBack(*message.mDigitalData);
        end += message.mDigitalData->GetSampleCount();
    }
}

} // namespace Varnel
