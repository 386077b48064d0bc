/*
 * Runs an analyzer node inside a started graph and checks that each render request comes back as
 * an answer with its id on the pipe of the same index. The fixture registers the services, wires
 * two request and two result pipes, and collects answers in the graph's output callback. Tests
 * push a request and then poll the collected answers under mMutex.
 */
#include "analyzer_node/analyzer_node.h"

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "graph_data/analyzer_render_messages.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"

#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

// A viewer on two pipes: graph input "view<i>" feeds the node's "requests"
// pipe i, and the node's "results" pipe i feeds graph output "answer<i>".
class NodeRenderRequestsTest : public ::testing::Test {
protected:
    NodeRenderRequestsTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
        mInjector.Add(std::shared_ptr<KernelFactory>(MakeKernelFactory()));
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        mGraph->SetGraphOutputCallback([this](const std::string& port, uint64_t, std::shared_ptr<const Data> data) {
            std::lock_guard lock(mMutex);
            // A failed cast is stored as a null pointer, so an answer of the wrong type still
            // counts and the test can report it.
            mAnswers.push_back({port, std::dynamic_pointer_cast<const AnalyzerRenderResultData>(data)});
        });
        mNode = mGraph->AddNode("analyzer", "Varnel::Graph::AnalyzerNode");
        for (uint64_t pipe : {0, 1}) {
            // Node 0 stands for the graph's own inputs and outputs.
            mGraph->AddPipe(0, "view" + std::to_string(pipe), 0, mNode, "requests", pipe);
            mGraph->AddPipe(mNode, "results", pipe, 0, "answer" + std::to_string(pipe), 0);
        }
        mGraph->Start();
    }
    // mMutex and mAnswers are declared after mGraph and would be destroyed first, while the output
    // callback could still use them; so the graph goes here.
    ~NodeRenderRequestsTest() override { mGraph.reset(); }

    struct Answer {
        std::string mPort;
        std::shared_ptr<const AnalyzerRenderResultData> mData;
    };

    void Send(uint64_t pipe, const AnalyzerRenderRequestData& request)
    {
        mGraph->PushInput("view" + std::to_string(pipe), 0, std::make_shared<AnalyzerRenderRequestData>(request));
    }

    std::vector<Answer> WaitForAnswers(std::size_t count)
    {
        // The lock is taken anew for each poll so the callback can append in between. A timeout is
        // recorded as a failure but still returns what has arrived, so callers assert the size
        // before indexing.
        EXPECT_TRUE(Testing::WaitUntil([&] {
            std::lock_guard lock(mMutex);
            return mAnswers.size() >= count;
        }));
        std::lock_guard lock(mMutex);
        return mAnswers;
    }

    static AnalyzerRenderRequestData Request(uint64_t id)
    {
        AnalyzerRenderRequestData request;
        request.mId = id;
        request.mWidthPx = 100;
        request.mSecondsPerPx = 1e-3;
        request.mChannels = {0};
        return request;
    }

    DependencyInjector mInjector;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
    std::mutex mMutex;  // guards mAnswers
    std::vector<Answer> mAnswers;
};

TEST_F(NodeRenderRequestsTest, WithoutResultsEachRequestIsAnsweredWithItsIdOnTheSamePipeIndex)
{
    // Pipe 1 goes first, so an answer that always used pipe 0 would be noticed.
    Send(1, Request(7));
    const std::vector<Answer> first = WaitForAnswers(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].mPort, "answer1");
    ASSERT_NE(first[0].mData, nullptr);
    EXPECT_EQ(first[0].mData->mId, 7u);
    EXPECT_EQ(first[0].mData->mResult, AnalyzerRender::Render{});

    Send(0, Request(8));
    const std::vector<Answer> both = WaitForAnswers(2);
    ASSERT_EQ(both.size(), 2u);
    // Answers are kept in order of arrival, and this request was sent only after the first had
    // been answered.
    EXPECT_EQ(both[1].mPort, "answer0");
    EXPECT_EQ(both[1].mData->mId, 8u);
}

} // namespace
} // namespace Varnel::Graph
