#pragma once

// The write step of the MSO's smart-cable digital data: the messages of one
// data source, taken from one delivery, written into that source's
// DigitalDataCollection2, with a low filler run before a stream that starts
// after the recorded data. The logic-analyzer node runs it in one processor
// ("SC Digital") per data source; the processor framework gives each
// processor one repeating task, so one collection is written by one thread
// at a time.
//
// A collection takes its sampling configuration from the first stream start
// that reaches it; later streams are placed on that time base (rate and
// sample zero of the collection), and a stream at another rate is not
// converted. Messages that reach a collection without a configuration and
// start no stream are dropped. Messages of any length are pushed whole (a
// simulated cable that fell behind sends up to two seconds of a channel at
// once): the collection cuts long records itself.

#include "data_processing/processor_group.h"
#include "digital_data/digital_data_collection2.h"
#include "mso_device/records/vector_mso_digital_message.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Varnel {

// The messages of one data source from one delivery, in arrival order;
// moving it moves the list, copying a message shares its samples.
struct MsoLascDigitalDataInternal {
    std::vector<MsoDigitalMessage> mMessages;
};

// The four data sources of a smart cable.
inline constexpr std::size_t kSmartCableDataSourceCount = 4;

// A delivery split by data source (the message's mChannel), each part in
// delivery order; the parts share the messages' samples. A data source of 4
// or more is a broken invariant (the instrument sends 0 to 3).
[[nodiscard]] std::array<MsoLascDigitalDataInternal, kSmartCableDataSourceCount> SplitByDataSource(
    const Graph::VectorMsoDigitalMessage& delivery);

// The sum of the messages' sample sizes (Graph::Data::SizeInBytes, which
// builds a sample body's lookup table when it has none yet). A message
// without samples is a broken invariant.
[[nodiscard]] uint64_t GetMemoryBytes(const MsoLascDigitalDataInternal& item);
// The processor framework's name for the same.
[[nodiscard]] inline uint64_t ProcessorRecordBytes(const MsoLascDigitalDataInternal& item)
{
    return GetMemoryBytes(item);
}

// The processors' work function: writes a batch into the collection it holds
// (and keeps alive). One reader and one writer serve the whole batch; the
// writer lock is held throughout. For a stream start on a configured
// collection the first sample is llround(rate x (stream start time -
// sample-zero time)); when it lies after the current end (the reader's end
// plus what this batch wrote before), a run of low samples fills the gap,
// flagged 1 when the start packet's flag is set, else 2.
class WriteDigitalBatch {
public:
    explicit WriteDigitalBatch(std::shared_ptr<Graph::DigitalDataCollection2> collection);

    void operator()(ProcessorContext<MsoLascDigitalDataInternal>& context, MsoLascDigitalDataInternal& batch) const;
    // The same without a processor.
    void Write(const MsoLascDigitalDataInternal& batch) const;

private:
    std::shared_ptr<Graph::DigitalDataCollection2> mCollection;
};

} // namespace Varnel
