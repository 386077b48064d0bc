#pragma once

// What the data collection manager does with each kind of collection: the
// file type and body of its collection file, how it is described in the
// manager's state, trimmed by time, and created. One source file per kind.
// All functions take the collection's own locks; callers may hold the
// manager's mutex (which comes first in the lock order).

#include "session/data_collection_manager_state.h"

#include "packed_data_collection/slab.h"
#include "varnel_base/binary_archive.h"
#include "varnel_base/graph_time.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Varnel::Graph {
class AnalogDataCollection;
class DigitalDataCollection2;
class WaveformDataCollection;
class TriggerDataCollection;
} // namespace Varnel::Graph

namespace Varnel::CollectionBodies {

using Graph::AnalogDataCollection;
using Graph::DigitalDataCollection2;
using Graph::GraphTime;
using Graph::TriggerDataCollection;
using Graph::WaveformDataCollection;
using DataInterval = DataCollectionManagerState::DataInterval;
using WaveformIdInterval = DataCollectionManagerState::WaveformIdInterval;

// Checks of values read from a collection file, so that time arithmetic on
// them stays finite and within range; throw SerializationError.
void CheckSamplingConfiguration(const Graph::SamplingConfiguration& configuration);
// The sample's offset from sample zero must stay within about 30,000 years.
void CheckSampleNumber(int64_t sampleNumber, double sampleRate);

// Analog collections.
[[nodiscard]] BinaryFileType FileTypeOf(const AnalogDataCollection& collection);
void WriteBody(AnalogDataCollection& collection, VarnelBinaryOutputArchive& archive);
// Validates every chunk before storing it; throws on a malformed body.
void ReadBody(AnalogDataCollection& collection, VarnelBinaryInputArchive& archive);
// The collection as the manager makes it: chunk sizes counted, released
// memory freed later by the sweep that `onRelease` wakes.
[[nodiscard]] std::shared_ptr<AnalogDataCollection> MakeManagedAnalogCollection(
    std::function<void()> onRelease);
[[nodiscard]] std::optional<DataInterval> DescribeAnalog(AnalogDataCollection& collection);
// The bytes DescribeAnalog reports; 0 for a collection that is not ready.
[[nodiscard]] uint64_t MemoryBytesOf(AnalogDataCollection& collection);
void TrimAnalog(AnalogDataCollection& collection, const std::optional<GraphTime>& begin,
                const std::optional<GraphTime>& end);

// Digital collections.
[[nodiscard]] BinaryFileType FileTypeOf(const DigitalDataCollection2& collection);
void WriteBody(DigitalDataCollection2& collection, VarnelBinaryOutputArchive& archive);
void ReadBody(DigitalDataCollection2& collection, VarnelBinaryInputArchive& archive);
// Marks a loaded collection done, whatever the load's result.
void FinishDigitalLoad(DigitalDataCollection2& collection);
[[nodiscard]] std::optional<DataInterval> DescribeDigital(DigitalDataCollection2& collection);
// The bytes DescribeDigital reports; 0 for a collection that is not ready.
[[nodiscard]] uint64_t MemoryBytesOf(DigitalDataCollection2& collection);
void TrimDigital(DigitalDataCollection2& collection, const std::optional<GraphTime>& begin,
                 const std::optional<GraphTime>& end);

// Waveform collections.
[[nodiscard]] BinaryFileType FileTypeOf(const WaveformDataCollection& collection);
void WriteBody(WaveformDataCollection& collection, VarnelBinaryOutputArchive& archive);
void ReadBody(WaveformDataCollection& collection, VarnelBinaryInputArchive& archive);
[[nodiscard]] std::shared_ptr<WaveformDataCollection> MakeWaveformCollection(
    std::shared_ptr<Graph::Slab::Manager> allocator);
[[nodiscard]] std::pair<DataInterval, WaveformIdInterval> DescribeWaveform(
    WaveformDataCollection& collection);
// With `cut`, the waveform that a bound lies in is cut there, else kept whole.
void TrimWaveform(WaveformDataCollection& collection, const std::optional<GraphTime>& begin,
                  const std::optional<GraphTime>& end, bool cut);

// The trigger collection.
[[nodiscard]] BinaryFileType FileTypeOf(const TriggerDataCollection& collection);
void WriteBody(TriggerDataCollection& collection, VarnelBinaryOutputArchive& archive);
void ReadBody(TriggerDataCollection& collection, VarnelBinaryInputArchive& archive);
[[nodiscard]] DataInterval DescribeTriggers(TriggerDataCollection& collection);
void TrimTriggers(TriggerDataCollection& collection, const std::optional<GraphTime>& begin,
                  const std::optional<GraphTime>& end);
// One trigger per distinct waveform id, in ascending id order, merged across
// the collections; waveforms whose trigger would not come strictly after the
// last stored trigger (in time and id) are skipped.
void RebuildTriggers(TriggerDataCollection& triggers,
                     const std::vector<std::shared_ptr<WaveformDataCollection>>& waveforms);

} // namespace Varnel::CollectionBodies
