#include "analyzer_trigger_node/analyzer_trigger_node.h"

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/type_name.h"

#include "test_support/json_test_util.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

using Varnel::Testing::WaitUntil;

const GraphTime kStart{1'700'000'000'000, 0.0};

// Offers the frames the test puts into it.
class FakeAnalyzerApi : public AnalyzerApi {
public:
    RegistrationHandle RegisterResultsChangedCallback(std::function<void()> callback) override
    {
        return mNewRun.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterAnalysisCompleteCallback(std::function<void()> callback) override
    {
        return mUnused.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterProgressCallback(std::function<void(GraphInterval)> callback) override
    {
        return mUnusedProgress.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterFramesV2CompleteCallback(std::function<void()> callback) override
    {
        return mUnused.RegisterCallback(std::move(callback));
    }
    int64_t GetCompletedResultsGeneration() override { return -1; }

    FramesV2Snapshot GetFramesV2Snapshot() override
    {
        std::lock_guard lock(mMutex);
        return mSnapshot;
    }

    void StartRun(int64_t generation)
    {
        {
            std::lock_guard lock(mMutex);
            mSnapshot = {generation, std::make_shared<AnalyzerDataCollection>()};
        }
        mNewRun.InvokeCallbacks();
    }

    std::shared_ptr<AnalyzerDataCollection> Frames()
    {
        std::lock_guard lock(mMutex);
        return mSnapshot.mFrames;
    }

private:
    std::mutex mMutex;  // guards mSnapshot
    FramesV2Snapshot mSnapshot;
    CallbackProvider<std::function<void()>> mNewRun;
    CallbackProvider<std::function<void()>> mUnused;
    CallbackProvider<std::function<void(GraphInterval)>> mUnusedProgress;
};

class FakeAnalyzerKernel : public Kernel {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::FakeAnalyzer")
    explicit FakeAnalyzerKernel(std::shared_ptr<FakeAnalyzerApi> api) : Kernel(TypeName()), mApi(std::move(api)) {}
    KernelConfiguration Initialize(DependencyInjector, Configuration) override
    {
        KernelConfiguration configuration;
        configuration.api = mApi;
        return configuration;
    }

private:
    std::shared_ptr<FakeAnalyzerApi> mApi;
};

FrameV2Data Frame(const std::string& type, double startSeconds)
{
    FrameV2Data frame;
    frame.mType = type;
    frame.mGraphInterval = {kStart + startSeconds, kStart + startSeconds + 0.01};
    frame.mData.push_back({"value", int64_t{12}});
    return frame;
}

std::string Settings(bool enabled, double holdoff, const std::string& filters = "[]")
{
    return R"({"type":"Varnel::Graph::AnalyzerTriggerSettingsData","id":0,"enabled":)" +
           std::string(enabled ? "true" : "false") + R"(,"query":{"filters":)" + filters +
           R"(},"holdoffSeconds":)" + std::to_string(holdoff) + "}";
}

class AnalyzerTriggerNodeTest : public ::testing::Test {
protected:
    AnalyzerTriggerNodeTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
        auto factory = MakeKernelFactory();
        factory->AddRegistration(*FakeAnalyzerKernel::TypeName(),
                                 {[this] { return std::make_unique<FakeAnalyzerKernel>(mApi); }, [] {
                                      return std::vector<std::unique_ptr<Converter>>();
                                  }});
        auto converters = factory->GetConverters();
        mRegistry.AddConverters(converters);
        mInjector.Add(factory);
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        mGraph->SetGraphOutputCallback([this](const std::string&, uint64_t, std::shared_ptr<const Data> data) {
            if (auto result = std::dynamic_pointer_cast<const AnalyzerTriggerResultData>(data)) {
                std::lock_guard lock(mMutex);
                mResults.emplace_back(result->mFrameId, std::round((result->mTriggerTime - kStart) * 1000.0) / 1000.0);
            }
        });
        mApi->StartRun(1);
        mAnalyzer = mGraph->AddNode("analyzer", *FakeAnalyzerKernel::TypeName());
        mTrigger = mGraph->AddNode("trigger", "Varnel::Graph::AnalyzerTriggerNode");
        mGraph->AddPipe(0, "settings", 0, mTrigger, "settings", 0);
        mGraph->AddPipe(mTrigger, "results", 0, 0, "results", 0);
        mGraph->ConnectApi(mAnalyzer, mTrigger, 0);
    }

    ~AnalyzerTriggerNodeTest() override { mGraph.reset(); }

    // Sends settings (JSON) and waits until the node has taken them.
    void Configure(const std::string& json)
    {
        const uint64_t version = mGraph->GetNodeState(mTrigger).version;
        auto object = Varnel::Testing::ReadMessage(mRegistry, json);
        mGraph->PushInput("settings", 0, std::shared_ptr<const Data>(dynamic_cast<Data*>(object.release())));
        ASSERT_TRUE(WaitUntil([&] { return mGraph->GetNodeState(mTrigger).version > version; }));
    }

    std::shared_ptr<const AnalyzerTriggerNodeState2> State()
    {
        return std::dynamic_pointer_cast<const AnalyzerTriggerNodeState2>(mGraph->GetNodeState(mTrigger).state);
    }

    // Results reach the graph output through a pipe, apart from the node's
    // state: a test waits for each before it reads it.
    bool WaitForNextFrame(int64_t next)
    {
        return WaitUntil([&] {
            auto state = State();
            return state && state->mNextFrameId == next;
        });
    }

    std::vector<std::pair<int64_t, double>> Results()
    {
        std::lock_guard lock(mMutex);
        return mResults;
    }

    DependencyInjector mInjector;
    JsonConverterRegistry mRegistry;
    std::shared_ptr<FakeAnalyzerApi> mApi = std::make_shared<FakeAnalyzerApi>();
    std::unique_ptr<Graph> mGraph;
    uint64_t mAnalyzer = 0;
    uint64_t mTrigger = 0;
    std::mutex mMutex;  // guards mResults
    std::vector<std::pair<int64_t, double>> mResults;  // frame id, seconds after kStart
};

TEST_F(AnalyzerTriggerNodeTest, WithoutSettingsFollowsTheFramesWithoutTriggering)
{
    for (double start : {0.0, 0.1, 0.2}) {
        mApi->Frames()->PushBack(Frame("byte", start));
    }
    ASSERT_TRUE(WaitForNextFrame(3));
    EXPECT_TRUE(Results().empty());
    EXPECT_FALSE(State()->mTriggerEnabled);
    // Frames read while disabled never trigger, even once enabled.
    Configure(Settings(true, 0.0));
    mApi->Frames()->PushBack(Frame("byte", 0.3));
    ASSERT_TRUE(WaitUntil([&] { return !Results().empty(); }));
    ASSERT_TRUE(WaitForNextFrame(4));
    EXPECT_EQ(Results(), (std::vector<std::pair<int64_t, double>>{{3, 0.3}}));
    EXPECT_EQ(Varnel::Testing::WriteMessage(mRegistry, const_cast<AnalyzerTriggerNodeState2&>(*State())),
              R"({"type":"Varnel::Graph::AnalyzerTriggerNodeState2","triggerEnabled":true,"nextFrameId":4,"triggerCount":1})");
}

TEST_F(AnalyzerTriggerNodeTest, HoldoffAndFiltersDecideWhichFramesTrigger)
{
    Configure(Settings(true, 0.5, R"([{"op":"Equality","field":{"type":"QueryFieldType"},"value":{"stringValue":"byte"}}])"));
    for (const auto& [type, start] : std::vector<std::pair<std::string, double>>{
             {"byte", 0.0}, {"byte", 0.3}, {"other", 0.4}, {"byte", 0.5}, {"byte", 0.9}, {"byte", 1.0}}) {
        mApi->Frames()->PushBack(Frame(type, start));
    }
    ASSERT_TRUE(WaitForNextFrame(6));
    ASSERT_TRUE(WaitUntil([&] { return Results().size() == 3; }));
    // 0.3 and 0.9 lie in a holdoff, its end counts; "other" does not match.
    EXPECT_EQ(Results(), (std::vector<std::pair<int64_t, double>>{{0, 0.0}, {3, 0.5}, {5, 1.0}}));

    // New settings cancel the holdoff in progress.
    Configure(Settings(true, 0.5));
    mApi->Frames()->PushBack(Frame("other", 1.1));
    ASSERT_TRUE(WaitForNextFrame(7));
    ASSERT_TRUE(WaitUntil([&] { return Results().size() == 4; }));
    EXPECT_EQ(Results().back(), (std::pair<int64_t, double>{6, 1.1}));
    EXPECT_EQ(State()->mTriggerCount, 4);
}

TEST_F(AnalyzerTriggerNodeTest, ANewRunStartsOverAtFrameZero)
{
    Configure(Settings(true, 0.0));
    mApi->Frames()->PushBack(Frame("byte", 0.0));
    mApi->Frames()->PushBack(Frame("byte", 0.1));
    ASSERT_TRUE(WaitForNextFrame(2));
    mApi->StartRun(2);
    mApi->Frames()->PushBack(Frame("byte", 0.2));
    ASSERT_TRUE(WaitUntil([&] { return Results().size() == 3; }));
    ASSERT_TRUE(WaitForNextFrame(1));
    EXPECT_EQ(Results().back(), (std::pair<int64_t, double>{0, 0.2}));
    EXPECT_EQ(State()->mTriggerCount, 3);
}

TEST(AnalyzerTriggerNodeApiTest, RefusesAnApiThatIsNoAnalyzer)
{
    class OtherApi : public Api {};
    AnalyzerTriggerNode node;
    try {
        node.SetApi(std::make_shared<OtherApi>(), 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Received unexpected api type");
    }
}

} // namespace
} // namespace Varnel::Graph
