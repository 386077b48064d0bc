#pragma once

// One data collection to save or load: the element of the target lists that
// the data collection manager's StartSerialization and StartDeserialization
// take and that the graph actions SerializeDataCollections and
// DeserializeDataCollections carry. A plain value.

#include "varnel_base/ids.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <string>

namespace Varnel {

// The kind of collection a DataId names.
VARNEL_REFLECTED_ENUM(DataCollectionType, int32_t, Analog, Digital, Waveform, Trigger);

// JSON: {"dataId": {"value": ...}, "dataType": "<name>", "filepath": "..."};
// every member is required when read.
struct SerializationTarget {
    DataId mDataId;                                            // "dataId"
    DataCollectionType mDataType = DataCollectionType::Analog; // "dataType"
    std::string mFilepath;                                     // "filepath"

    bool operator==(const SerializationTarget&) const = default;
};

template <>
void Serialize<DataCollectionType>(DataCollectionType& target, SerializeData& data);
template <>
void Serialize<SerializationTarget>(SerializationTarget& target, SerializeData& data);

} // namespace Varnel
