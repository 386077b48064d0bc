#include "session/data_collection_manager_state.h"

#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"

#include <rapidjson/document.h>

#include <utility>

namespace Varnel {

namespace {

// A map keyed by DataId travels as an array of flat objects: the key's
// "value" member beside the mapped record's own members.
template <typename V>
void SerializeDataIdMap(std::unordered_map<DataId, V>& target, SerializeData& data) {
    if (data.IsWriting()) {
        JsonValue* array = data.GetValue() != nullptr ? data.GetValue() : data.CreateValue();
        array->SetArray();
        for (auto& [key, value] : target) {
            SerializeData element(data.GetAllocator());
            DataId keyCopy = key;
            Serialize<DataId>(keyCopy, element);
            Serialize<V>(value, element);
            if (element.GetValue() == nullptr || !element.GetValue()->IsObject()) {
                throw VarnelException(
                    "error serializing map<object, object>. The key or value was not an object.");
            }
            array->PushBack(std::move(*element.GetValue()), *data.GetAllocator());
        }
        return;
    }
    const JsonValue* array = data.GetValue();
    if (array == nullptr || !array->IsArray()) {
        throw VarnelException("json value is not an array (map with object key)");
    }
    target.clear();
    for (const JsonValue& elementValue : array->GetArray()) {
        SerializeData element(&elementValue);
        DataId key;
        Serialize<DataId>(key, element);
        V value{};
        Serialize<V>(value, element);
        target.insert_or_assign(std::move(key), std::move(value));
    }
}

// Reads go through SerializeField, which hands the map transfer a child
// context; the map itself is a member, so it gets its own small wrapper type.
template <typename V>
struct DataIdMapRef {
    std::unordered_map<DataId, V>* mMap;
};

} // namespace

VARNEL_DEFINE_TYPE_NAME(DataCollectionManagerState, "Varnel::DataCollectionManagerState")

DataCollectionManagerState::DataCollectionManagerState() : ConvertableObject(TypeName()) {}
DataCollectionManagerState::~DataCollectionManagerState() = default;

bool DataCollectionManagerState::operator==(const DataCollectionManagerState& other) const {
    return mDataIntervals == other.mDataIntervals &&
           mWaveformIdIntervals == other.mWaveformIdIntervals &&
           mSerialization == other.mSerialization;
}

template <>
void Serialize<CollectionSerializationMode>(CollectionSerializationMode& target,
                                            SerializeData& data) {
    Detail::SerializeEnum(target, data);
}

template <>
void Serialize<SerializationState>(SerializationState& target, SerializeData& data) {
    Detail::SerializeEnum(target, data);
}

template <>
void Serialize<DataSourceType>(DataSourceType& target, SerializeData& data) {
    Detail::SerializeEnum(target, data);
}

template <>
void Serialize<CollectionSerializationStatus>(CollectionSerializationStatus& target,
                                              SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mMode, "/mode", data);
    SerializeField(target.mState, "/state", data);
    SerializeField(target.mProgress, "/progress", data);
    SerializeField(target.mErrorMessage, "/errorMessage", data);
}

template <>
void Serialize<DataCollectionManagerState::DataInterval>(
    DataCollectionManagerState::DataInterval& target, SerializeData& data) {
    SerializeField(target.mGraphInterval, "/graphInterval", data);
    SerializeField(target.mMemoryUsageBytes, "/memoryUsageBytes", data);
    SerializeField(target.mSampleRateHz, "/sampleRateHz", data);
}

template <>
void Serialize<DataCollectionManagerState::WaveformIdInterval>(
    DataCollectionManagerState::WaveformIdInterval& target, SerializeData& data) {
    SerializeField(target.mBegin, "/begin", data);
    SerializeField(target.mEnd, "/end", data);
}

template <>
void Serialize<DataIdMapRef<DataCollectionManagerState::DataInterval>>(
    DataIdMapRef<DataCollectionManagerState::DataInterval>& target, SerializeData& data) {
    SerializeDataIdMap(*target.mMap, data);
}

template <>
void Serialize<DataIdMapRef<DataCollectionManagerState::WaveformIdInterval>>(
    DataIdMapRef<DataCollectionManagerState::WaveformIdInterval>& target, SerializeData& data) {
    SerializeDataIdMap(*target.mMap, data);
}

template <>
void Serialize<DataCollectionManagerState>(DataCollectionManagerState& target,
                                           SerializeData& data) {
    DataIdMapRef<DataCollectionManagerState::DataInterval> intervals{&target.mDataIntervals};
    SerializeField(intervals, "/dataIntervals", data);
    DataIdMapRef<DataCollectionManagerState::WaveformIdInterval> idIntervals{
        &target.mWaveformIdIntervals};
    SerializeField(idIntervals, "/waveformIdIntervals", data);
    SerializeField(target.mSerialization, "/serialization", data);
}

template <>
void Serialize<DataSourceInfo>(DataSourceInfo& target, SerializeData& data) {
    SerializeField(target.mDataId, "/dataId", data);
    SerializeField(target.mType, "/type", data);
}

} // namespace Varnel
