/*
 * Tests the graph with kernels that write what happens to them into one shared Recording. The
 * fixture registers four kernel types, all the same class with different options; a test builds a
 * graph from them, changes it and checks ids, error texts or recorded events. MakeGraph starts the
 * ids at 100 and passes no state callback, so no poll thread runs. RemoveNode leaves destruction
 * to a worker task, so a test that checks it must wait for the recording or destroy the graph
 * first.
 */
#include "graph/graph.h"

#include "node_testing/engine_test_support.h"

#include "graph_messages/node_actions.h"
#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace Varnel::Graph {
namespace {

using namespace Testing;

constexpr const char* kRecorder = "Varnel::Graph::RecordingKernel";

class GraphTest : public ::testing::Test {
protected:
    // The factory callbacks capture the fixture, so they must not be called after it is gone. A
    // graph looks the factory up while it is constructed, so the factory has to be in the injector
    // before MakeGraph is called.
    GraphTest()
    {
        mFactory = std::make_shared<KernelFactory>();
        mFactory->AddRegistration(kRecorder, {[this] { return Make(RecordingOptions{}); },
                                              [] { return RecordingKernel::GetConverters(); }});
        mFactory->AddRegistration("Varnel::Graph::ApiKernel",
                                  {[this] { return Make(RecordingOptions{.offerApi = true}); },
                                   [] { return RecordingKernel::GetConverters(); }});
        mFactory->AddRegistration("Varnel::Graph::ForwardKernel",
                                  {[this] { return Make(RecordingOptions{.forward = true}); },
                                   [] { return RecordingKernel::GetConverters(); }});
        mFactory->AddRegistration("Varnel::Graph::StubbornKernel",
                                  {[this] { return Make(RecordingOptions{.throwOnStop = true}); },
                                   [] { return RecordingKernel::GetConverters(); }});
        mEnvironment.mInjector.Add(mFactory);
    }

    std::unique_ptr<Kernel> Make(RecordingOptions options)
    {
        return std::make_unique<RecordingKernel>(mRecording, options);
    }

    std::unique_ptr<Graph> MakeGraph() { return std::make_unique<Graph>(mEnvironment.mInjector, nullptr, 100); }

    // Returns the text of a std::runtime_error, or "no error" if nothing was thrown. Other
    // exceptions pass through: std::out_of_range is a std::logic_error, so the check for it uses
    // EXPECT_THROW instead.
    static std::string ErrorOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "no error";
    }

    int Count(const std::string& event)
    {
        auto events = mRecording->Events();
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }

    EngineEnvironment mEnvironment;
    std::shared_ptr<KernelFactory> mFactory;
    // Shared with the kernels, so it can still be read after they are destroyed.
    std::shared_ptr<Recording> mRecording = std::make_shared<Recording>();
};

// Nodes, pipes and API connections take consecutive numbers, whatever their kind.
TEST_F(GraphTest, IdsComeFromOneCounter)
{
    auto graph = MakeGraph();
    EXPECT_EQ(graph->AddNode("a", kRecorder), 100u);
    EXPECT_EQ(graph->AddNode("b", kRecorder), 101u);
    EXPECT_EQ(graph->AddPipe(100, "out", 0, 101, "in", 0), 102u);
    EXPECT_EQ(graph->AddNode("c", "Varnel::Graph::ApiKernel"), 103u);
    EXPECT_EQ(graph->ConnectApi(103, 100, 0), 104u);
    // An unknown type fails and still uses up its id.
    EXPECT_EQ(ErrorOf([&] { (void)graph->AddNode("x", "Nope"); }), "Unknown kernel type: Nope");
    // 105 went to the failed call above.
    EXPECT_EQ(graph->AddNode("d", kRecorder), 106u);
}

TEST_F(GraphTest, NodeIdErrors)
{
    auto graph = MakeGraph();
    EXPECT_EQ(ErrorOf([&] { (void)graph->AddNode("a", kRecorder, 0); }),
              "A node cannot be given Id 0; this Id is reserved for the Graph");
    // The given 101 does not move the counter: "b" still draws 100, and "c" then draws 101 and
    // meets the taken id.
    graph->AddNode("a", kRecorder, 101);
    graph->AddNode("b", kRecorder);
    EXPECT_EQ(ErrorOf([&] { (void)graph->AddNode("c", kRecorder); }),
              "Node with specified id already exists: 101. trying to add: Varnel::Graph::RecordingKernel");
}

TEST_F(GraphTest, PipeErrors)
{
    auto graph = MakeGraph();
    const uint64_t a = graph->AddNode("a", kRecorder);
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string message;
    };
    // These two pipes occupy graph input src 0, pipe id 500 and graph output sink 0, which cases
    // below run into.
    graph->AddPipe(0, "src", 0, a, "in", 0, 500);
    graph->AddPipe(a, "out", 0, 0, "sink", 0);
    // The cases share one graph and have to fail without connecting anything. The pipe id is
    // checked first, then the source end, then the target, so a case about a bad target needs a
    // valid source. The sink index 0x100000000 loses its upper bits in the key and so meets sink
    // 0, while the message shows it in full.
    const Case cases[] = {
        {"unknown source node", [&] { (void)graph->AddPipe(999, "out", 0, a, "in", 1); },
         "Node with the specified mNodeId does not exist"},
        {"unknown target node", [&] { (void)graph->AddPipe(a, "out", 1, 999, "in", 0); },
         "Node with the specified mNodeId does not exist"},
        {"bad input port", [&] { (void)graph->AddPipe(a, "out", 1, a, "nope", 0); }, "Invalid port input"},
        {"bad output port", [&] { (void)graph->AddPipe(a, "nope", 0, a, "in", 1); }, "Invalid port output"},
        {"pipe id taken", [&] { (void)graph->AddPipe(0, "s2", 0, a, "in", 2, 500); },
         "Pipe with specified id already exists: 500"},
        {"graph input taken", [&] { (void)graph->AddPipe(0, "src", 0, a, "in", 3); },
         "Graph input port is already occupied: src 0"},
        {"graph output taken above bit 31",
         [&] { (void)graph->AddPipe(a, "out", 2, 0, "sink", 0x100000000ULL); },
         "Graph output port is already occupied: sink 4294967296"},
        {"push to unknown input", [&] { graph->PushInput("none", 1, std::make_shared<TestRecord>(1)); },
         "Invalid input pipe: none 1"},
        {"remove unknown pipe", [&] { graph->RemovePipe(12345); }, "Pipe with specified id does not exist"},
        {"remove unknown node", [&] { graph->RemoveNode(12345); },
         "failed to locate node in graph to issue stop execution"},
        {"api from unknown node", [&] { (void)graph->ConnectApi(12345, a, 0); },
         "Node does not exist at the provided id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf(c.action), c.message);
    }
    graph->DisconnectApi(12345); // no such connection: nothing happens
}

TEST_F(GraphTest, GraphInputReachesGraphOutputThroughNodes)
{
    auto graph = MakeGraph();
    const uint64_t a = graph->AddNode("a", "Varnel::Graph::ForwardKernel");
    const uint64_t b = graph->AddNode("b", "Varnel::Graph::ForwardKernel");
    std::mutex mutex;
    std::vector<std::string> received;
    std::condition_variable changed;
    // May be called from other threads than the test's, hence the mutex. A line holds port, index
    // and value, as in "result 3 0"; data of another type shows its type name instead of a value.
    graph->SetGraphOutputCallback([&](const std::string& port, uint64_t index, std::shared_ptr<const Data> data) {
        std::lock_guard lock(mutex);
        auto record = std::dynamic_pointer_cast<const TestRecord>(data);
        received.push_back(port + " " + std::to_string(index) + " " +
                           (record ? std::to_string(record->mValue) : TypeNameOrEmpty(data->GetTypeId())));
        changed.notify_all();
    });
    graph->AddPipe(0, "in", 0, a, "in", 0);
    graph->AddPipe(a, "out", 0, b, "in", 0);
    graph->AddPipe(b, "out", 0, 0, "result", 3);
    graph->AddPipe(0, "direct", 0, 0, "echo", 1);
    graph->Start();
    for (int i = 0; i < 3; ++i) {
        graph->PushInput("in", 0, std::make_shared<TestRecord>(i));
    }
    graph->PushInput("direct", 0, std::make_shared<TestRecord>(77));
    std::unique_lock lock(mutex);
    // Three records through the nodes and one direct make four.
    ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return received.size() >= 4; }));
    // The two streams are independent; each keeps its own order.
    std::vector<std::string> results;
    std::copy_if(received.begin(), received.end(), std::back_inserter(results),
                 [](const std::string& line) { return line.rfind("result", 0) == 0; });
    EXPECT_EQ(results, (std::vector<std::string>{"result 3 0", "result 3 1", "result 3 2"}));
    EXPECT_EQ(std::count(received.begin(), received.end(), "echo 1 77"), 1);
}

TEST_F(GraphTest, RemoveNodeDisconnectsPipesAndApisAndStopsTwice)
{
    auto graph = MakeGraph();
    const uint64_t a = graph->AddNode("a", "Varnel::Graph::ApiKernel");
    const uint64_t b = graph->AddNode("b", "Varnel::Graph::ApiKernel");
    // A pipe and an API connection run each way, so removing a must clear links in which it is the
    // source and links in which it is the target.
    graph->AddPipe(a, "out", 0, b, "in", 0);
    graph->AddPipe(b, "out", 0, a, "in", 0);
    graph->ConnectApi(a, b, 1);
    graph->ConnectApi(b, a, 2);
    graph->RemoveNode(a);
    // Both come from a: RemoveNode calls the node's Stop and then sends StopExecution.
    EXPECT_EQ(Count("stop"), 2);
    EXPECT_EQ(Count("clearapi 1"), 1); // at b
    EXPECT_EQ(Count("clearapi 2"), 1); // at a
    // One for each pipe: a's output and b's output.
    EXPECT_EQ(Count("disconnect out[0]"), 2);
    // RemoveNode may return before the worker has destroyed the node, so the test waits.
    ASSERT_TRUE(mRecording->WaitFor([&] { return mRecording->mDestroyedOn.size() == 1; }));
    // Destroyed by a worker task, not on the caller's thread.
    EXPECT_NE(mRecording->mDestroyedOn[0], std::this_thread::get_id());
    // b lives on without its pipes.
    graph->AddPipe(0, "in", 0, b, "in", 0);
}

TEST_F(GraphTest, StartAndStopReachEveryNodeAndLateNodesAreNotStarted)
{
    auto graph = MakeGraph();
    graph->AddNode("a", kRecorder);
    graph->AddNode("b", kRecorder);
    graph->Start();
    EXPECT_EQ(Count("start"), 2);
    graph->AddNode("c", kRecorder);
    EXPECT_EQ(Count("start"), 2);
    graph->Stop();
    // The node added late is told to stop although it was never started.
    EXPECT_EQ(Count("stop"), 3);
}

TEST_F(GraphTest, RequestsAndStatesReachNodes)
{
    auto graph = MakeGraph();
    const uint64_t a = graph->AddNode("a", kRecorder);
    graph->SendRequestSync(a, TagRequest(12));
    auto future = graph->SendRequestAsync(a, std::make_unique<TagRequest>(13));
    // The get() call waits for the second request, so the state read next carries tag 13, not 12.
    EXPECT_EQ(std::dynamic_pointer_cast<const TagReply>(future.get())->mTag, 13);
    const NodeStateInfo state = graph->GetNodeState(a);
    EXPECT_EQ(state.name, "a");
    EXPECT_EQ(std::dynamic_pointer_cast<const TagReply>(state.state)->mTag, 13);
    EXPECT_THROW(graph->SendRequestSync(999, TagRequest(1)), std::out_of_range);
    const uint64_t b = graph->AddNode("b", "Varnel::Graph::ApiKernel");
    EXPECT_NE(graph->GetApi<TestApi>(b), nullptr);
}

// The destructor removes and destroys every node off its own thread, and a
// node that refuses to stop does not keep the others from going.
TEST_F(GraphTest, DestructorDestroysAllNodesEvenWhenOneFails)
{
    auto graph = MakeGraph();
    graph->AddNode("a", kRecorder);
    graph->AddNode("stubborn", "Varnel::Graph::StubbornKernel");
    graph->AddNode("c", kRecorder);
    // The destructor waits for the removal tasks and releases leftover nodes itself, so the count
    // can be checked without WaitFor.
    graph.reset();
    std::lock_guard lock(mRecording->mMutex);
    EXPECT_EQ(mRecording->mDestroyedOn.size(), 3u);
}

TEST_F(GraphTest, ConverterListIsTheGraphActions)
{
    auto converters = Graph::GetConverters();
    EXPECT_EQ(converters.size(), 10u);
    std::vector<std::string> names;
    for (const auto& converter : converters) {
        names.push_back(converter->GetTypeName());
    }
    // The list covers actions on the graph, not the StopExecution request sent to single nodes.
    EXPECT_NE(std::find(names.begin(), names.end(), "Varnel::Graph::GraphActions::RouteAction"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Varnel::Graph::NodeActions::StopExecution"), names.end());
    // Each call must build new converters; the first list is still alive, so an equal address
    // could only mean a shared object.
    EXPECT_NE(Graph::GetConverters()[0].get(), converters[0].get());
}

TEST_F(GraphTest, MissingServicesRefuseConstruction)
{
    DependencyInjector empty;
    try {
        // An injector without services makes the constructor throw; FAIL is reached only if it
        // does not.
        Graph graph(empty, nullptr);
        FAIL();
    } catch (const VarnelException& error) {
        EXPECT_EQ(error.message(), "Unable to obtain desired interface");
    }
}

} // namespace
} // namespace Varnel::Graph
