/*
 * Maps a data collection target to JSON members for its id, type and file path, with the type
 * written as an enumerator name.
 */
#include "graph_messages/serialization_target.h"

namespace Varnel {

template <>
void Serialize<DataCollectionType>(DataCollectionType& target, SerializeData& data) {
    Detail::SerializeEnum(target, data);
}

template <>
void Serialize<SerializationTarget>(SerializationTarget& target, SerializeData& data) {
    SerializeField(target.mDataId, "/dataId", data);
    SerializeField(target.mDataType, "/dataType", data);
    SerializeField(target.mFilepath, "/filepath", data);
}

} // namespace Varnel
