#pragma once

// Graph actions: the operations of a whole graph (add and remove nodes, pipes
// and API connections, start and stop, hand a request to one node) and of a
// session's data (trim, allow writing, trigger source generation, save and
// load collections), as messages with the same arguments for clients that
// exchange them as JSON. The graph performs these operations through its own
// methods; the actions only name them. Unlike node requests they derive from
// ConvertableObject directly.
//
// Ids are unsigned 64-bit node, pipe or API-connection ids; node id 0 stands
// for the graph itself (its external ports). The two data-collection actions
// carry a signed 32-bit request id instead.

#include "graph_messages/kernel_request.h"
#include "graph_messages/serialization_target.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Graph {

// One end of a pipe.
struct PipeEndpoint {
    uint64_t mNodeId = 0;    // "nodeId"; 0 = a port of the graph itself
    std::string mPortName;   // "portName"
    uint64_t mPortIndex = 0; // "portIndex": tells apart several pipes on one port
    bool operator==(const PipeEndpoint&) const = default;
};

struct PipeDescription {
    PipeEndpoint mFrom; // "from": output end
    PipeEndpoint mTo;   // "to": input end
    bool operator==(const PipeDescription&) const = default;
};

struct ApiConnection {
    uint64_t mFromNodeId = 0; // "fromNodeId": node that offers the API
    uint64_t mToNodeId = 0;   // "toNodeId": node that receives it
    uint64_t mToApiIndex = 0; // "toApiIndex": index under which it receives it
    bool operator==(const ApiConnection&) const = default;
};

namespace GraphActions {

// Create a kernel of type mNodeType and a node named mName under id mId.
class AddNode : public ConvertableObject {
public:
    static TypeId TypeName();
    AddNode();
    ~AddNode() override;
    AddNode(const AddNode&) = default;
    AddNode& operator=(const AddNode&) = default;

    uint64_t mId = 0;      // "id"
    std::string mName;     // "name"
    std::string mNodeType; // "nodeType", e.g. "Varnel::Graph::AnalogStore"
};

class AddPipe : public ConvertableObject {
public:
    static TypeId TypeName();
    AddPipe();
    ~AddPipe() override;
    AddPipe(const AddPipe&) = default;
    AddPipe& operator=(const AddPipe&) = default;

    uint64_t mId = 0;      // "id"
    PipeDescription mPipe; // "pipe"
};

class ConnectApi : public ConvertableObject {
public:
    static TypeId TypeName();
    ConnectApi();
    ~ConnectApi() override;
    ConnectApi(const ConnectApi&) = default;
    ConnectApi& operator=(const ConnectApi&) = default;

    uint64_t mId = 0;          // "id"
    ApiConnection mConnection; // "connection"
};

class DisconnectApi : public ConvertableObject {
public:
    static TypeId TypeName();
    DisconnectApi();
    ~DisconnectApi() override;
    DisconnectApi(const DisconnectApi&) = default;
    DisconnectApi& operator=(const DisconnectApi&) = default;

    uint64_t mId = 0; // "id"
};

class RemoveNode : public ConvertableObject {
public:
    static TypeId TypeName();
    RemoveNode();
    ~RemoveNode() override;
    RemoveNode(const RemoveNode&) = default;
    RemoveNode& operator=(const RemoveNode&) = default;

    uint64_t mId = 0; // "id"
};

class RemovePipe : public ConvertableObject {
public:
    static TypeId TypeName();
    RemovePipe();
    ~RemovePipe() override;
    RemovePipe(const RemovePipe&) = default;
    RemovePipe& operator=(const RemovePipe&) = default;

    uint64_t mId = 0; // "id"
};

class Start : public ConvertableObject {
public:
    static TypeId TypeName();
    Start();
    ~Start() override;
    Start(const Start&) = default;
    Start& operator=(const Start&) = default;
};

class Stop : public ConvertableObject {
public:
    static TypeId TypeName();
    Stop();
    ~Stop() override;
    Stop(const Stop&) = default;
    Stop& operator=(const Stop&) = default;
};

// Deliver mAction to the mailbox of node mNodeId. Owns its action, so it
// moves but does not copy. Converted by RouteActionJsonConverter.
class RouteAction : public ConvertableObject {
public:
    static TypeId TypeName();
    RouteAction();
    ~RouteAction() override;
    RouteAction(RouteAction&&) noexcept = default;
    RouteAction& operator=(RouteAction&&) noexcept = default;

    uint64_t mNodeId = 0;                   // "nodeId"
    std::unique_ptr<KernelRequest> mAction; // "action": the request's own JSON form
};

// Trim the session's collections to [mBegin, mEnd]; mTriggerBegin bounds the
// trigger data.
class TrimData : public ConvertableObject {
public:
    static TypeId TypeName();
    TrimData();
    ~TrimData() override;
    TrimData(const TrimData&) = default;
    TrimData& operator=(const TrimData&) = default;

    std::optional<GraphTime> mBegin;        // "begin"
    std::optional<GraphTime> mEnd;          // "end"
    std::optional<GraphTime> mTriggerBegin; // "triggerBegin"
};

class SetWriteAllowedGraph : public ConvertableObject {
public:
    static TypeId TypeName();
    SetWriteAllowedGraph();
    ~SetWriteAllowedGraph() override;
    SetWriteAllowedGraph(const SetWriteAllowedGraph&) = default;
    SetWriteAllowedGraph& operator=(const SetWriteAllowedGraph&) = default;

    bool mWriteAllowed = true; // "writeAllowed"
};

class SetTriggerSourceGeneration : public ConvertableObject {
public:
    static TypeId TypeName();
    SetTriggerSourceGeneration();
    ~SetTriggerSourceGeneration() override;
    SetTriggerSourceGeneration(const SetTriggerSourceGeneration&) = default;
    SetTriggerSourceGeneration& operator=(const SetTriggerSourceGeneration&) = default;

    uint64_t mGeneration = 0; // "generation"
};

// Save every target collection to its file under request id mId.
class SerializeDataCollections : public ConvertableObject {
public:
    static TypeId TypeName();
    SerializeDataCollections();
    ~SerializeDataCollections() override;
    SerializeDataCollections(const SerializeDataCollections&) = default;
    SerializeDataCollections& operator=(const SerializeDataCollections&) = default;

    int32_t mId = 0;                           // "id"
    std::vector<SerializationTarget> mTargets; // "targets"
};

// Load every target collection from its file under request id mId;
// mTriggerFilepath, when set, names the file of the session's trigger data.
class DeserializeDataCollections : public ConvertableObject {
public:
    static TypeId TypeName();
    DeserializeDataCollections();
    ~DeserializeDataCollections() override;
    DeserializeDataCollections(const DeserializeDataCollections&) = default;
    DeserializeDataCollections& operator=(const DeserializeDataCollections&) = default;

    int32_t mId = 0;                             // "id"
    std::vector<SerializationTarget> mTargets;   // "targets"
    std::optional<std::string> mTriggerFilepath; // "triggerFilepath"
};

// The converter of RouteAction: "type", "nodeId", then under "action" the
// complete JSON form of the carried request, written and read through the
// registry by the request's own type name.
//
// Writing needs an action (VarnelException "RouteAction has no action"); the
// route action is left as it was, also when writing fails. Reading fails when
// "action" is missing, names no registered converter, or names a message that
// is not a request (VarnelException "RouteAction action is not a
// KernelRequest: <type>").
class RouteActionJsonConverter : public JsonConverter {
public:
    RouteActionJsonConverter();
    ~RouteActionJsonConverter() override;

    void Transfer(std::unique_ptr<ConvertableObject>& object, SerializeData& data,
                  JsonConverterRegistry& registry) override;
};

} // namespace GraphActions

// The converters of the graph-level messages, in this order: RouteAction,
// AddNode, RemoveNode, AddPipe, RemovePipe, ConnectApi, DisconnectApi, Start,
// Stop, and NodeActions::StartExecution. A fresh list on every call; the
// caller owns it. The kernel factory puts this list at the head of its own.
// TrimData, SetWriteAllowedGraph, SetTriggerSourceGeneration and the two
// data-collection actions have a JSON form but no registered converter.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetGraphConverters();

} // namespace Varnel::Graph

namespace Varnel {
template <>
void Serialize<Graph::PipeEndpoint>(Graph::PipeEndpoint& target, SerializeData& data);
template <>
void Serialize<Graph::PipeDescription>(Graph::PipeDescription& target, SerializeData& data);
template <>
void Serialize<Graph::ApiConnection>(Graph::ApiConnection& target, SerializeData& data);
template <>
void Serialize<Graph::GraphActions::AddNode>(Graph::GraphActions::AddNode& target,
                                             SerializeData& data);
template <>
void Serialize<Graph::GraphActions::AddPipe>(Graph::GraphActions::AddPipe& target,
                                             SerializeData& data);
template <>
void Serialize<Graph::GraphActions::ConnectApi>(Graph::GraphActions::ConnectApi& target,
                                                SerializeData& data);
template <>
void Serialize<Graph::GraphActions::DisconnectApi>(Graph::GraphActions::DisconnectApi& target,
                                                   SerializeData& data);
template <>
void Serialize<Graph::GraphActions::RemoveNode>(Graph::GraphActions::RemoveNode& target,
                                                SerializeData& data);
template <>
void Serialize<Graph::GraphActions::RemovePipe>(Graph::GraphActions::RemovePipe& target,
                                                SerializeData& data);
template <>
void Serialize<Graph::GraphActions::Start>(Graph::GraphActions::Start& target, SerializeData& data);
template <>
void Serialize<Graph::GraphActions::Stop>(Graph::GraphActions::Stop& target, SerializeData& data);
template <>
void Serialize<Graph::GraphActions::TrimData>(Graph::GraphActions::TrimData& target,
                                              SerializeData& data);
template <>
void Serialize<Graph::GraphActions::SetWriteAllowedGraph>(
    Graph::GraphActions::SetWriteAllowedGraph& target, SerializeData& data);
template <>
void Serialize<Graph::GraphActions::SetTriggerSourceGeneration>(
    Graph::GraphActions::SetTriggerSourceGeneration& target, SerializeData& data);
template <>
void Serialize<Graph::GraphActions::SerializeDataCollections>(
    Graph::GraphActions::SerializeDataCollections& target, SerializeData& data);
template <>
void Serialize<Graph::GraphActions::DeserializeDataCollections>(
    Graph::GraphActions::DeserializeDataCollections& target, SerializeData& data);
} // namespace Varnel
