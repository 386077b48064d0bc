/*
 * Gives the two store state records their type names and lists the fields that are serialized for
 * them and for the save or load status. Both records go through one shared helper, so their
 * layouts stay the same.
 */
#include "store_common/store_state.h"

#include "varnel_base/type_name.h"

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(DigitalStoreState2, "Varnel::Graph::DigitalStoreState2")

DigitalStoreState2::DigitalStoreState2() : ConvertableObject(TypeName()) {}
DigitalStoreState2::~DigitalStoreState2() = default;

VARNEL_DEFINE_TYPE_NAME(AnalogStoreState2, "Varnel::Graph::AnalogStoreState2")

AnalogStoreState2::AnalogStoreState2() : ConvertableObject(TypeName()) {}
AnalogStoreState2::~AnalogStoreState2() = default;

} // namespace Varnel::Graph

namespace Varnel {

namespace {
// Takes the common base, so either record can be passed as it is. A field added to
// StoreStateFields is left out of both records until it is listed here.
void SerializeStateFields(Graph::StoreStateFields& target, SerializeData& data)
{
    SerializeField(target.mProcessedInterval, "/processedInterval", data);
    SerializeField(target.mWriteAllowed, "/writeAllowed", data);
    SerializeField(target.mSamplingConfiguration, "/samplingConfiguration", data);
    SerializeField(target.mSerializationStatus, "/serializationStatus", data);
}
} // namespace

template <>
void Serialize<Graph::SerializationStatus>(Graph::SerializationStatus& target, SerializeData& data)
{
    // These paths are relative to the status itself, which the store records place under
    // "/serializationStatus".
    SerializeField(target.mode, "/mode", data);
    SerializeField(target.percentComplete, "/percentComplete", data);
    SerializeField(target.filepath, "/filepath", data);
    SerializeField(target.errorMessage, "/errorMessage", data);
}

template <>
void Serialize<Graph::DigitalStoreState2>(Graph::DigitalStoreState2& target, SerializeData& data)
{
    SerializeStateFields(target, data);
}

template <>
void Serialize<Graph::AnalogStoreState2>(Graph::AnalogStoreState2& target, SerializeData& data)
{
    SerializeStateFields(target, data);
}

} // namespace Varnel
