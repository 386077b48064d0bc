/*
 * Runs a real HlaNode inside a real Graph and checks its published state, its frame snapshots, its
 * Api callbacks, its console pipe and its answers to render requests. The fixture registers a fake
 * upstream kernel whose Api the test changes directly, while the node is driven by JSON actions
 * converted to requests. Frames flow from the fake Api through a Python analyzer written to a
 * temporary directory and come back through the node's own Api. Decoding is asynchronous to the
 * test, so most checks first wait on a state or a logged event. Event texts carry generation
 * numbers, which keeps late news of an old instance apart from a new one.
 */
#include "hla_node/hla_node.h"

#include "varnel_python_testing/python_test_support.h"

#include "allocators/allocator_provider.h"
#include "frame_db/frame_collections.h"
#include "graph/graph.h"
#include "graph_data/analyzer_render_messages.h"
#include "kernel_factory/kernel_factory.h"
#include "named_pipe/named_pipe.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_python/manager.h"

#include "test_support/json_test_util.h"
#include "test_support/pipe_reader.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::WaitUntil;

// Frame times and the left edge of render requests are offsets from this fixed point, so expected
// positions do not depend on when the test runs.
const GraphTime kStart{1'700'000'000'000, 0.0};

// The upstream analyzer as the test drives it: generations of frames and
// their completion.
class FakeUpstreamApi : public AnalyzerApi {
public:
    // The one registration whose callbacks get invoked, at the end of StartGeneration. The node
    // has to find out from it, together with the two getters below, both that frames changed and
    // that they are complete.
    RegistrationHandle RegisterResultsChangedCallback(std::function<void()> callback) override
    {
        return mResultsChanged.RegisterCallback(std::move(callback));
    }
    // Accepted so that the node can register, but never invoked: completion is visible through
    // GetCompletedResultsGeneration alone.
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
    // A generation counts as complete when this equals the snapshot's generation; -1 matches none
    // that the tests start.
    int64_t GetCompletedResultsGeneration() override { return mCompleted.load(); }
    // Returns a copy of the snapshot, but its frames pointer is shared, so a caller keeps its
    // collection alive after a later StartGeneration has replaced it.
    FramesV2Snapshot GetFramesV2Snapshot() override
    {
        std::lock_guard lock(mMutex);
        return mSnapshot;
    }

    // A new generation with `count` frames of 1 ms, 1 ms apart, named f0...
    void StartGeneration(int64_t generation, int count, bool complete)
    {
        // The collection is filled before it is published, so no reader sees a generation with
        // part of its frames.
        auto frames = std::make_shared<AnalyzerDataCollection>();
        for (int i = 0; i < count; ++i) {
            FrameV2Data frame;
            frame.mType = "f" + std::to_string(i);
            // Gaps keep the frames from touching: f0 covers 0 to 1 ms, f1 2 to 3 ms and f2 4 to 5
            // ms after kStart.
            frame.mGraphInterval = {kStart.AddMilliseconds(2.0 * i), kStart.AddMilliseconds(2.0 * i + 1.0)};
            frames->PushBack(frame);
        }
        {
            // The lock ends with this block, before the callbacks run. A callback that asks for
            // the snapshot on the same thread would otherwise block on a mutex this thread already
            // holds.
            std::lock_guard lock(mMutex);
            mSnapshot = {generation, std::move(frames)};
        }
        // Stored after the snapshot, so whoever reads this generation as completed can already
        // fetch its frames. With complete false the value goes back to -1 and the node must treat
        // the input as still growing.
        mCompleted.store(complete ? generation : -1);
        // Comes last, because a listener reads the snapshot and the completed generation in
        // reaction to it and must find the new values of both.
        mResultsChanged.InvokeCallbacks();
    }

private:
    std::mutex mMutex;  // guards mSnapshot
    FramesV2Snapshot mSnapshot;
    std::atomic<int64_t> mCompleted{-1};
    CallbackProvider<std::function<void()>> mResultsChanged;
    CallbackProvider<std::function<void()>> mUnused;
    CallbackProvider<std::function<void(GraphInterval)>> mUnusedProgress;
};

// Puts the fake Api into the graph as an ordinary node, so that ConnectApi can hand it to the HLA
// node. The Api is shared with the fixture, which changes the upstream from outside the graph.
class FakeUpstreamKernel : public Kernel {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::FakeUpstream")
    explicit FakeUpstreamKernel(std::shared_ptr<FakeUpstreamApi> api) : Kernel(TypeName()), mApi(std::move(api)) {}
    // Needs nothing from the injector or the configuration; publishing the Api is all this kernel
    // does.
    KernelConfiguration Initialize(DependencyInjector, Configuration) override
    {
        KernelConfiguration configuration;
        configuration.api = mApi;
        return configuration;
    }

private:
    std::shared_ptr<FakeUpstreamApi> mApi;
};

// Echo leaves a trace at each stage: the constructor prints the setting, decode prints the input
// type, and the output type joins both. With prefix "p-", frame f0 prints "decoded f0" and comes
// out as "p-f0". Broken has no settings and raises on its first frame. The tests name these
// classes as "ext.Echo" and "ext.Broken", after the file ext.py.
constexpr const char* kExtension = R"(
from varnel.analyzers.high_level_analyzer import *

class Echo(HighLevelAnalyzer):
    prefix = StringSetting()

    def __init__(self, settings):
        super().__init__(settings)
        print("created", self.prefix)

    def decode(self, frame):
        print("decoded", frame.type)
        return AnalyzerFrame(self.prefix + frame.type, frame.start_time, frame.end_time, {})

class Broken(HighLevelAnalyzer):
    def decode(self, frame):
        raise ValueError("bad frame")
)";

// What the node's Api callbacks saw, in order: "replaced" with the
// snapshot's generation of the moment ("replaced g0"), "complete" and
// "failed" also with the completed generation ("complete g0 c0").
class EventLog {
public:
    // Runs inside the node's callbacks, on whatever thread invokes them. Both generations are read
    // at that moment, so the text proves what a listener could see when it was told, not what
    // holds once the test looks.
    void Add(const std::string& event, AnalyzerApi& api, bool withCompleted)
    {
        std::string text = event + " g" + std::to_string(api.GetFramesV2Snapshot().mGeneration);
        if (withCompleted) {
            text += " c" + std::to_string(api.GetCompletedResultsGeneration());
        }
        // Taken after the Api calls, so this lock is never held while the node's Api takes locks
        // of its own.
        std::lock_guard lock(mMutex);
        mEvents.push_back(text);
    }
    // Returns a copy, so that a test can compare positions in it while callbacks go on adding
    // events.
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mMutex);
        return mEvents;
    }
    // Counts exact matches. It works on the copy from Events and takes no lock itself, as
    // std::mutex cannot be locked twice by one thread.
    std::size_t Count(const std::string& text)
    {
        const auto events = Events();
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), text));
    }

private:
    std::mutex mMutex;  // guards mEvents
    std::vector<std::string> mEvents;
};

using Varnel::Testing::PipeReader;

// Public: the cases of a table act on it through a reference.
class HlaNodeTest : public ::testing::Test {
public:
    HlaNodeTest()
    {
        // Called for its effect: the Python manager has to be started before a node loads an
        // analyzer.
        Python::Testing::StartedManager();
        // The temporary stream is closed at the end of this statement, so the whole module is on
        // disk before the first Load.
        std::ofstream(mRoot.Path() / "ext.py") << kExtension;
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        // Built from the injector itself, so the allocator and executor providers are added ahead
        // of it.
        mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
        mInjector.Add(std::make_shared<Python::PythonManager>());
        auto factory = std::make_shared<KernelFactory>();
        factory->AddKernel<HlaNode>();
        // The creator reads mUpstream when a node is added, not now. That lets StartNodes give
        // each new upstream node an Api of its own through this one registration.
        factory->AddRegistration(*FakeUpstreamKernel::TypeName(),
                                 {[this] { return std::make_unique<FakeUpstreamKernel>(mUpstream); },
                                  [] { return std::vector<std::unique_ptr<Converter>>(); }});
        // Collected after both kernels are registered, so that mRegistry knows the HLA node's
        // action types when Send parses their JSON.
        auto converters = factory->GetConverters();
        mRegistry.AddConverters(converters);
        mInjector.Add(factory);
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        // Receives what leaves the graph through its output pipes. Data of other types is dropped;
        // render answers are stored with their output index, by which the render test tells the
        // pipes apart.
        mGraph->SetGraphOutputCallback([this](const std::string&, uint64_t index, std::shared_ptr<const Data> data) {
            if (auto answer = std::dynamic_pointer_cast<const AnalyzerRenderResultData>(data)) {
                std::lock_guard lock(mMutex);
                mAnswers.emplace_back(index, answer);
            }
        });
        StartNodes();
    }

    // A new upstream and a new HLA node in the graph, with the Api callbacks
    // recorded from the start.
    void StartNodes()
    {
        // The old registrations end first, because their callbacks hold a raw pointer to the Api
        // that mApi keeps alive until it is replaced below.
        mHandles.clear();
        // Must be set before AddNode, whose kernel creator passes the current mUpstream on.
        mUpstream = std::make_shared<FakeUpstreamApi>();
        // A new log for each node pair. The old callbacks share ownership of the old log, so an
        // event that still arrives from an earlier node cannot show up in the new case.
        mEvents = std::make_shared<EventLog>();
        // Earlier nodes stay in the graph, so the running number keeps the names distinct:
        // upstream0 and hla0 from the constructor, upstream1 and hla1 from the next call.
        mUpstreamNode = mGraph->AddNode("upstream" + std::to_string(mNodes), *FakeUpstreamKernel::TypeName());
        mNode = mGraph->AddNode("hla" + std::to_string(mNodes), "Varnel::Graph::HlaNode");
        ++mNodes;
        mApi = mGraph->GetApi<AnalyzerApi>(mNode);
        // The callbacks get a plain pointer, since a shared one stored in the Api's own callback
        // list would keep the Api alive through itself.
        AnalyzerApi* api = mApi.get();
        auto events = mEvents;
        mHandles.push_back(api->RegisterResultsChangedCallback([events, api] { events->Add("replaced", *api, false); }));
        mHandles.push_back(
            api->RegisterAnalysisFailedCallback([events, api](std::string) { events->Add("failed", *api, true); }));
        mHandles.push_back(api->RegisterAnalysisCompleteCallback([events, api] { events->Add("complete", *api, true); }));
        // Keeps the latest interval alone. It is not reset between node pairs, so a test has to
        // cause a report before it checks the value.
        mHandles.push_back(api->RegisterProgressCallback([this](GraphInterval interval) {
            std::lock_guard lock(mMutex);
            mLastProgress = interval;
        }));
    }

    // The graph is taken down here by hand: its output callback uses mMutex and mAnswers, which
    // are declared after mGraph and would otherwise be destroyed before it.
    ~HlaNodeTest() override
    {
        mHandles.clear();
        mGraph.reset();
    }

    // Sends an action given as JSON through the converters.
    void Send(const std::string& json)
    {
        // The cast to a reference throws std::bad_cast when the JSON names a type that is not a
        // kernel request, so a mistyped action ends the test instead of being ignored.
        auto object = Testing::ReadMessage(mRegistry, json);
        // Synchronous, and the cases depend on it: they read the error of a failed load, or the
        // new generation number, right after the action without waiting.
        mGraph->SendRequestSync(mNode, dynamic_cast<const KernelRequest&>(*object));
    }

    // The entry point is the module and class, such as "ext.Echo", looked up under the temporary
    // directory.
    void Load(const std::string& entryPoint)
    {
        Send(R"({"type":"Varnel::Graph::HlaNodeActions::LoadAnalyzer","rootPath":")" + mRoot.Path().string() +
             R"(","entryPoint":")" + entryPoint + R"("})");
    }

    void SetPrefix(const std::string& prefix)
    {
        Send(R"({"type":"Varnel::Graph::HlaNodeActions::SetSettings","settings":{"prefix":")" + prefix + R"("}})");
    }

    // Keeps the connection's id, which DisconnectApi needs to take the upstream away again.
    void Connect() { mConnection = mGraph->ConnectApi(mUpstreamNode, mNode, 0); }

    // Gives null when the node has no state of this type; WaitForState allows for that, while
    // direct callers use it once the node is known to publish one.
    std::shared_ptr<const HlaNodeState> State()
    {
        return std::dynamic_pointer_cast<const HlaNodeState>(mGraph->GetNodeState(mNode).state);
    }

    // Waits until the state satisfies `predicate`; false at the deadline.
    bool WaitForState(const std::function<bool(const HlaNodeState&)>& predicate)
    {
        // Fetches a new state on each try, so the predicate sees one consistent state object and
        // not fields from different moments.
        return WaitUntil([&] {
            const auto state = State();
            return state != nullptr && predicate(*state);
        });
    }

    // The types of the frames in the current snapshot's collection.
    std::vector<std::string> OutputTypes()
    {
        // A null collection and an empty one both give an empty list here, so tests that care
        // about the difference check mFrames as well.
        std::vector<std::string> types;
        const auto frames = mApi->GetFramesV2Snapshot().mFrames;
        if (frames) {
            const AnalyzerFrameCollectionReader reader(frames);
            // The last index is one past the newest frame, and the first need not be 0 once older
            // frames were released.
            for (uint64_t i = reader.GetFirstIndex(); i < reader.GetLastIndex(); ++i) {
                types.push_back(reader[i].mType);
            }
        }
        return types;
    }

    using AnalyzerFrameCollectionReader = FrameCollection<FrameV2Data>::Reader;

    Testing::TempDir mRoot;
    DependencyInjector mInjector;
    JsonConverterRegistry mRegistry;
    std::shared_ptr<FakeUpstreamApi> mUpstream;
    std::unique_ptr<Graph> mGraph;
    uint64_t mUpstreamNode = 0;
    uint64_t mNode = 0;
    // Belongs to the latest Connect; StartNodes leaves it, so a case connects before it
    // disconnects.
    uint64_t mConnection = 0;
    // Shared ownership lets the Api outlive its node, which the last fixture test relies on.
    std::shared_ptr<AnalyzerApi> mApi;
    std::shared_ptr<EventLog> mEvents;
    std::vector<RegistrationHandle> mHandles;
    // Number of node pairs made so far, used as the suffix of the node names.
    int mNodes = 0;
    std::mutex mMutex;  // guards the two below
    std::optional<GraphInterval> mLastProgress;
    std::vector<std::pair<uint64_t, std::shared_ptr<const AnalyzerRenderResultData>>> mAnswers;
};

TEST(HlaNodePipeTest, IdentifiersHaveTheirFormAndAreNotShared)
{
    const std::string first = DrawHlaPipeIdentifier();
    // Drawn while the first identifier is still held; that is when the two must differ. Both are
    // released below so that they do not stay taken for the rest of the process.
    const std::string second = DrawHlaPipeIdentifier();
    EXPECT_TRUE(std::regex_match(first, std::regex("VarnelHla-[0-9]{1,5}"))) << first;
    EXPECT_NE(first, second);
    ReleaseHlaPipeIdentifier(first);
    ReleaseHlaPipeIdentifier(second);
}

TEST_F(HlaNodeTest, FreshNodeHasNoGenerationAndAPipeName)
{
    // The number -1 with a null collection means that no generation was ever begun, unlike a begun
    // generation without frames, which has an empty collection.
    EXPECT_EQ(mApi->GetFramesV2Snapshot().mGeneration, -1);
    EXPECT_EQ(mApi->GetFramesV2Snapshot().mFrames, nullptr);
    EXPECT_EQ(mApi->GetCompletedResultsGeneration(), -1);
    EXPECT_TRUE(std::regex_match(State()->mNamedPipeIdentifier, std::regex("VarnelHla-[0-9]{1,5}")));
    // An empty std::function is refused at registration, so it cannot fail later when the node
    // invokes its callbacks.
    EXPECT_THROW((void)mApi->RegisterResultsChangedCallback({}), std::runtime_error);
    EXPECT_THROW((void)mApi->RegisterFramesV2CompleteCallback({}), std::runtime_error);
}

// Builds the text EventLog::Add writes, here without the completed generation.
std::string Replaced(int64_t generation)
{
    return "replaced g" + std::to_string(generation);
}

// Asks for equal numbers: Complete(1) is "complete g1 c1". A callback that ran before the
// completed generation was stored would log "complete g1 c0" and not match.
std::string Complete(int64_t generation)
{
    return "complete g" + std::to_string(generation) + " c" + std::to_string(generation);
}

// As with Complete, a match shows that the failed generation already counted as completed when the
// failure was reported.
std::string Failed(int64_t generation)
{
    return "failed g" + std::to_string(generation) + " c" + std::to_string(generation);
}

// The expected output of Echo: Types("p-", 2) gives "p-f0" and "p-f1".
std::vector<std::string> Types(const std::string& prefix, int count)
{
    std::vector<std::string> types;
    for (int i = 0; i < count; ++i) {
        types.push_back(prefix + "f" + std::to_string(i));
    }
    return types;
}

// Position of the first `event` in `events`; the size when absent.
std::size_t IndexOf(const std::vector<std::string>& events, const std::string& event)
{
    // Because an absent event sorts behind all others, "replaced before complete" fails when the
    // replacement was never logged. An absent completion would pass, so the cases wait for that
    // one first.
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

// Also true after a failure, and possibly still true from an earlier phase; waits that follow a
// second action therefore ask for more than this.
bool Done(const HlaNodeState& state)
{
    return state.mAnalysisDone;
}

// Each case drives a fresh node through actions and upstream changes and
// checks the state, the snapshots and the Api callbacks.
TEST_F(HlaNodeTest, ActionSequences)
{
    struct Case {
        const char* name;
        // A failed ASSERT returns from this function alone, so the remaining cases still run.
        std::function<void(HlaNodeTest&)> run;
    };
    // Generations are compared with the one read earlier in the same case, not with fixed numbers.
    // Upstream generations started as incomplete keep the node analyzing after the last frame, so
    // in those cases a finished analysis can come from a failure alone. Where a new instance is
    // expected, the wait is on its completion event: the state may still show the old instance as
    // done with three frames.
    const std::vector<Case> cases = {
        {"settings never sent: complete with no frames, then decoded into the same collection",
         [](HlaNodeTest& t) {
             t.mUpstream->StartGeneration(0, 3, true);
             t.Load("ext.Echo");
             t.Connect();
             ASSERT_TRUE(t.WaitForState(Done));
             // Without settings no frame is decoded, and that is not an error: the generation
             // completes empty, so listeners do not wait for it forever.
             EXPECT_EQ(t.State()->mFramesAnalyzed, 0);
             EXPECT_EQ(t.State()->mError, std::nullopt);
             const auto snapshot = t.mApi->GetFramesV2Snapshot();
             ASSERT_NE(snapshot.mFrames, nullptr);
             EXPECT_TRUE(t.OutputTypes().empty());
             EXPECT_EQ(t.mApi->GetCompletedResultsGeneration(), snapshot.mGeneration);
             ASSERT_TRUE(WaitUntil([&] { return t.mEvents->Count(Complete(snapshot.mGeneration)) > 0; }));
             // Taken after the first completion was seen, so that a larger count later proves a
             // second announcement for the same generation.
             const std::size_t completions = t.mEvents->Count(Complete(snapshot.mGeneration));

             t.SetPrefix("p-");
             // The frame count is needed here because the analysis was already done before the
             // settings arrived.
             ASSERT_TRUE(t.WaitForState([](const HlaNodeState& s) { return s.mAnalysisDone && s.mFramesAnalyzed == 3; }));
             EXPECT_EQ(t.mApi->GetFramesV2Snapshot().mGeneration, snapshot.mGeneration);
             // The first settings after a load fill the collection that listeners already hold; no
             // new generation is begun.
             EXPECT_EQ(t.mApi->GetFramesV2Snapshot().mFrames, snapshot.mFrames);
             EXPECT_EQ(t.OutputTypes(), Types("p-", 3));
             EXPECT_TRUE(WaitUntil([&] { return t.mEvents->Count(Complete(snapshot.mGeneration)) > completions; }));
         }},
        {"settings sent twice rebuild the instance",
         [](HlaNodeTest& t) {
             t.mUpstream->StartGeneration(0, 3, true);
             t.Load("ext.Echo");
             t.SetPrefix("a-");
             t.Connect();
             ASSERT_TRUE(t.WaitForState([](const HlaNodeState& s) { return s.mAnalysisDone && s.mFramesAnalyzed == 3; }));
             const int64_t generation = t.mApi->GetFramesV2Snapshot().mGeneration;
             t.SetPrefix("b-");
             // Settings for an instance that already has some begin a new generation before the
             // request returns, so the output of the two prefixes never mixes in one collection.
             EXPECT_EQ(t.mApi->GetFramesV2Snapshot().mGeneration, generation + 1);
             ASSERT_TRUE(WaitUntil([&] { return t.mEvents->Count(Complete(generation + 1)) > 0; }));
             EXPECT_EQ(t.OutputTypes(), Types("b-", 3));
             const auto events = t.mEvents->Events();
             EXPECT_EQ(t.mEvents->Count(Replaced(generation + 1)), 1u);
             EXPECT_LT(IndexOf(events, Replaced(generation + 1)), IndexOf(events, Complete(generation + 1)));
         }},
        {"LoadAnalyzer after the settings drops them",
         [](HlaNodeTest& t) {
             t.mUpstream->StartGeneration(0, 3, true);
             t.Load("ext.Echo");
             t.SetPrefix("p-");
             t.Connect();
             ASSERT_TRUE(t.WaitForState([](const HlaNodeState& s) { return s.mAnalysisDone && s.mFramesAnalyzed == 3; }));
             const int64_t generation = t.mApi->GetFramesV2Snapshot().mGeneration;
             t.Load("ext.Echo");
             ASSERT_TRUE(WaitUntil([&] { return t.mEvents->Count(Complete(generation + 1)) > 0; }));
             // Loading the same class again forgets prefix "p-", so the new generation ends like
             // one whose settings were never sent.
             EXPECT_EQ(t.State()->mFramesAnalyzed, 0);
             EXPECT_TRUE(t.OutputTypes().empty());
         }},
        {"a class that fails to load completes its generation once as failed",
         [](HlaNodeTest& t) {
             t.mUpstream->StartGeneration(0, 3, false);
             t.Load("ext.Missing");
             auto state = t.State();
             EXPECT_EQ(state->mError, HlaErrorType::ModuleLoadError);
             EXPECT_NE(state->mErrorMessage.value_or(""), "");
             // The error is known at once, but with no upstream there is no generation of frames
             // to finish yet.
             EXPECT_FALSE(state->mAnalysisDone) << "no upstream yet";
             t.Connect();
             ASSERT_TRUE(t.WaitForState(Done));
             const int64_t generation = t.mApi->GetFramesV2Snapshot().mGeneration;
             ASSERT_TRUE(WaitUntil([&] { return t.mEvents->Count(Complete(generation)) > 0; }));
             const auto events = t.mEvents->Events();
             EXPECT_EQ(t.mEvents->Count(Failed(generation)), 1u);
             // Failure is announced ahead of completion, so a listener that reacts to completion
             // already knows the result is a failed one.
             EXPECT_LT(IndexOf(events, Failed(generation)), IndexOf(events, Complete(generation)));
         }},
        {"decode raising fails the generation once with its traceback",
         [](HlaNodeTest& t) {
             t.mUpstream->StartGeneration(0, 3, false);
             t.Connect();
             t.Load("ext.Broken");
             // Broken declares no settings, but the action is still needed: until some are sent,
             // decode is not called and nothing would raise.
             t.Send(R"({"type":"Varnel::Graph::HlaNodeActions::SetSettings","settings":{}})");
             ASSERT_TRUE(t.WaitForState(Done));
             const auto state = t.State();
             EXPECT_EQ(state->mError, HlaErrorType::ModuleRuntimeError);
             EXPECT_NE(state->mErrorMessage.value_or("").find("bad frame"), std::string::npos);
             EXPECT_FALSE(state->mErrorTraceback.value_or(std::vector<std::string>{}).empty());
             const int64_t generation = t.mApi->GetFramesV2Snapshot().mGeneration;
             ASSERT_TRUE(WaitUntil([&] { return t.mEvents->Count(Complete(generation)) > 0; }));
             EXPECT_EQ(t.mEvents->Count(Failed(generation)), 1u);
         }},
        {"ClearApi while analyzing drops the instance; SetApi builds a new one",
         [](HlaNodeTest& t) {
             t.mUpstream->StartGeneration(0, 3, false);
             t.Load("ext.Echo");
             t.SetPrefix("p-");
             t.Connect();
             // Three frames are analyzed but the upstream is incomplete, so the instance is still
             // at work when it is disconnected.
             ASSERT_TRUE(t.WaitForState([](const HlaNodeState& s) { return s.mFramesAnalyzed == 3; }));
             const int64_t generation = t.mApi->GetFramesV2Snapshot().mGeneration;
             const std::size_t replaced = t.mEvents->Count(Replaced(generation));
             t.mGraph->DisconnectApi(t.mConnection);
             ASSERT_TRUE(t.WaitForState([](const HlaNodeState& s) { return !s.mIsAnalyzing; }));
             const auto state = t.State();
             // Disconnecting leaves an explicit None and an empty text, whereas a run without
             // errors leaves both unset.
             EXPECT_EQ(state->mError, HlaErrorType::None);
             EXPECT_EQ(state->mErrorMessage, "");
             EXPECT_FALSE(state->mAnalysisDone);
             EXPECT_EQ(state->mFramesAnalyzed, 0);
             // The number stays while the collection goes, so the next instance can take the
             // following number.
             EXPECT_EQ(t.mApi->GetFramesV2Snapshot().mGeneration, generation);
             EXPECT_EQ(t.mApi->GetFramesV2Snapshot().mFrames, nullptr);
             {
                 std::lock_guard lock(t.mMutex);
                 // An empty interval must have been reported on disconnecting, replacing the
                 // progress of the dropped instance.
                 EXPECT_EQ(t.mLastProgress, GraphInterval{});
             }
             t.Connect();
             // Neither the class nor the prefix is sent again: both outlive the connection and are
             // used for the new instance.
             ASSERT_TRUE(t.WaitForState([](const HlaNodeState& s) { return s.mFramesAnalyzed == 3; }));
             EXPECT_EQ(t.mApi->GetFramesV2Snapshot().mGeneration, generation + 1);
             EXPECT_EQ(t.OutputTypes(), Types("p-", 3));
             EXPECT_EQ(t.mEvents->Count(Replaced(generation)), replaced) << "no event for the dropped instance";
         }},
        {"a new upstream generation starts over",
         [](HlaNodeTest& t) {
             t.mUpstream->StartGeneration(0, 3, true);
             t.Load("ext.Echo");
             t.SetPrefix("p-");
             t.Connect();
             ASSERT_TRUE(t.WaitForState([](const HlaNodeState& s) { return s.mAnalysisDone && s.mFramesAnalyzed == 3; }));
             const int64_t generation = t.mApi->GetFramesV2Snapshot().mGeneration;
             t.mUpstream->StartGeneration(1, 2, true);
             ASSERT_TRUE(WaitUntil([&] { return t.mEvents->Count(Complete(generation + 1)) > 0; }));
             // Two frames, not three or five: f2 of the old generation is gone and nothing was
             // appended to the old output.
             EXPECT_EQ(t.OutputTypes(), Types("p-", 2));
             const auto events = t.mEvents->Events();
             EXPECT_LT(IndexOf(events, Replaced(generation + 1)), IndexOf(events, Complete(generation + 1)));
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The constructor has already made one pair, which this replaces; no case sees the nodes,
        // events or upstream of another.
        StartNodes();
        testCase.run(*this);
    }
}

// An exception out of the analyzer (here its output collection refusing a
// frame) fails the generation like an analyzer error; the work loop goes on.
TEST_F(HlaNodeTest, AnExceptionOutOfTheAnalyzerFailsItsGenerationAndTheLoopGoesOn)
{
    mUpstream->StartGeneration(0, 3, false);
    Connect();
    Load("ext.Echo");
    // The collection exists as soon as the class is loaded with an upstream connected, before any
    // settings. That is the moment to tamper with it, as decoding has not begun.
    const auto snapshot = mApi->GetFramesV2Snapshot();
    ASSERT_NE(snapshot.mFrames, nullptr);
    // Makes the collection refuse new frames from index 0 on, so the first frame Echo returns
    // throws in C++ code and not in Python.
    snapshot.mFrames->ReleaseAtAndAfter(0);
    SetPrefix("p-");
    // The upstream is incomplete, so this state can be reached by the failure alone.
    ASSERT_TRUE(WaitForState(Done));
    const auto state = State();
    // RuntimeError, in contrast to the ModuleRuntimeError of an exception raised by the Python
    // code.
    EXPECT_EQ(state->mError, HlaErrorType::RuntimeError);
    EXPECT_NE(state->mErrorMessage.value_or("").find("Cannot push beyond the newest index to keep"), std::string::npos)
        << state->mErrorMessage.value_or("");
    ASSERT_TRUE(WaitUntil([&] { return mEvents->Count(Complete(snapshot.mGeneration)) > 0; }));
    EXPECT_EQ(mEvents->Count(Failed(snapshot.mGeneration)), 1u);

    // Settings given again rebuild the instance, which the next passes feed.
    SetPrefix("q-");
    ASSERT_TRUE(WaitForState([](const HlaNodeState& s) { return s.mFramesAnalyzed == 3; }));
    EXPECT_EQ(State()->mError, std::nullopt);
    EXPECT_EQ(OutputTypes(), Types("q-", 3));
}

TEST_F(HlaNodeTest, ConsoleTextReachesAReaderThatConnectsLate)
{
    mUpstream->StartGeneration(0, 2, true);
    Connect();
    Load("ext.Echo");
    SetPrefix("x");
    ASSERT_TRUE(WaitForState([](const HlaNodeState& s) { return s.mAnalysisDone && s.mFramesAnalyzed == 2; }));
    // The text is 32 bytes: 10 for the line from the constructor and 11 for each decoded frame. It
    // shows input types, so the prefix "x" appears in the first line alone.
    const std::string expected = "created x\ndecoded f0\ndecoded f1\n";
    // Opened after the analysis is done, so all the text was written with no reader present and
    // must have been kept for it.
    PipeReader reader(GetNamedPipePath(State()->mNamedPipeIdentifier));
    ASSERT_TRUE(reader.Connected());
    EXPECT_EQ(reader.Read(expected.size()), expected);
}

TEST_F(HlaNodeTest, RenderRequestsAreAnsweredOnTheirPipeIndex)
{
    // Requests pushed at graph input 2 reach the node at index 3. Its results at index 3 leave as
    // output 7 and those at index 0 as output 0, so a node that answered on a fixed index 0 would
    // be noticed.
    mGraph->AddPipe(0, "requests", 2, mNode, "requests", 3);
    mGraph->AddPipe(mNode, "results", 0, 0, "results", 0);
    mGraph->AddPipe(mNode, "results", 3, 0, "results", 7);
    const auto request = [this](uint64_t id, uint32_t widthPx) {
        auto data = std::make_shared<AnalyzerRenderRequestData>();
        data->mId = id;
        data->mWidthPx = widthPx;
        data->mLeftEdgeTime = kStart;
        // With 100 pixels the view spans 10 ms, which covers the three frames between 0 and 5 ms.
        data->mSecondsPerPx = 1e-4;
        mGraph->PushInput("requests", 2, data);
    };
    // Returns a copy made under the lock, because the graph's callback may append at the same
    // time.
    const auto answers = [this] {
        std::lock_guard lock(mMutex);
        return mAnswers;
    };
    request(1, 100);
    ASSERT_TRUE(WaitUntil([&] { return answers().size() == 1; }));
    EXPECT_EQ(answers()[0].first, 7u);
    EXPECT_EQ(answers()[0].second->mId, 1u);
    // A request without an analyzer still gets its answer, with an empty drawing, so a requester
    // can match each id to a reply.
    EXPECT_EQ(answers()[0].second->mResult, AnalyzerRender::Render{}) << "no analyzer yet";

    mUpstream->StartGeneration(0, 3, true);
    Connect();
    Load("ext.Echo");
    SetPrefix("p-");
    ASSERT_TRUE(WaitForState([](const HlaNodeState& s) { return s.mAnalysisDone && s.mFramesAnalyzed == 3; }));
    request(2, 100);
    request(3, 0);
    // The answers are expected in the order of the requests, which lets the checks below go by
    // position.
    ASSERT_TRUE(WaitUntil([&] { return answers().size() == 3; }));
    const auto drawn = answers()[1].second;
    EXPECT_EQ(answers()[1].first, 7u);
    EXPECT_EQ(drawn->mId, 2u);
    // The existence of the entry is checked first, since at() throws for a missing key.
    ASSERT_EQ(drawn->mResult.mProtocolBubblesV2.count(0), 1u);
    const auto& bubbles = drawn->mResult.mProtocolBubblesV2.at(0);
    ASSERT_FALSE(bubbles.empty());
    const auto* first = std::get_if<AnalyzerRender::SingleBubbleV2>(&bubbles[0]);
    ASSERT_NE(first, nullptr);
    // The bubble shows the analyzer's output frame, not the upstream's "f0".
    EXPECT_EQ(first->mFrame.mType, "p-f0");
    EXPECT_EQ(answers()[2].second->mId, 3u);
    // A width of zero is answered too, with nothing drawn although frames exist.
    EXPECT_EQ(answers()[2].second->mResult, AnalyzerRender::Render{});
}

// The Api may outlive its node: afterwards it reports no frames and gives
// empty handles, keeping the last generations.
TEST_F(HlaNodeTest, ApiOutlivingItsNodeReportsNothing)
{
    mUpstream->StartGeneration(0, 2, true);
    Connect();
    Load("ext.Echo");
    SetPrefix("p-");
    ASSERT_TRUE(WaitForState([](const HlaNodeState& s) { return s.mAnalysisDone && s.mFramesAnalyzed == 2; }));
    // Read while the node is alive, to be compared once it is gone.
    const int64_t generation = mApi->GetFramesV2Snapshot().mGeneration;
    const int64_t completed = mApi->GetCompletedResultsGeneration();
    // The fixture's registrations end before the node does, so no logged callback is involved in
    // what follows.
    mHandles.clear();
    mGraph->RemoveNode(mNode);
    // The node is destroyed on a worker task after the graph let it go.
    ASSERT_TRUE(WaitUntil([&] { return !mApi->RegisterAnalysisCompleteCallback([] {}).Valid(); }));
    EXPECT_EQ(mApi->GetFramesV2Snapshot().mFrames, nullptr);
    EXPECT_EQ(mApi->GetFramesV2Snapshot().mGeneration, generation);
    EXPECT_EQ(mApi->GetCompletedResultsGeneration(), completed);
    EXPECT_FALSE(mApi->RegisterProgressCallback([](GraphInterval) {}).Valid());
    // An empty callback is still refused with an exception and does not get the empty handle that
    // a proper one gets.
    EXPECT_THROW((void)mApi->RegisterAnalysisCompleteCallback({}), std::runtime_error);
}

TEST(HlaNodeInitializeTest, NeedsAPythonManager)
{
    // Left empty on purpose, so Initialize has no Python manager to find.
    DependencyInjector injector;
    HlaNode node;
    try {
        (void)node.Initialize(injector, {});
        // Reached when nothing was thrown; it records the failure and leaves the test. The handler
        // below checks the text too, as the type alone would not tell which step failed.
        FAIL() << "no PythonManager";
    } catch (const VarnelException& error) {
        EXPECT_NE(std::string(error.what()).find("Unable to obtain desired interface"), std::string::npos);
    }
}

} // namespace
} // namespace Varnel::Graph
