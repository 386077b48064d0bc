/*
 * Checks the rendering manager node from outside, through a real graph and kernel factory; the
 * evidence is what the graph accepts, what it throws and what reaches the log. The fixture fills
 * an injector with services, builds the graph over it and adds the node by type name, and the
 * tests then join pipes and APIs to that node. Log text is polled with a wait, so no test assumes
 * that a connection or an input has been handled when the call returns.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "varnel_python_testing/python_test_support.h"
#include "test_support/json_test_util.h"
#include "test_support/log_capture.h"
#include "test_support/wait.h"

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_python/manager.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

const char* const kNodeType = "Varnel::Graph::RenderingManagerNode";

// The node as the server builds it: by type name, in a graph over the
// program's kernel factory, next to real analyzer, high-level analyzer and
// measurement nodes.
class RenderingManagerGraphTest : public ::testing::Test {
protected:
    // The services go in before the graph that is built over them. DataCollectionManager is handed
    // the injector itself, so the allocator and executor providers are added ahead of it.
    RenderingManagerGraphTest()
    {
        Python::Testing::StartedManager();
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
        mInjector.Add(std::make_shared<Python::PythonManager>());
        mInjector.Add(MakeKernelFactory());
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        mNode = mGraph->AddNode("render", kNodeType);
    }

    // The graph goes first, while the injector it was built over and the log capture still exist.
    ~RenderingManagerGraphTest() override { mGraph.reset(); }

    // Searches the whole log from its beginning, so a text logged earlier in the test matches at
    // once. Waiting for a second occurrence needs a search from an offset instead.
    bool LogShows(const std::string& text)
    {
        return Varnel::Testing::WaitUntil([&] { return mLog.Text().find(text) != std::string::npos; });
    }

    Varnel::Testing::LogCapture mLog;
    DependencyInjector mInjector;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
};

TEST_F(RenderingManagerGraphTest, TheFactoryListsTheNodeAndItsFifteenConverters)
{
    auto factory = mInjector.Get<KernelFactory>();
    const std::vector<std::string> types = factory->GetKernelTypes();
    EXPECT_NE(std::find(types.begin(), types.end(), kNodeType), types.end());
    std::vector<std::string> names;
    for (const auto& converter : RenderingManagerNode::GetConverters()) {
        names.push_back(TypeNameOrEmpty(converter->GetTypeId()));
    }
    // Compared as a vector, so order counts as well as content: a converter added or moved in
    // GetConverters has to be changed here too.
    const std::vector<std::string> expected = {
        "Varnel::Graph::RenderedFrameData",         "Varnel::Graph::ConfigureRenders",
        "Varnel::Graph::FrameStartEvent",           "Varnel::Graph::SetRenderViewState",
        "Varnel::Graph::AnimateViewStatePanPixels", "Varnel::Graph::AnimateViewStatePanDecay",
        "Varnel::Graph::AnimateViewStateToTime",    "Varnel::Graph::AnimateViewStateToRange",
        "Varnel::Graph::AnimateViewStateZoom",      "Varnel::Graph::AnimateViewStateZoomAbsolute",
        "Varnel::Graph::AnimateViewStatePanIndefinite", "Varnel::Graph::AnimateViewStateCancel",
        "Varnel::Graph::NavigateTrigger",           "Varnel::Graph::SetPinnedTrigger",
        "Varnel::Graph::SetMaxTriggerId"};
    EXPECT_EQ(names, expected);
}

TEST_F(RenderingManagerGraphTest, PortsTakeThePipeIndicesTheyDeclare)
{
    struct Case {
        const char* mPort;
        bool mInput;
        uint64_t mIndex;
        bool mAccepted;
    };
    // Ports declared with a maximum of one pipe take index 0 and refuse index 1. Ports declared
    // with 0 have no such bound, hence 7, 12 and 9 pass.
    const Case cases[] = {
        {"events-in", true, 0, true},
        {"events-in", true, 1, false},
        {"measurement-render-responses", true, 1, false},
        {"analyzer-render-responses", true, 7, true},
        {"trigger-events-in", true, 12, true},
        {"frame-out", false, 1, false},
        {"measurement-render-requests", false, 1, false},
        {"analyzer-render-requests", false, 9, true},
        {"frame-out", false, 0, true},
    };
    uint64_t graphPort = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mPort) + " " + std::to_string(c.mIndex));
        // Each case gets a graph port name of its own, p0 to p8, so its outcome doesn't depend on
        // a name used by another case.
        const std::string outer = "p" + std::to_string(graphPort++);
        auto connect = [&] {
            if (c.mInput) {
                (void)mGraph->AddPipe(0, outer, 0, mNode, c.mPort, c.mIndex);
            } else {
                (void)mGraph->AddPipe(mNode, c.mPort, c.mIndex, 0, outer, 0);
            }
        };
        if (c.mAccepted) {
            EXPECT_NO_THROW(connect());
        } else {
            // Caught by hand because the message matters too: rfind with position 0 is a prefix
            // test, giving 0 when the text starts with "Invalid port".
            try {
                connect();
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& error) {
                // The graph refuses before the node hears of it.
                EXPECT_EQ(std::string(error.what()).rfind("Invalid port", 0), 0u) << error.what();
            }
        }
    }
}

// Analyzer and high-level analyzer APIs count as analyzers; an API of
// another kind is logged and dropped and the node goes on working.
TEST_F(RenderingManagerGraphTest, ApisOfRealNodesAreSortedByKind)
{
    const uint64_t analyzer = mGraph->AddNode("analyzer", "Varnel::Graph::AnalyzerNode");
    const uint64_t hla = mGraph->AddNode("hla", "Varnel::Graph::HlaNode");
    const uint64_t measurement = mGraph->AddNode("measurement", "Varnel::Graph::MeasurementNode");
    const uint64_t store = mGraph->AddNode("store", "Varnel::Graph::DigitalStore");
    (void)mGraph->ConnectApi(analyzer, mNode, 0);
    ASSERT_TRUE(LogShows("Connecting analyzer API"));
    (void)mGraph->ConnectApi(measurement, mNode, 1);
    ASSERT_TRUE(LogShows("Connecting measurement API"));
    (void)mGraph->ConnectApi(store, mNode, 2);
    ASSERT_TRUE(LogShows("Unsupported API type"));
    // The analyzer message is already in the log from the first connection, so the search for the
    // high-level analyzer's message starts at the length reached here.
    const std::size_t before = mLog.Text().size();
    const uint64_t hlaConnection = mGraph->ConnectApi(hla, mNode, 3);
    ASSERT_TRUE(Varnel::Testing::WaitUntil(
        [&] { return mLog.Text().find("Connecting analyzer API", before) != std::string::npos; }));
    // Analyzers are taken away in two ways, by disconnecting an API and by removing the node that
    // provides it, before the node is asked to work again.
    mGraph->DisconnectApi(hlaConnection);
    mGraph->RemoveNode(analyzer);

    // Still serving: a refused action is reported at the next frame start.
    mGraph->AddPipe(0, "events", 0, mNode, "events-in", 0);
    mGraph->Start();
    // The left edge is an ordinary time, so the time scale of 1e11 s is what gets the action
    // refused; the log writes it out as 100000000000.
    mGraph->PushInput("events", 0, Varnel::Testing::ReadWithConverter<SetRenderViewState>(
        R"({"type": "Varnel::Graph::SetRenderViewState",
            "leftEdge": {"type": "LeftEdgeTime",
                         "leftEdgeTime": {"unixTimeMilliseconds": 5, "fractionalMilliseconds": 0.0}},
            "timeScaleSeconds": 1e11, "ignoreViewLimits": false})"));
    auto frame = std::make_shared<FrameStartEvent>();
    frame->mCSSPixelWidth = 800.0;
    frame->mPhysicalPixelRatio = 2.0;
    // Pushed after the action and on the same port, since the action waits in the node until a
    // frame start and its refusal is logged then.
    mGraph->PushInput("events", 0, frame);
    EXPECT_TRUE(LogShows("Action refused: time scale 100000000000 s is out of range"));
}

} // namespace
} // namespace Varnel::Graph
