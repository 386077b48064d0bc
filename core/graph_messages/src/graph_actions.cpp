/*
 * Defines the messages that change or control the graph, their field layouts and the list of their
 * converters. Most listed messages need only a Serialize function, wrapped in SerializeConverter.
 * RouteAction differs because it owns a request whose class is known only at run time: its
 * converter handles the node id itself and passes the nested request back to the registry, which
 * transfers it by type. Ownership of that request moves between the route and a temporary holder
 * on the way, so the order of those steps matters.
 */
#include "graph_messages/graph_actions.h"

#include "graph_messages/node_actions.h"

#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"

#include <string>
#include <utility>

// The type name, default constructor and destructor of one action.
#define VARNEL_GRAPH_ACTION_BASICS(Type)                                       \
    VARNEL_DEFINE_TYPE_NAME(Type, "Varnel::Graph::GraphActions::" #Type)       \
    Type::Type() : ConvertableObject(TypeName()) {}                            \
    Type::~Type() = default

namespace Varnel::Graph {

namespace GraphActions {

// The macro builds the type name from the class name, here "Varnel::Graph::GraphActions::AddNode",
// so renaming a class also changes the name its messages are known by. The semicolon after each
// use completes the defaulted destructor.
VARNEL_GRAPH_ACTION_BASICS(AddNode);
VARNEL_GRAPH_ACTION_BASICS(AddPipe);
VARNEL_GRAPH_ACTION_BASICS(ConnectApi);
VARNEL_GRAPH_ACTION_BASICS(DisconnectApi);
VARNEL_GRAPH_ACTION_BASICS(RemoveNode);
VARNEL_GRAPH_ACTION_BASICS(RemovePipe);
VARNEL_GRAPH_ACTION_BASICS(Start);
VARNEL_GRAPH_ACTION_BASICS(Stop);
VARNEL_GRAPH_ACTION_BASICS(RouteAction);
VARNEL_GRAPH_ACTION_BASICS(TrimData);
VARNEL_GRAPH_ACTION_BASICS(SetWriteAllowedGraph);
VARNEL_GRAPH_ACTION_BASICS(SetTriggerSourceGeneration);
VARNEL_GRAPH_ACTION_BASICS(SerializeDataCollections);
VARNEL_GRAPH_ACTION_BASICS(DeserializeDataCollections);

// Binds the converter to RouteAction's type name.
RouteActionJsonConverter::RouteActionJsonConverter() : JsonConverter(RouteAction::TypeName()) {}

RouteActionJsonConverter::~RouteActionJsonConverter() = default;

namespace {

// Writes the carried request under "action" through the registry. The
// request is lent to a holder of the registry's type for the transfer and
// always given back, also when writing fails.
void WriteAction(RouteAction& route, SerializeData& data, JsonConverterRegistry& registry) {
    // Checked before ownership moves, so the route is untouched when this throws.
    if (!route.mAction) {
        throw VarnelException("RouteAction has no action");
    }
    // The holder must be declared before the guard below. Locals are destroyed in reverse order,
    // so the guard runs while the holder still exists and takes the request out before the holder
    // could delete it.
    std::unique_ptr<ConvertableObject> holder(route.mAction.release());
    struct GiveBack {
        RouteAction& mRoute;
        std::unique_ptr<ConvertableObject>& mHolder;
        // Runs on normal return and on an exception alike. The static_cast holds because the
        // object lent to the holder came from mAction, which stores a KernelRequest; it relies on
        // the registry not replacing the object while writing.
        ~GiveBack() { mRoute.mAction.reset(static_cast<KernelRequest*>(mHolder.release())); }
    } giveBack{route, holder};

    // The child is filled completely before it is attached, so a failure in the registry leaves no
    // partial "action" member in the data. The 7 is the length of "/action", slash included, and
    // must change with the text.
    SerializeData child(data.GetAllocator());
    registry.Transfer(holder, child);
    Detail::WriteMember(data, "/action", 7, child);
}

// Lets the registry create the object, then accepts it only if it is a KernelRequest. The route's
// own pointer is set last, so a failure leaves it as it was.
void ReadAction(RouteAction& route, SerializeData& data, JsonConverterRegistry& registry) {
    SerializeData child = Detail::ReadMember(data, "/action", 7);
    std::unique_ptr<ConvertableObject> holder;
    registry.Transfer(holder, child);
    // Gives null both for an empty holder and for an object of another class, for example a Start,
    // which is built directly on ConvertableObject. The holder still owns the object at this point
    // and deletes it if the check throws.
    auto* request = dynamic_cast<KernelRequest*>(holder.get());
    if (request == nullptr) {
        // A route action without a request would reach the graph as an empty
        // delivery; refuse it here instead.
        throw VarnelException("RouteAction action is not a KernelRequest: " +
                              TypeNameOrEmpty(holder ? holder->GetTypeId() : nullptr));
    }
    // Ownership is given up only after the check has passed, and nothing between this line and the
    // reset can throw, so the request is neither leaked nor deleted twice.
    holder.release();
    route.mAction.reset(request);
}

} // namespace

// When reading, a new RouteAction replaces whatever pointer came in; when writing, the caller's
// object is used as it is. Both directions then share the type name and node id steps and part
// only for the nested request.
void RouteActionJsonConverter::Transfer(std::unique_ptr<ConvertableObject>& object,
                                        SerializeData& data, JsonConverterRegistry& registry) {
    if (!data.IsWriting()) {
        // The registry hands in a temporary that does not own its pointer
        // (see JsonConverterRegistry::Transfer).
        object.release();
        // From here on the object owns a real RouteAction, unlike the borrowed pointer released
        // above.
        object.reset(new RouteAction());
    }
    auto& route = dynamic_cast<RouteAction&>(*object); // std::bad_cast for another class
    SerializeTypeId(route, data);
    SerializeField(route.mNodeId, "/nodeId", data);
    if (data.IsWriting()) {
        WriteAction(route, data, registry);
    } else {
        ReadAction(route, data, registry);
    }
}

} // namespace GraphActions

// Builds a new list on each call, and the caller owns the converters. RouteAction has a converter
// of its own because its nested request needs the registry. StartExecution is listed here since
// the store nodes' list does not contain it.
std::vector<std::unique_ptr<Converter>> GetGraphConverters() {
    using namespace GraphActions;
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<RouteActionJsonConverter>());
    converters.push_back(std::make_unique<SerializeConverter<AddNode>>());
    converters.push_back(std::make_unique<SerializeConverter<RemoveNode>>());
    converters.push_back(std::make_unique<SerializeConverter<AddPipe>>());
    converters.push_back(std::make_unique<SerializeConverter<RemovePipe>>());
    converters.push_back(std::make_unique<SerializeConverter<ConnectApi>>());
    converters.push_back(std::make_unique<SerializeConverter<DisconnectApi>>());
    converters.push_back(std::make_unique<SerializeConverter<Start>>());
    converters.push_back(std::make_unique<SerializeConverter<Stop>>());
    converters.push_back(std::make_unique<SerializeConverter<NodeActions::StartExecution>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

using namespace Graph;
using namespace Graph::GraphActions;

template <>
void Serialize<PipeEndpoint>(PipeEndpoint& target, SerializeData& data) {
    SerializeField(target.mNodeId, "/nodeId", data);
    SerializeField(target.mPortName, "/portName", data);
    SerializeField(target.mPortIndex, "/portIndex", data);
}

// Both ends use the PipeEndpoint layout, so "from" and "to" each hold a node id, a port name and a
// port index.
template <>
void Serialize<PipeDescription>(PipeDescription& target, SerializeData& data) {
    SerializeField(target.mFrom, "/from", data);
    SerializeField(target.mTo, "/to", data);
}

// Only the receiving side has an index; the providing side is named by its node id alone.
template <>
void Serialize<ApiConnection>(ApiConnection& target, SerializeData& data) {
    SerializeField(target.mFromNodeId, "/fromNodeId", data);
    SerializeField(target.mToNodeId, "/toNodeId", data);
    SerializeField(target.mToApiIndex, "/toApiIndex", data);
}

template <>
void Serialize<AddNode>(AddNode& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mName, "/name", data);
    SerializeField(target.mNodeType, "/nodeType", data);
}

template <>
void Serialize<AddPipe>(AddPipe& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mPipe, "/pipe", data);
}

template <>
void Serialize<ConnectApi>(ConnectApi& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mConnection, "/connection", data);
}

template <>
void Serialize<DisconnectApi>(DisconnectApi& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
}

template <>
void Serialize<RemoveNode>(RemoveNode& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
}

template <>
void Serialize<RemovePipe>(RemovePipe& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
}

// Nothing to transfer: the type of the message says it all, as with Stop below.
template <>
void Serialize<Start>(Start& /*target*/, SerializeData& /*data*/) {}

template <>
void Serialize<Stop>(Stop& /*target*/, SerializeData& /*data*/) {}

template <>
void Serialize<TrimData>(TrimData& target, SerializeData& data) {
    SerializeField(target.mBegin, "/begin", data);
    SerializeField(target.mEnd, "/end", data);
    SerializeField(target.mTriggerBegin, "/triggerBegin", data);
}

template <>
void Serialize<SetWriteAllowedGraph>(SetWriteAllowedGraph& target, SerializeData& data) {
    SerializeField(target.mWriteAllowed, "/writeAllowed", data);
}

template <>
void Serialize<SetTriggerSourceGeneration>(SetTriggerSourceGeneration& target,
                                           SerializeData& data) {
    SerializeField(target.mGeneration, "/generation", data);
}

template <>
void Serialize<SerializeDataCollections>(SerializeDataCollections& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mTargets, "/targets", data);
}

// Has the same id and target list as SerializeDataCollections, plus the path of a trigger file.
template <>
void Serialize<DeserializeDataCollections>(DeserializeDataCollections& target,
                                           SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mTargets, "/targets", data);
    SerializeField(target.mTriggerFilepath, "/triggerFilepath", data);
}

} // namespace Varnel
