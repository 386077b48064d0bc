#pragma once

// The snapshot that DataCollectionManager::GetState hands out: per sample
// collection the time span covered, the memory used and the sample rate; per
// waveform collection the range of waveform ids; and the status of the last
// save or load. Also the small records that travel with the save and load
// requests and with the device list (DataSourceInfo). All are plain values,
// built by one thread and then copied to their readers.
//
// JSON: every record is an object with the keys given beside its members,
// written in declaration order. A map keyed by DataId is an array of flat
// objects: {"value": "<id>", <members of the mapped record>}; reading throws
// VarnelException "json value is not an array (map with object key)" when the
// member is absent or not an array, and a later element with the same id
// replaces an earlier one.

#include "graph_messages/serialization_target.h"
#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace Varnel {

VARNEL_REFLECTED_ENUM(CollectionSerializationMode, int32_t, Serializing, Deserializing);
VARNEL_REFLECTED_ENUM(SerializationState, int32_t, Running, Complete, Error);
VARNEL_REFLECTED_ENUM(DataSourceType, int32_t, Digital, Analog);

// The folded status of a save or load operation of a DataCollectionManager.
struct CollectionSerializationStatus {
    int32_t mId = 0;                                                     // "id"
    CollectionSerializationMode mMode = CollectionSerializationMode::Serializing;  // "mode"
    SerializationState mState = SerializationState::Running;             // "state"
    // Mean of the per-collection progress values; 1.0 once the operation failed.
    double mProgress = 0.0;                                              // "progress"
    // The first failed task's message (target order); empty unless Error.
    std::string mErrorMessage;                                           // "errorMessage"

    // Exact comparison of the progress values.
    [[nodiscard]] bool operator==(const CollectionSerializationStatus&) const = default;
};

class DataCollectionManagerState : public ConvertableObject {
public:
    // "Varnel::DataCollectionManagerState".
    static TypeId TypeName();

    struct DataInterval {
        Graph::GraphInterval mGraphInterval;  // "graphInterval"
        uint64_t mMemoryUsageBytes = 0;       // "memoryUsageBytes"
        // Present for analog and digital entries only.
        std::optional<double> mSampleRateHz;  // "sampleRateHz"

        [[nodiscard]] bool operator==(const DataInterval&) const = default;
    };

    struct WaveformIdInterval {
        uint64_t mBegin = 0;  // "begin": id of the first waveform held, 0 when none
        uint64_t mEnd = 0;    // "end": id of the last waveform held, 0 when none

        [[nodiscard]] bool operator==(const WaveformIdInterval&) const = default;
    };

    DataCollectionManagerState();
    ~DataCollectionManagerState() override;
    DataCollectionManagerState(const DataCollectionManagerState&) = default;
    DataCollectionManagerState& operator=(const DataCollectionManagerState&) = default;
    DataCollectionManagerState(DataCollectionManagerState&&) noexcept = default;
    DataCollectionManagerState& operator=(DataCollectionManagerState&&) noexcept = default;

    // Equal maps (GraphInterval equality within the GraphTime tolerance) and
    // equal serialization status; any change of a memory counter or progress
    // value makes snapshots differ.
    [[nodiscard]] bool operator==(const DataCollectionManagerState& other) const;

    // Analog and digital collections with a sampling configuration, every
    // waveform collection, and "triggers".
    std::unordered_map<DataId, DataInterval> mDataIntervals;         // "dataIntervals"
    std::unordered_map<DataId, WaveformIdInterval> mWaveformIdIntervals;  // "waveformIdIntervals"
    std::optional<CollectionSerializationStatus> mSerialization;       // "serialization"
};

// A channel's id and kind: an element of a device's "/dataSources" list.
struct DataSourceInfo {
    DataId mDataId;                                 // "dataId"
    DataSourceType mType = DataSourceType::Digital;  // "type"

    [[nodiscard]] bool operator==(const DataSourceInfo&) const = default;
};

template <> void Serialize<CollectionSerializationMode>(CollectionSerializationMode& target,
                                                        SerializeData& data);
template <> void Serialize<SerializationState>(SerializationState& target, SerializeData& data);
template <> void Serialize<DataSourceType>(DataSourceType& target, SerializeData& data);
template <> void Serialize<CollectionSerializationStatus>(CollectionSerializationStatus& target,
                                                          SerializeData& data);
template <> void Serialize<DataCollectionManagerState::DataInterval>(
    DataCollectionManagerState::DataInterval& target, SerializeData& data);
template <> void Serialize<DataCollectionManagerState::WaveformIdInterval>(
    DataCollectionManagerState::WaveformIdInterval& target, SerializeData& data);
template <> void Serialize<DataCollectionManagerState>(DataCollectionManagerState& target,
                                                       SerializeData& data);
template <> void Serialize<DataSourceInfo>(DataSourceInfo& target, SerializeData& data);

} // namespace Varnel
