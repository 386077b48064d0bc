/*
 * Defines the requests sent to nodes and stores: their type names, their JSON members and the test
 * for a priority request. A constructor passes its class's TypeName() up to KernelRequest, so the
 * object carries the same string that identifies its class. GetStoreNodeConverters wraps four of
 * the six requests in converters, and those converters depend on the Serialize specializations at
 * the end, which tie members to JSON paths.
 */
#include "graph_messages/node_actions.h"

#include "varnel_base/type_name.h"

#include <string>
#include <typeinfo>

namespace Varnel::Graph {

namespace NodeActions {

// The string is the identity used in messages, so renaming the class without it, or the other way
// round, changes what peers must send.
VARNEL_DEFINE_TYPE_NAME(StartExecution, "Varnel::Graph::NodeActions::StartExecution")
StartExecution::StartExecution() : KernelRequest(TypeName()) {}
StartExecution::~StartExecution() = default;

VARNEL_DEFINE_TYPE_NAME(StopExecution, "Varnel::Graph::NodeActions::StopExecution")
StopExecution::StopExecution() : KernelRequest(TypeName()) {}
StopExecution::~StopExecution() = default;

VARNEL_DEFINE_TYPE_NAME(StartSerialization, "Varnel::Graph::NodeActions::StartSerialization")
StartSerialization::StartSerialization() : KernelRequest(TypeName()) {}
StartSerialization::~StartSerialization() = default;

VARNEL_DEFINE_TYPE_NAME(StartDeserialization, "Varnel::Graph::NodeActions::StartDeserialization")
StartDeserialization::StartDeserialization() : KernelRequest(TypeName()) {}
StartDeserialization::~StartDeserialization() = default;

} // namespace NodeActions

namespace StoreActions {

VARNEL_DEFINE_TYPE_NAME(SetDiscardData, "Varnel::Graph::StoreActions::SetDiscardData")
SetDiscardData::SetDiscardData() : KernelRequest(TypeName()) {}
SetDiscardData::~SetDiscardData() = default;

VARNEL_DEFINE_TYPE_NAME(SetWriteAllowed, "Varnel::Graph::StoreActions::SetWriteAllowed")
SetWriteAllowed::SetWriteAllowed() : KernelRequest(TypeName()) {}
SetWriteAllowed::~SetWriteAllowed() = default;

// True for SetDiscardData alone; SetWriteAllowed from the same namespace gives false.
// KernelRequest is polymorphic, so typeid looks through the reference at the object's runtime
// type.
bool IsPriorityRequest(const KernelRequest& request) {
    // The exact dynamic type, not "derives from": nothing derives from it.
    return typeid(request) == typeid(SetDiscardData);
}

} // namespace StoreActions

// Builds a fresh list on each call and hands ownership to the caller. StartExecution and
// StopExecution are left out, although both have a Serialize specialization.
std::vector<std::unique_ptr<Converter>> GetStoreNodeConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<StoreActions::SetDiscardData>>());
    converters.push_back(std::make_unique<SerializeConverter<StoreActions::SetWriteAllowed>>());
    converters.push_back(std::make_unique<SerializeConverter<NodeActions::StartSerialization>>());
    converters.push_back(std::make_unique<SerializeConverter<NodeActions::StartDeserialization>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

using namespace Graph;

// The request has no members to map, so its type name is all that tells it apart in JSON.
template <>
void Serialize<NodeActions::StartExecution>(NodeActions::StartExecution& /*target*/,
                                            SerializeData& /*data*/) {}

template <>
void Serialize<NodeActions::StopExecution>(NodeActions::StopExecution& /*target*/,
                                           SerializeData& /*data*/) {}

// The target is non-const because one mapping serves both reading and writing.
template <>
void Serialize<NodeActions::StartSerialization>(NodeActions::StartSerialization& target,
                                                SerializeData& data) {
    SerializeField(target.mPath, "/path", data);
}

template <>
void Serialize<NodeActions::StartDeserialization>(NodeActions::StartDeserialization& target,
                                                  SerializeData& data) {
    SerializeField(target.mPath, "/path", data);
}

template <>
void Serialize<StoreActions::SetDiscardData>(StoreActions::SetDiscardData& target,
                                             SerializeData& data) {
    SerializeField(target.mBegin, "/begin", data);
    SerializeField(target.mEnd, "/end", data);
}

template <>
void Serialize<StoreActions::SetWriteAllowed>(StoreActions::SetWriteAllowed& target,
                                              SerializeData& data) {
    SerializeField(target.mWriteAllowed, "/writeAllowed", data);
}

} // namespace Varnel
