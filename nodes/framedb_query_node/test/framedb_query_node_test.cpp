/*
 * Runs a frame query node inside a live graph and checks the JSON records that come out of it.
 * Searches go in as data through the graph input, while actions on the test database go straight
 * to the node as synchronous requests. The answers arrive through the graph's output callback, so
 * a test waits for a number of records and then checks them by position. Databases come either
 * from the node's own test actions or from a fake upstream Api, whose callbacks the test fires by
 * hand after it has changed the database.
 */
#include "framedb_query_node/framedb_query_node.h"

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "kernel_factory/kernel_factory.h"
#include "graph_data/frame_search_messages.h"
#include "graph_messages/node_actions.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/type_name.h"

#include "test_support/json_test_util.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::WaitUntil;

// A frame query node in a graph: graph input "src" feeds its "requests", its
// "responses" feed graph output "sink", whose records the test keeps as JSON.
class FrameDBQueryNodeTest : public ::testing::Test {
protected:
    FrameDBQueryNodeTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        // Built after the two providers are in the injector it is given, so they can be found
        // there.
        mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
        auto factory = MakeKernelFactory();
        // Taken before the factory is moved into the injector below, which leaves this pointer
        // empty.
        auto converters = factory->GetConverters();
        mRegistry.AddConverters(converters);
        mInjector.Add(std::shared_ptr<KernelFactory>(std::move(factory)));
        mGraph = std::make_unique<Graph>(mInjector, nullptr, 100);
        // Set before Start, so that no record can pass unseen. The cast only drops the const for
        // the writer: `copy` still points to the same object.
        mGraph->SetGraphOutputCallback([this](const std::string&, uint64_t, std::shared_ptr<const Data> data) {
            auto copy = std::const_pointer_cast<Data>(data);
            // The JSON is made before the lock is taken, so a reader of mOutput waits only for the
            // push.
            const std::string text = Testing::WriteMessage(mRegistry, *copy);
            std::lock_guard lock(mMutex);
            mOutput.push_back(text);
        });
        mNode = mGraph->AddNode("query", "Varnel::Graph::FrameDBQueryNode");
        // Node 0 stands for the graph itself, here as the sender of "src" and below as the
        // receiver of "sink".
        mGraph->AddPipe(0, "src", 0, mNode, "requests", 0);
        mGraph->AddPipe(mNode, "responses", 0, 0, "sink", 0);
        mGraph->Start();
    }

    // The output callback uses mMutex and mOutput, which are declared after mGraph and would be
    // destroyed before it. Ending the graph here keeps both alive for as long as it can call back.
    ~FrameDBQueryNodeTest() override { mGraph.reset(); }

    // Sends the message without waiting for the node to handle it. The assertion leaves only this
    // method, not the calling test.
    void Push(const std::string& json)
    {
        std::unique_ptr<ConvertableObject> object = Testing::ReadMessage(mRegistry, json);
        std::shared_ptr<const Data> data(dynamic_cast<Data*>(object.release()));
        ASSERT_TRUE(data);
        mGraph->PushInput("src", 0, std::move(data));
    }

    // Returns once the node has handled the request. An error in the handler reaches the caller as
    // an exception, which the EXPECT_THROW checks rely on, and a message that is no KernelRequest
    // throws std::bad_cast.
    void Request(const std::string& json)
    {
        std::unique_ptr<ConvertableObject> object = Testing::ReadMessage(mRegistry, json);
        mGraph->SendRequestSync(mNode, dynamic_cast<const KernelRequest&>(*object));
    }

    void Load() { Request(fmt::format(R"({{"type":"Varnel::Graph::FrameDBQueryNodeActions::LoadTestDatabase","databasePath":"{}"}})", (mDir.Path() / "db").string())); }

    // Writes a frame that lasts 1 ms: WriteFrame(1, 20, "xyz") spans 20 to 21 ms. The text is
    // pasted into the JSON as it is, so it must need no escaping.
    void WriteFrame(uint64_t index, int64_t ms, const std::string& text)
    {
        Request(fmt::format(R"({{"type":"Varnel::Graph::FrameDBQueryNodeActions::WriteToTestDatabase","frameIndex":{},)"
                            R"("frame":{{"type":"word","graphInterval":{{"begin":{{"unixTimeMilliseconds":{},"fractionalMilliseconds":0.0}},)"
                            R"("end":{{"unixTimeMilliseconds":{},"fractionalMilliseconds":0.0}}}},"data":{{"text":"{}"}}}}}})",
                            index, ms, ms + 1, text));
    }

    void Finish() { Request(R"({"type":"Varnel::Graph::FrameDBQueryNodeActions::FinishTestDatabase"})"); }

    // Opens a search over all fields of a frame. With no seek after it, the slot runs forward from
    // the first frame. Case does not count: "abc" is expected to find "ABCD".
    void Open(uint64_t slot, const std::string& needle)
    {
        Push(fmt::format(R"({{"type":"Varnel::Graph::FrameSearchQueryData","slot":{},"query":{{"type":"ColumnSubstring",)"
                         R"("field":{{"type":"QueryFieldAny","exclude":[]}},"value":{{"type":"UnicodeString","substring":"{}"}}}}}})",
                         slot, needle));
    }

    // `count` is an upper limit. A forward request that finds fewer frames stays open until it is
    // filled or the database is finished.
    void RequestFrames(uint64_t slot, uint64_t id, uint64_t count)
    {
        Push(fmt::format(R"({{"type":"Varnel::Graph::FrameSearchRequestFramesData","slot":{},"requestId":{},"requestedFrameCount":{}}})",
                         slot, id, count));
    }

    // Returns a copy made under the lock, so a test can index it while the callback goes on
    // appending.
    std::vector<std::string> Output()
    {
        std::lock_guard lock(mMutex);
        return mOutput;
    }

    // Waits until `count` records arrived; returns them all.
    std::vector<std::string> WaitForOutput(std::size_t count)
    {
        // Each poll holds the lock only for the copy, which leaves the callback free to append in
        // between. The result can hold more than `count` records.
        EXPECT_TRUE(WaitUntil([&] { return Output().size() >= count; })) << "got " << Output().size();
        return Output();
    }

    // Looks for parts of the text, since a result record holds more than these fields. The comma
    // that closes each pattern ends the number: slot 1 does not match a record with "slot":10.
    static bool IsResult(const std::string& json, uint64_t slot, uint64_t frameIndex)
    {
        return json.find(R"("type":"Varnel::Graph::FrameSearchResultData")") != std::string::npos &&
               json.find(fmt::format(R"("slot":{},)", slot)) != std::string::npos &&
               json.find(fmt::format(R"("frameIndex":{},)", frameIndex)) != std::string::npos;
    }

    // The whole record as text, for an exact comparison, so the order of the fields counts too.
    static std::string EndReached(uint64_t slot, uint64_t id)
    {
        return fmt::format(R"({{"type":"Varnel::Graph::FrameSearchEndReachedData","slot":{},"id":{}}})", slot, id);
    }

    // Declared first and so destroyed last, after the injector and whatever it still holds.
    Testing::TempDir mDir;
    DependencyInjector mInjector;
    JsonConverterRegistry mRegistry;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
    // Guards mOutput, which the graph's output callback fills while the test reads it.
    std::mutex mMutex;
    std::vector<std::string> mOutput;
};

// Frames 0 and 2 match and frame 1 does not. Slot 1 is left waiting while slot 2 runs to its end,
// which shows that one open request does not hold up another.
TEST_F(FrameDBQueryNodeTest, ForwardOnAGrowingDatabaseEndsOnlyOnceItIsFinished)
{
    Load();
    WriteFrame(0, 10, "abc");
    WriteFrame(1, 20, "xyz");
    WriteFrame(2, 30, "ABCD");
    Open(1, "abc");
    // Asks for 10 frames while only two match, so request 7 stays open for the rest of the test.
    RequestFrames(1, 7, 10);
    auto output = WaitForOutput(2);
    EXPECT_TRUE(IsResult(output[0], 1, 0)) << output[0];
    EXPECT_TRUE(IsResult(output[1], 1, 2)) << output[1];

    // Backward ends at once, finished or not.
    Open(2, "abc");
    // Going back from 25 ms passes over frame 2 at 30 ms, rejects "xyz" at 20 ms and finds "abc"
    // at 10 ms. That makes one result, followed by the end. The seek has to come before the
    // request it steers.
    Push(R"({"type":"Varnel::Graph::FrameSearchSeekData","slot":2,"direction":"Backward",)"
         R"("startInclusiveTime":{"unixTimeMilliseconds":25,"fractionalMilliseconds":0.0}})");
    RequestFrames(2, 8, 10);
    output = WaitForOutput(4);
    EXPECT_TRUE(IsResult(output[2], 2, 0)) << output[2];
    EXPECT_EQ(output[3], EndReached(2, 8));

    // The forward request is still served: a later frame arrives, and no end
    // came before it.
    WriteFrame(3, 40, "zabc");
    output = WaitForOutput(5);
    EXPECT_TRUE(IsResult(output[4], 1, 3)) << output[4];
    // No more frames can come now, so request 7 ends after three of its 10 frames.
    Finish();
    output = WaitForOutput(6);
    EXPECT_EQ(output[5], EndReached(1, 7));
    EXPECT_THROW(Finish(), std::runtime_error);
    EXPECT_THROW(WriteFrame(4, 50, "abc"), std::runtime_error);
}

// Refused messages put no record in the sink, so the test proves them harmless by what the valid
// requests after them return.
TEST_F(FrameDBQueryNodeTest, RefusedAndStrayMessagesLeaveTheWorkerServing)
{
    Load();
    WriteFrame(0, 10, "abc");
    WriteFrame(1, 20, "abcabc");
    Open(1, "abc");
    Open(1, "zzz");  // already open: ignored
    // Two starts: refused, the slot stays where it was.
    Push(R"({"type":"Varnel::Graph::FrameSearchSeekData","slot":1,"direction":"Forward",)"
         R"("startInclusiveTime":{"unixTimeMilliseconds":15,"fractionalMilliseconds":0.0},)"
         R"("startInclusivePrimaryKey":{"startTime":{"unixTimeMilliseconds":15,"fractionalMilliseconds":0.0},"index":0}})");
    // Backward from (0, 0): refused.
    Push(R"({"type":"Varnel::Graph::FrameSearchSeekData","slot":1,"direction":"Backward",)"
         R"("startExclusivePrimaryKey":{"startTime":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0},"index":0}})");
    // Not a request at all.
    Push(R"({"type":"Varnel::Graph::FrameSearchEndReachedData","slot":1,"id":1})");
    // A selector the slot does not take: no slot 3 is made.
    Push(R"({"type":"Varnel::Graph::FrameSearchQueryData","slot":3,"query":{"type":"ColumnSubstring",)"
         R"("field":{"type":"QueryFieldData","fieldName":"text"},"value":{"type":"UnicodeString","substring":"abc"}}})");
    // Nothing may answer this: a record for slot 3 would break the positions checked below or the
    // final count of three.
    RequestFrames(3, 9, 5);
    RequestFrames(1, 1, 5);
    // Both frames show that slot 1 is unchanged. With "zzz" as its query neither would match, and
    // after a seek to 15 ms frame 0 at 10 ms would be missing.
    auto output = WaitForOutput(2);
    EXPECT_TRUE(IsResult(output[0], 1, 0)) << output[0];
    EXPECT_TRUE(IsResult(output[1], 1, 1)) << output[1];

    // A closed slot answers nothing; slot 4, served after it in the same
    // pass, shows its turn has passed.
    Push(R"({"type":"Varnel::Graph::FrameSearchDestroyQueryData","slot":1})");
    RequestFrames(1, 2, 5);
    // "cab" occurs only across the middle of "abcabc", so frame 1 is the one match, and a request
    // for one frame is filled by it.
    Open(4, "cab");
    RequestFrames(4, 3, 1);
    output = WaitForOutput(3);
    EXPECT_TRUE(IsResult(output[2], 4, 1)) << output[2];
    EXPECT_EQ(Output().size(), 3u);
}

// Frames 0 and 1 both start at 10 ms, so only the index in the key tells them apart.
TEST_F(FrameDBQueryNodeTest, SingleFrameAndLengthRequests)
{
    Load();
    WriteFrame(0, 10, "abc");
    WriteFrame(1, 10, "xyz");
    WriteFrame(2, 30, "abc");
    // Such a request carries its own query and names no slot, so nothing has to be opened first.
    const auto single = [](uint64_t id, int64_t ms, uint64_t index) {
        return fmt::format(R"({{"type":"Varnel::Graph::FrameSearchSingleFrameRequest","id":{},)"
                           R"("framePk":{{"startTime":{{"unixTimeMilliseconds":{},"fractionalMilliseconds":0.0}},"index":{}}},)"
                           R"("query":{{"type":"ColumnSubstring","field":{{"type":"QueryFieldAny","exclude":[]}},)"
                           R"("value":{{"type":"UnicodeString","substring":"xy"}}}}}})",
                           id, ms, index);
    };
    Push(single(1, 10, 1));
    Push(single(2, 10, 0));
    // No frame has the key (10 ms, 5). The answer is expected to be "indexed":false, not silence.
    Push(single(3, 10, 5));
    Open(1, "abc");
    Push(R"({"type":"Varnel::Graph::FrameSearchRequestLengthData","slot":1,"requestId":4})");
    // Comes before the wait because the fifth record is the end of request 4, which a growing
    // database may hold back.
    Finish();
    auto output = WaitForOutput(5);
    EXPECT_EQ(output[0], R"({"type":"Varnel::Graph::FrameSearchSingleFrameResponse","id":1,"indexed":true,"matchesQuery":true})");
    EXPECT_EQ(output[1], R"({"type":"Varnel::Graph::FrameSearchSingleFrameResponse","id":2,"indexed":true,"matchesQuery":false})");
    EXPECT_EQ(output[2], R"({"type":"Varnel::Graph::FrameSearchSingleFrameResponse","id":3,"indexed":false,"matchesQuery":false})");
    // "abc" matches frames 0 and 2, hence a count of 2 and the key of frame 2 as the last result.
    EXPECT_EQ(output[3], R"({"type":"Varnel::Graph::FrameSearchLengthResultData","slot":1,"id":4,"updatedResultCount":2,)"
                         R"("lastResultPrimaryKey":{"startTime":{"unixTimeMilliseconds":30,"fractionalMilliseconds":0.0},"index":2}})");
    EXPECT_EQ(output[4], EndReached(1, 4));
}

// Offers a database the test writes to directly, as an analyzer's node does.
class FakeFrameDBApi : public FrameDBApi {
public:
    RegistrationHandle RegisterDatabaseChangedCallback(std::function<void()> callback) override
    {
        return mChanged.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterDatabaseCompletedCallback(std::function<void()> callback) override
    {
        return mCompleted.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterFramesWrittenCallback(std::function<void()> callback) override
    {
        return mWritten.RegisterCallback(std::move(callback));
    }
    int64_t GetCompletedDatabaseGeneration() override { return mCompletedGeneration.load(); }
    // Number and database are copied together under the lock, so a reader never gets the number of
    // one with the database of another.
    FrameDatabase GetDatabase() override
    {
        std::lock_guard lock(mMutex);
        return mDatabase;
    }

    // The lock is released before the callbacks run: one that calls GetDatabase would otherwise
    // wait for a mutex its own thread holds.
    void Offer(int64_t generation, std::shared_ptr<FrameDB::FrameDB> database)
    {
        {
            std::lock_guard lock(mMutex);
            mDatabase = {generation, std::move(database)};
        }
        mChanged.InvokeCallbacks();
    }
    // Has to be called after each direct write that the node should notice, since nothing here
    // watches the database.
    void FramesWritten() { mWritten.InvokeCallbacks(); }
    // The number is stored first, so a callback that asks for it already reads the new one.
    void Complete(int64_t generation)
    {
        mCompletedGeneration = generation;
        mCompleted.InvokeCallbacks();
    }

private:
    std::mutex mMutex;  // guards mDatabase
    FrameDatabase mDatabase;
    std::atomic<int64_t> mCompletedGeneration{0};
    CallbackProvider<std::function<void()>> mChanged;
    CallbackProvider<std::function<void()>> mCompleted;
    CallbackProvider<std::function<void()>> mWritten;
};

// Does no work of its own: it exists to hand the Api to the graph through its configuration.
class FakeDatabaseKernel : public Kernel {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::FakeDatabaseNode")
    explicit FakeDatabaseKernel(std::shared_ptr<FakeFrameDBApi> api) : Kernel(TypeName()), mApi(std::move(api)) {}
    KernelConfiguration Initialize(DependencyInjector, Configuration) override
    {
        KernelConfiguration configuration;
        configuration.api = mApi;
        return configuration;
    }

private:
    // Shared with the test, which goes on driving the same object after the graph has made the
    // kernel.
    std::shared_ptr<FakeFrameDBApi> mApi;
};

// Has the same shape as the frames of WriteFrame: type "word", 1 ms long, with one field "text".
FrameV2Data Word(int64_t ms, std::string text)
{
    FrameV2Data frame;
    frame.mType = "word";
    frame.mGraphInterval = {GraphTime(ms, 0.0), GraphTime(ms + 1, 0.0)};
    frame.mData.push_back({"text", std::move(text)});
    return frame;
}

// Follows one request through the three upstream events: a database is offered, frames are
// written, the generation completes.
TEST_F(FrameDBQueryNodeTest, SearchesTheUpstreamDatabaseAndEndsWhenItCompletes)
{
    auto api = std::make_shared<FakeFrameDBApi>();
    // The type must be registered before AddNode can make it by name. The creator captures `api`,
    // so the kernel offers the very object the test holds.
    mInjector.Get<KernelFactory>()->AddRegistration(
        *FakeDatabaseKernel::TypeName(),
        {[api] { return std::make_unique<FakeDatabaseKernel>(api); },
         [] { return std::vector<std::unique_ptr<Converter>>(); }});
    const uint64_t upstream = mGraph->AddNode("database", *FakeDatabaseKernel::TypeName());
    mGraph->ConnectApi(upstream, mNode, 0);
    // Sent before any database exists. The request has to be kept until one is offered.
    Open(1, "abc");
    RequestFrames(1, 5, 100);

    auto database = std::make_shared<FrameDB::FrameDB>(mDir.Path() / "upstream", false);
    // Written before the offer, so the changed callback alone must be enough for the node to find
    // frame 0.
    database->WriteFrameNow(0, Word(10, "abc"));
    api->Offer(1, database);
    auto output = WaitForOutput(1);
    EXPECT_TRUE(IsResult(output[0], 1, 0)) << output[0];

    database->WriteFrameNow(1, Word(20, "xabc"));
    api->FramesWritten();
    output = WaitForOutput(2);
    EXPECT_TRUE(IsResult(output[1], 1, 1)) << output[1];

    // Matches the generation given to Offer. Only two of the 100 frames were found, so the request
    // now ends.
    api->Complete(1);
    output = WaitForOutput(3);
    EXPECT_EQ(output[2], EndReached(1, 5));
}

TEST(FrameDBQueryNodeConvertersTest, TestDatabaseRequestsRoundTrip)
{
    FrameDBQueryNodeActions::FinishTestDatabase finish;
    Testing::ExpectConverterRoundTrip(finish, R"({"type":"Varnel::Graph::FrameDBQueryNodeActions::FinishTestDatabase"})");
    FrameDBQueryNodeActions::LoadTestDatabase load;
    load.mDatabasePath = "/tmp/d\xC3\xA9";
    Testing::ExpectConverterRoundTrip(
        load, R"({"type":"Varnel::Graph::FrameDBQueryNodeActions::LoadTestDatabase","databasePath":"/tmp/d\u00e9"})");
    const auto converters = FrameDBQueryNode::GetConverters();
    // Stops the test on a wrong size, because the checks below index up to 11. They also pin the
    // order of the list.
    ASSERT_EQ(converters.size(), 13u);
    EXPECT_EQ(converters[3]->GetTypeName(), "Varnel::Graph::FrameSearchQueryData");
    EXPECT_EQ(converters[11]->GetTypeName(), "Varnel::Graph::FrameSearchSingleFrameRequest");
}

} // namespace
} // namespace Varnel::Graph
