#pragma once

// Requests any node may receive (start and stop execution, save or load its
// own data) and the requests of data-keeping nodes (which time range to keep,
// whether new data may be written). All are queued on one node's mailbox and
// handled there one at a time.

#include "graph_messages/kernel_request.h"

#include "varnel_base/graph_time.h"

#include <filesystem>
#include <optional>

namespace Varnel::Graph {

namespace NodeActions {

// Sent by the graph's Start to every node in ascending id order.
class StartExecution : public KernelRequest {
public:
    static TypeId TypeName();
    StartExecution();
    ~StartExecution() override;
    StartExecution(const StartExecution&) = default;
    StartExecution& operator=(const StartExecution&) = default;
};

// Sent by the graph's Stop and RemoveNode. Never converted to JSON.
class StopExecution : public KernelRequest {
public:
    static TypeId TypeName();
    StopExecution();
    ~StopExecution() override;
    StopExecution(const StopExecution&) = default;
    StopExecution& operator=(const StopExecution&) = default;
};

// Save the node's data to mPath on a thread of the node's own.
class StartSerialization : public KernelRequest {
public:
    static TypeId TypeName();
    StartSerialization();
    ~StartSerialization() override;
    StartSerialization(const StartSerialization&) = default;
    StartSerialization& operator=(const StartSerialization&) = default;

    std::filesystem::path mPath; // "path", UTF-8 text in JSON
};

// Load the node's data from mPath on a thread of the node's own.
class StartDeserialization : public KernelRequest {
public:
    static TypeId TypeName();
    StartDeserialization();
    ~StartDeserialization() override;
    StartDeserialization(const StartDeserialization&) = default;
    StartDeserialization& operator=(const StartDeserialization&) = default;

    std::filesystem::path mPath; // "path", UTF-8 text in JSON
};

} // namespace NodeActions

namespace StoreActions {

// Release the data before mBegin and from mEnd on; an empty bound sets no
// limit. Stores handle it ahead of ordinary mail (see IsPriorityRequest).
class SetDiscardData : public KernelRequest {
public:
    static TypeId TypeName();
    SetDiscardData();
    ~SetDiscardData() override;
    SetDiscardData(const SetDiscardData&) = default;
    SetDiscardData& operator=(const SetDiscardData&) = default;

    std::optional<GraphTime> mBegin; // "begin", left out when empty
    std::optional<GraphTime> mEnd;   // "end", left out when empty
};

// Keep (true) or drop (false) data arriving on the store's inputs.
class SetWriteAllowed : public KernelRequest {
public:
    static TypeId TypeName();
    SetWriteAllowed();
    ~SetWriteAllowed() override;
    SetWriteAllowed(const SetWriteAllowed&) = default;
    SetWriteAllowed& operator=(const SetWriteAllowed&) = default;

    bool mWriteAllowed = true; // "writeAllowed"
};

// The priority rule of the store nodes: true exactly when the request's
// dynamic type is SetDiscardData. A node queues such mail behind the run of
// priority mail at the front of its mailbox instead of at the back, so a
// discard overtakes ordinary mail but never other priority mail.
[[nodiscard]] bool IsPriorityRequest(const KernelRequest& request);

} // namespace StoreActions

// The converters that the store node types contribute: SetDiscardData,
// SetWriteAllowed, StartSerialization, StartDeserialization. A fresh list on
// every call.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetStoreNodeConverters();

} // namespace Varnel::Graph

namespace Varnel {
template <>
void Serialize<Graph::NodeActions::StartExecution>(Graph::NodeActions::StartExecution& target,
                                                   SerializeData& data);
template <>
void Serialize<Graph::NodeActions::StopExecution>(Graph::NodeActions::StopExecution& target,
                                                  SerializeData& data);
template <>
void Serialize<Graph::NodeActions::StartSerialization>(
    Graph::NodeActions::StartSerialization& target, SerializeData& data);
template <>
void Serialize<Graph::NodeActions::StartDeserialization>(
    Graph::NodeActions::StartDeserialization& target, SerializeData& data);
template <>
void Serialize<Graph::StoreActions::SetDiscardData>(Graph::StoreActions::SetDiscardData& target,
                                                    SerializeData& data);
template <>
void Serialize<Graph::StoreActions::SetWriteAllowed>(Graph::StoreActions::SetWriteAllowed& target,
                                                     SerializeData& data);
} // namespace Varnel
