#pragma once

// The write step of the oscilloscope's waveforms: the accepted chunks of one
// channel from one delivery, appended to that channel's
// WaveformDataCollection. The oscilloscope node runs it in one processor
// ("Mso Analog") per channel, so one collection is written by one thread at
// a time.
//
// A chunk the collection would refuse (before the end of the stored data, a
// waveform id not above the last one, a chunk index out of sequence, an
// inconsistent size, no trigger id) is dropped with a warning on the
// mso__scope logger; the collection's own checks are never reached.

#include "data_processing/processor_group.h"
#include "waveform_data/waveform_data.h"
#include "waveform_data/waveform_data_collection.h"

#include <cstdint>
#include <memory>

namespace Varnel {

// The chunks of one channel from one delivery, in delivery order.
struct MsoAnalogDataInternal {
    std::shared_ptr<Graph::VectorRawWaveformData> mData;
};

// The sum of the chunks' sample bytes. Null data is a broken invariant.
[[nodiscard]] uint64_t GetMemoryBytes(const MsoAnalogDataInternal& item);
[[nodiscard]] inline uint64_t ProcessorRecordBytes(const MsoAnalogDataInternal& item)
{
    return GetMemoryBytes(item);
}

// The processors' work function: holds (and keeps alive) its collection.
// One reader and one writer serve the whole item.
class WriteWaveformBatch {
public:
    explicit WriteWaveformBatch(std::shared_ptr<Graph::WaveformDataCollection> collection);

    void operator()(ProcessorContext<MsoAnalogDataInternal>& context, MsoAnalogDataInternal& item) const;
    // The same without a processor; returns the number of chunks stored.
    uint64_t Write(const MsoAnalogDataInternal& item) const;

private:
    std::shared_ptr<Graph::WaveformDataCollection> mCollection;
};

} // namespace Varnel
