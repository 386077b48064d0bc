/*
 * Checks two rules of exporting results: how often progress is passed on, and that no export
 * starts before there are results. The first test feeds number sequences straight to the throttle,
 * the second sends requests through a graph to a node that has never run.
 */
#include "analyzer_node/export_progress.h"

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "graph_messages/legacy_analyzer_actions.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace Varnel::Graph {
namespace {

// A value passes when it is at least 0.01 above the last one passed, or when it is the first to
// reach 1.0. After 0.5, for example, 0.505 is held back and 0.51 passes; falling values are
// dropped.
TEST(ExportProgressThrottleTest, PublishesStepsOfAHundredthAndTheFirstEnd)
{
    struct Case {
        const char* mName;
        std::vector<double> mReported;
        std::vector<double> mPublished;
    };
    const Case cases[] = {
        {"small steps and a repeated end", {0.005, 0.01, 0.015, 0.02, 0.999, 1.0, 1.0}, {0.01, 0.02, 0.999, 1.0}},
        {"the end just after a published value", {0.995, 1.0}, {0.995, 1.0}},
        {"values beyond the end after it", {1.0, 1.005, 1.02}, {1.0, 1.02}},
        {"falling values", {0.5, 0.3, 0.505, 0.51}, {0.5, 0.51}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // A new throttle for each case, because it remembers what it last let through.
        ExportProgressThrottle throttle;
        std::vector<double> published;
        for (double value : c.mReported) {
            if (throttle.Accept(value)) {
                published.push_back(value);
            }
        }
        EXPECT_EQ(published, c.mPublished);
    }
}

// A graph with one analyzer node that has no plug-in selected and no results.
class AnalyzerExportTest : public ::testing::Test {
protected:
    AnalyzerExportTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
        mInjector.Add(std::shared_ptr<KernelFactory>(MakeKernelFactory()));
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        mNode = mGraph->AddNode("analyzer", "Varnel::Graph::AnalyzerNode");
    }
    ~AnalyzerExportTest() override { mGraph.reset(); }

    DependencyInjector mInjector;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
};

TEST_F(AnalyzerExportTest, StartExportWithoutResultsFailsTheRequest)
{
    LegacyAnalyzerActions::StartExport request;
    request.mFilePath = "/nonexistent/export.csv";
    // Checks the type and the whole message: the refusal is about the missing results, not the
    // path.
    EXPECT_THAT([&] { mGraph->SendRequestSync(mNode, request); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::StrEq("can't start analyzer export before results are valid. Ignoring.")));
    // Nothing started: a stop has nothing to wait for.
    mGraph->SendRequestSync(mNode, LegacyAnalyzerActions::StopExport{});
}

} // namespace
} // namespace Varnel::Graph
