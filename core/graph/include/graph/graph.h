#pragma once

// One dataflow graph: nodes by id, the pipes between their ports, the API
// connections between them, and the graph's own input and output ports (node
// id 0 stands for the graph). Kernels come from the KernelFactory in the
// injector; every node is watched by the embedded SubscriptionManager.
//
// Threads: the owner makes one structural call at a time (add, remove,
// connect, start, stop, requests, GetApi). GetNodeState calls are serialised
// among themselves. Removed nodes are destroyed on a worker task
// "Task (RemoveNode)", off the caller's thread; the destructor waits for them.
// No call that waits on a node may come from that node's own mailbox.

#include "session/data_collection_manager.h"
#include "graph/subscription_manager.h"
#include "kernel/kernel.h"
#include "kernel_factory/kernel_factory.h"
#include "node/node.h"

#include "graph_data/pipe.h"
#include "graph_messages/graph_actions.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor.h"

#include "graph_data/callback_provider.h"
#include "varnel_base/assertions.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Varnel::Graph {

// One end of a pipe: node id (0 = the graph), port name, pipe index.
using PortReference = PipeEndpoint;

class Graph {
public:
    using GraphOutputCallback =
        std::function<void(const std::string& port, uint64_t pipeIndex, std::shared_ptr<const Data> data)>;

    // Takes the KernelFactory, the DataCollectionManager and the
    // TaskExecutorProvider from the injector (VarnelException "Unable to
    // obtain desired interface" when one is missing). Ids drawn automatically
    // start at `firstId`.
    Graph(DependencyInjector injector, SubscriptionManager::Callback stateCallback, uint64_t firstId = 100);
    // Removes every node, stops, and waits for the node destructions. An error
    // of one node is logged and does not keep the others from going.
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // std::runtime_error for id 0 and for an id in use; the factory's
    // "Unknown kernel type: " error for an unknown type. An automatically
    // drawn id stays used when the call fails.
    uint64_t AddNode(const std::string& name, const std::string& nodeType, std::optional<uint64_t> id = {});
    // Stops the node, removes its pipes and API connections, stops it again,
    // then destroys it on a worker task.
    void RemoveNode(uint64_t nodeId);

    uint64_t AddPipe(uint64_t fromNode, const std::string& fromPort, uint64_t fromIndex, uint64_t toNode,
                     const std::string& toPort, uint64_t toIndex, std::optional<uint64_t> id = {});
    void RemovePipe(uint64_t pipeId);
    void RemovePipesOfNode(uint64_t nodeId);

    uint64_t ConnectApi(uint64_t fromNode, uint64_t toNode, uint64_t apiIndex, std::optional<uint64_t> id = {});
    void DisconnectApi(uint64_t connectionId);
    void RemoveApiConnectionsOfNode(uint64_t nodeId);

    // std::runtime_error "Invalid input pipe: <port> <index>" for a graph
    // input port that does not exist; the pipe's own errors otherwise.
    void PushInput(const std::string& port, uint64_t index, std::shared_ptr<const Data> data);
    // Set before data flows to a graph output port; not replaced while it flows.
    void SetGraphOutputCallback(GraphOutputCallback callback);

    // StartExecution to every node in ascending id, then the poll thread.
    void Start();
    // The poll thread first, then StopExecution to every node in ascending id.
    void Stop();

    // std::out_of_range for an unknown node id; the kernel's error is rethrown.
    void SendRequestSync(uint64_t nodeId, const KernelRequest& request);
    [[nodiscard]] std::future<std::shared_ptr<const ConvertableObject>> SendRequestAsync(
        uint64_t nodeId, std::unique_ptr<KernelRequest> request);

    [[nodiscard]] std::shared_ptr<Api> GetApi(uint64_t nodeId);
    // The node's Api as T; a node without an Api of that type is an assertion
    // failure.
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> GetApi(uint64_t nodeId)
    {
        auto api = std::dynamic_pointer_cast<T>(GetApi(nodeId));
        VARNEL_ASSERT(api, "Node does not have the requested API type");
        return api;
    }

    // std::out_of_range for an unknown node id.
    [[nodiscard]] NodeStateInfo GetNodeState(uint64_t nodeId);
    [[nodiscard]] DependencyInjector GetDependencyInjector() const;

    // The graph-level converters (graph actions and StartExecution).
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

private:
    struct GraphPortKey {
        std::string mPortName;
        int32_t mPortIndex = 0;
        friend bool operator<(const GraphPortKey& left, const GraphPortKey& right)
        {
            if (left.mPortName != right.mPortName) {
                return left.mPortName < right.mPortName;
            }
            return left.mPortIndex < right.mPortIndex;
        }
    };

    struct GraphOutputEntry {
        std::optional<PipeReader> mReader;
        RegistrationHandle mRegistration;
    };

    static GraphPortKey KeyOf(const std::string& port, uint64_t index);
    uint64_t DrawId(std::optional<uint64_t> id);
    void ValidatePort(const PortReference& end, bool isInput) const;
    void DestroyNode(std::shared_ptr<Node> node);

    DependencyInjector mInjector;
    std::shared_ptr<KernelFactory> mKernelFactory;
    std::map<uint64_t, std::unique_ptr<Node>> mNodes;
    std::shared_ptr<Tasks::TaskExecutor> mTaskExecutor;
    // Guards mPendingRemovals and mClosing.
    std::mutex mRemovalMutex;
    int32_t mPendingRemovals = 0;
    bool mClosing = false;
    std::condition_variable mRemovalsDone;
    SubscriptionManager mSubscriptionManager;
    GraphOutputCallback mGraphOutputCallback;
    std::unordered_map<uint64_t, PipeDescription> mPipes;
    std::unordered_map<uint64_t, ApiConnection> mApiConnections;
    std::map<GraphPortKey, Pipe> mGraphInputs;
    std::map<GraphPortKey, GraphOutputEntry> mGraphOutputs;
    // Taken by GetNodeState only.
    std::mutex mNodeStateMutex;
    uint64_t mNextId = 0;
};

} // namespace Varnel::Graph
