/*
 * Builds and runs a graph of nodes joined by pipes and API connections, with node id 0 standing
 * for the graph itself. AddNode wraps a kernel in a Node and has it watched for state changes;
 * AddPipe links an output to an input, where an end on id 0 becomes a graph input fed by PushInput
 * or a graph output served by the output callback. RemoveNode first takes the node's links away,
 * then leaves its destruction to the task executor. mPendingRemovals and mClosing, both under
 * mRemovalMutex, let the destructor wait for those tasks.
 */
#include "graph/graph.h"

#include "graph_messages/node_actions.h"
#include "task_executor/task_executor_provider.h"

#include "varnel_base/varnel_log.h"

#include <stdexcept>

namespace Varnel::Graph {

// The services are looked up in mInjector because the parameter has been moved from. A failed
// lookup throws, so no graph comes into being.
Graph::Graph(DependencyInjector injector, SubscriptionManager::Callback stateCallback, uint64_t firstId)
    : mInjector(std::move(injector)),
      mKernelFactory(mInjector.Get<KernelFactory>()),
      mTaskExecutor(mInjector.Get<TaskExecutorProvider>()->GetGeneralExecutor()),
      mSubscriptionManager(mInjector.Get<DataCollectionManager>(), std::move(stateCallback)),
      mNextId(firstId)
{
}

// Removes the nodes one by one, stops what is left, waits for the queued destructions and last
// releases nodes that could not be removed. The queued tasks use this object, so its members must
// outlive them.
Graph::~Graph()
{
    // Copied first, since RemoveNode erases from mNodes and would invalidate the iterator of a
    // loop over it.
    std::vector<uint64_t> ids;
    for (const auto& [id, node] : mNodes) {
        ids.push_back(id);
    }
    for (uint64_t id : ids) {
        try {
            RemoveNode(id);
        } catch (const std::exception& error) {
            VARNEL_LOG_ERROR(Loggers::graph, "Failed to remove node {} while closing the graph: {}", id,
                             error.what());
        }
    }
    try {
        Stop();
    } catch (const std::exception& error) {
        VARNEL_LOG_ERROR(Loggers::graph, "Failed to stop the graph while closing it: {}", error.what());
    }
    {
        std::unique_lock lock(mRemovalMutex);
        mClosing = true;
        mRemovalsDone.wait(lock, [this] { return mPendingRemovals == 0; });
    }
    // Nodes whose removal failed above still go, on this thread.
    for (auto& [id, node] : mNodes) {
        mSubscriptionManager.RemoveNode(static_cast<int32_t>(id));
        node.reset();
    }
    mNodes.clear();
}

// Keeps only the low 32 bits of the index, so indexes that differ above bit 31 share a key: 0 and
// 4294967296 both give 0.
Graph::GraphPortKey Graph::KeyOf(const std::string& port, uint64_t index)
{
    return GraphPortKey{port, static_cast<int32_t>(static_cast<uint32_t>(index))};
}

// A given id leaves the counter where it is, so a later draw can meet it: with the counter at 100
// and 101 given by a caller, AddNode draws 100 and then 101, which it refuses. Nodes, pipes and
// API connections share the counter, but each map is checked only for its own ids.
uint64_t Graph::DrawId(std::optional<uint64_t> id)
{
    if (id) {
        return *id;
    }
    return mNextId++;
}

// The id is drawn before the checks, so a failed call uses up a counter value. The kernel is
// created before anything is registered, so an unknown kernel type leaves no entry behind.
uint64_t Graph::AddNode(const std::string& name, const std::string& nodeType, std::optional<uint64_t> id)
{
    const uint64_t nodeId = DrawId(id);
    if (nodeId == 0) {
        throw std::runtime_error("A node cannot be given Id 0; this Id is reserved for the Graph");
    }
    if (mNodes.contains(nodeId)) {
        throw std::runtime_error("Node with specified id already exists: " + std::to_string(nodeId) +
                                 ". trying to add: " + nodeType);
    }
    std::unique_ptr<Kernel> kernel = mKernelFactory->CreateKernel(nodeType);
    auto node = std::make_unique<Node>(mInjector, std::move(kernel), name);
    // The raw pointer stays valid after the move below, which moves the unique_ptr and not the
    // Node.
    mSubscriptionManager.AddNode(static_cast<int32_t>(nodeId), node.get());
    mNodes.emplace(nodeId, std::move(node));
    return nodeId;
}

// Unwatches, stops and unlinks the node before taking it out of mNodes, because RemovePipe and
// DisconnectApi look it up there. An exception on the way to that point leaves the node in mNodes
// but no longer watched.
void Graph::RemoveNode(uint64_t nodeId)
{
    mSubscriptionManager.RemoveNode(static_cast<int32_t>(nodeId));
    auto it = mNodes.find(nodeId);
    if (it == mNodes.end()) {
        throw std::runtime_error("failed to locate node in graph to issue stop execution");
    }
    it->second->Stop();
    RemovePipesOfNode(nodeId);
    RemoveApiConnectionsOfNode(nodeId);
    it = mNodes.find(nodeId);
    if (it == mNodes.end()) {
        throw std::runtime_error("Node with specified id does not exist");
    }
    it->second->SendRequestSync(NodeActions::StopExecution());
    it = mNodes.find(nodeId);
    if (it == mNodes.end()) {
        throw std::runtime_error("Node with specified id does not exist");
    }
    for (const auto& [pipeId, pipe] : mPipes) {
        if (pipe.mFrom.mNodeId == nodeId || pipe.mTo.mNodeId == nodeId) {
            throw std::runtime_error("Cannot remove node that still has pipe connections");
        }
    }
    std::shared_ptr<Node> node(std::move(it->second));
    mNodes.erase(it);
    DestroyNode(std::move(node));
}

// Counts the removal before queuing its task, so the destructor cannot see zero while one is still
// to run. Once mClosing is set, the node is released on the calling thread instead.
void Graph::DestroyNode(std::shared_ptr<Node> node)
{
    {
        std::lock_guard lock(mRemovalMutex);
        if (!mClosing) {
            ++mPendingRemovals;
        } else {
            node.reset();
            return;
        }
    }
    // Shared, so that whichever copy of the task runs releases the node there.
    auto holder = std::make_shared<std::shared_ptr<Node>>(std::move(node));
    mTaskExecutor->RunAsync(
        [this, holder] {
            // The node goes first and outside the lock: its destructor does not block
            // mRemovalMutex, and a count of zero means that the nodes are really gone.
            holder->reset();
            std::lock_guard lock(mRemovalMutex);
            if (--mPendingRemovals == 0 && mClosing) {
                // Notified under the lock, so the destructor cannot go on and destroy the
                // condition variable before notify_all is done.
                mRemovalsDone.notify_all();
            }
        },
        "Task (RemoveNode)", 0);
}

// An end on a node must name a port that the node accepts. An end on id 0 only has to be
// unoccupied, and there the sides swap: the input end of a pipe is a graph output.
void Graph::ValidatePort(const PortReference& end, bool isInput) const
{
    if (end.mNodeId != 0) {
        auto it = mNodes.find(end.mNodeId);
        if (it == mNodes.end()) {
            throw std::runtime_error("Node with the specified mNodeId does not exist");
        }
        if (isInput && !it->second->IsValidInputPort(end.mPortName, end.mPortIndex)) {
            throw std::runtime_error("Invalid port input");
        }
        if (!isInput && !it->second->IsValidOutputPort(end.mPortName, end.mPortIndex)) {
            throw std::runtime_error("Invalid port output");
        }
        return;
    }
    const GraphPortKey key = KeyOf(end.mPortName, end.mPortIndex);
    if (isInput && mGraphOutputs.contains(key)) {
        throw std::runtime_error("Graph output port is already occupied: " + end.mPortName + " " +
                                 std::to_string(end.mPortIndex));
    }
    if (!isInput && mGraphInputs.contains(key)) {
        throw std::runtime_error("Graph input port is already occupied: " + end.mPortName + " " +
                                 std::to_string(end.mPortIndex));
    }
}

// Checks both ends before connecting either, so a pipe refused there changes nothing but the
// counter. The source is connected first, because it yields the reader that the target then takes
// over.
uint64_t Graph::AddPipe(uint64_t fromNode, const std::string& fromPort, uint64_t fromIndex, uint64_t toNode,
                        const std::string& toPort, uint64_t toIndex, std::optional<uint64_t> id)
{
    const uint64_t pipeId = DrawId(id);
    if (mPipes.contains(pipeId)) {
        throw std::runtime_error("Pipe with specified id already exists: " + std::to_string(pipeId));
    }
    const PipeDescription description{PortReference{fromNode, fromPort, fromIndex},
                                      PortReference{toNode, toPort, toIndex}};
    ValidatePort(description.mFrom, false);
    ValidatePort(description.mTo, true);

    std::optional<PipeReader> reader;
    if (fromNode != 0) {
        reader.emplace(mNodes.at(fromNode)->ConnectOutput(fromPort, fromIndex));
    } else {
        Pipe pipe;
        reader.emplace(pipe);
        mGraphInputs.emplace(KeyOf(fromPort, fromIndex), std::move(pipe));
    }

    try {
        if (toNode != 0) {
            mNodes.at(toNode)->ConnectInput(std::move(*reader), toPort, toIndex);
        } else {
            GraphOutputEntry entry;
            entry.mReader.emplace(std::move(*reader));
            // Looks the callback up at each delivery, so one set after the pipe was added is used
            // as well; with none set, the data is dropped.
            auto forward = [this, toPort, toIndex](std::shared_ptr<const Data> data) {
                if (mGraphOutputCallback) {
                    mGraphOutputCallback(toPort, toIndex, std::move(data));
                }
            };
            entry.mRegistration = entry.mReader->RegisterDataCallback(forward);
            while (entry.mReader->HasData()) {
                forward(entry.mReader->Pop());
            }
            mGraphOutputs.emplace(KeyOf(toPort, toIndex), std::move(entry));
        }
    } catch (const std::runtime_error& error) {
        // Takes back the source end, which frees a graph input's key for another AddPipe. The
        // caller gets a plain std::runtime_error that keeps only the text.
        if (fromNode != 0) {
            mNodes.at(fromNode)->DisconnectOutput(fromPort, fromIndex);
        } else {
            mGraphInputs.erase(KeyOf(fromPort, fromIndex));
        }
        throw std::runtime_error(error.what());
    }
    // Recorded last, so that mPipes lists only pipes with both ends connected.
    mPipes.emplace(pipeId, description);
    return pipeId;
}

void Graph::RemovePipe(uint64_t pipeId)
{
    auto it = mPipes.find(pipeId);
    if (it == mPipes.end()) {
        throw std::runtime_error("Pipe with specified id does not exist");
    }
    const PipeDescription pipe = it->second;
    if (pipe.mFrom.mNodeId != 0) {
        mNodes.at(pipe.mFrom.mNodeId)->DisconnectOutput(pipe.mFrom.mPortName, pipe.mFrom.mPortIndex);
    } else {
        mGraphInputs.erase(KeyOf(pipe.mFrom.mPortName, pipe.mFrom.mPortIndex));
    }
    if (pipe.mTo.mNodeId != 0) {
        mNodes.at(pipe.mTo.mNodeId)->DisconnectInput(pipe.mTo.mPortName, pipe.mTo.mPortIndex);
    } else {
        mGraphOutputs.erase(KeyOf(pipe.mTo.mPortName, pipe.mTo.mPortIndex));
    }
    mPipes.erase(pipeId);
}

void Graph::RemovePipesOfNode(uint64_t nodeId)
{
    // The ids are collected first, because RemovePipe erases from mPipes. A pipe from the node to
    // itself is collected once.
    std::vector<uint64_t> ids;
    for (const auto& [id, pipe] : mPipes) {
        if (pipe.mFrom.mNodeId == nodeId || pipe.mTo.mNodeId == nodeId) {
            ids.push_back(id);
        }
    }
    for (uint64_t id : ids) {
        RemovePipe(id);
    }
}

uint64_t Graph::ConnectApi(uint64_t fromNode, uint64_t toNode, uint64_t apiIndex, std::optional<uint64_t> id)
{
    VARNEL_LOG_DEBUG(Loggers::graph, "Connecting API from node {} to node {} at API index {}", fromNode, toNode,
                     apiIndex);
    const uint64_t connectionId = DrawId(id);
    if (mApiConnections.contains(connectionId)) {
        throw std::runtime_error("Provided id already exists in mApiConnections");
    }
    if (!mNodes.contains(fromNode) || !mNodes.contains(toNode)) {
        throw std::runtime_error("Node does not exist at the provided id");
    }
    mApiConnections.emplace(connectionId, ApiConnection{fromNode, toNode, apiIndex});
    mNodes.at(toNode)->SetApi(mNodes.at(fromNode)->GetApi(), apiIndex);
    return connectionId;
}

void Graph::DisconnectApi(uint64_t connectionId)
{
    auto it = mApiConnections.find(connectionId);
    if (it == mApiConnections.end()) {
        return;
    }
    auto node = mNodes.find(it->second.mToNodeId);
    if (node == mNodes.end()) {
        throw std::runtime_error("Invalid node id: " + std::to_string(it->second.mToNodeId));
    }
    node->second->ClearApi(it->second.mToApiIndex);
    mApiConnections.erase(it);
}

void Graph::RemoveApiConnectionsOfNode(uint64_t nodeId)
{
    std::vector<uint64_t> ids;
    for (const auto& [id, connection] : mApiConnections) {
        if (connection.mFromNodeId == nodeId || connection.mToNodeId == nodeId) {
            ids.push_back(id);
        }
    }
    for (uint64_t id : ids) {
        DisconnectApi(id);
    }
}

void Graph::PushInput(const std::string& port, uint64_t index, std::shared_ptr<const Data> data)
{
    auto it = mGraphInputs.find(KeyOf(port, index));
    if (it == mGraphInputs.end()) {
        throw std::runtime_error("Invalid input pipe: " + port + " " + std::to_string(index));
    }
    it->second.Push(std::move(data));
}

void Graph::SetGraphOutputCallback(GraphOutputCallback callback)
{
    mGraphOutputCallback = std::move(callback);
}

// Reaches only the nodes present now; one added later gets no StartExecution from this call.
void Graph::Start()
{
    const NodeActions::StartExecution start;
    for (const auto& [id, node] : mNodes) {
        node->SendRequestSync(start);
    }
    mSubscriptionManager.Start();
}

// Polling ends first: the manager joins its thread, so no state callback runs while the nodes
// stop.
void Graph::Stop()
{
    mSubscriptionManager.Stop();
    for (const auto& [id, node] : mNodes) {
        node->SendRequestSync(NodeActions::StopExecution());
    }
}

// An unknown id gives std::out_of_range from the map, not the std::runtime_error that RemoveNode
// or ConnectApi throws.
void Graph::SendRequestSync(uint64_t nodeId, const KernelRequest& request)
{
    mNodes.at(nodeId)->SendRequestSync(request);
}

std::future<std::shared_ptr<const ConvertableObject>> Graph::SendRequestAsync(uint64_t nodeId,
                                                                               std::unique_ptr<KernelRequest> request)
{
    return mNodes.at(nodeId)->SendRequestAsync(std::move(request));
}

std::shared_ptr<Api> Graph::GetApi(uint64_t nodeId)
{
    return mNodes.at(nodeId)->GetApi();
}

NodeStateInfo Graph::GetNodeState(uint64_t nodeId)
{
    std::lock_guard lock(mNodeStateMutex);
    return mNodes.at(nodeId)->GetState();
}

DependencyInjector Graph::GetDependencyInjector() const
{
    return mInjector;
}

std::vector<std::unique_ptr<Converter>> Graph::GetConverters()
{
    return GetGraphConverters();
}

} // namespace Varnel::Graph
