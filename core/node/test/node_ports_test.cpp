/*
 * Checks how a node's ports behave from outside: which indices they accept, what connecting and
 * disconnecting does, and how records and the end of a stream travel through pipes. The tests wrap
 * a RecordingKernel in a Node and compare the strings it leaves in a shared Recording. Pipe data
 * is handled asynchronously, so those tests wait on the Recording before comparing, while the
 * connect, disconnect and Api hooks are read straight after the call that triggers them.
 */
#include "node/node.h"

#include "node_testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace Varnel::Graph {
namespace {

using namespace Testing;

// When nodes are wired together, give each its own Recording: the event strings carry port and
// index but not the node they came from.
class NodePortsTest : public ::testing::Test {
protected:
    std::unique_ptr<Node> MakeNode(std::shared_ptr<Recording> recording, RecordingOptions options = {})
    {
        return std::make_unique<Node>(mEnvironment.mInjector,
                                      std::make_unique<RecordingKernel>(std::move(recording), options), "node");
    }

    // Turns a thrown message into a value, so one comparison covers both whether the action threw
    // and with what text. Only std::runtime_error and its subclasses are caught; another exception
    // type leaves the helper and fails the test.
    static std::string ErrorOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "no error";
    }

    EngineEnvironment mEnvironment;
    // The kernel holds a share of this too, because its destructor still writes to it.
    std::shared_ptr<Recording> mRecording = std::make_shared<Recording>();
};

TEST_F(NodePortsTest, PortBoundsAreChecked)
{
    // A limit of 2 admits indices 0 and 1. Port "in2" keeps the default spec and takes even index
    // 1000000.
    auto node = MakeNode(mRecording, RecordingOptions{.inputMaxPipes = 2});
    EXPECT_TRUE(node->IsValidInputPort("in", 0));
    EXPECT_TRUE(node->IsValidInputPort("in", 1));
    EXPECT_FALSE(node->IsValidInputPort("in", 2));
    EXPECT_TRUE(node->IsValidInputPort("in2", 1000000));
    EXPECT_FALSE(node->IsValidInputPort("missing", 0));
    // Input and output names are looked up separately: "in" exists, but only as an input.
    EXPECT_FALSE(node->IsValidOutputPort("in", 0));
    Pipe pipe;
    EXPECT_EQ(ErrorOf([&] { node->ConnectInput(PipeReader(pipe), "in", 2); }), "Invalid port: in 2");
    EXPECT_EQ(ErrorOf([&] { (void)node->ConnectOutput("nope", 3); }), "Invalid port: nope 3");
}

TEST_F(NodePortsTest, OutputPairConnectsOnce)
{
    auto node = MakeNode(mRecording);
    PipeReader first = node->ConnectOutput("out", 0);
    // The rejected second attempt must not reach the kernel's hook, hence the count of exactly one
    // for "connect out[0]" below. Index 1 of the same port is a separate pair and still connects.
    EXPECT_EQ(ErrorOf([&] { (void)node->ConnectOutput("out", 0); }), "Port already connected");
    PipeReader second = node->ConnectOutput("out", 1);
    const auto events = mRecording->Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "connect out[0]"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "connect out[1]"), 1);
}

TEST_F(NodePortsTest, InputThatAlreadyEndedDeliversDataThenDone)
{
    // Everything is in the pipe before the node gets the reader, so connecting has to pick up the
    // backlog by itself: no later push will trigger it.
    auto node = MakeNode(mRecording);
    Pipe pipe;
    PipeReader reader(pipe);
    pipe.Push(std::make_shared<TestRecord>(1));
    pipe.Push(std::make_shared<TestRecord>(2));
    pipe.SetDone();
    node->ConnectInput(std::move(reader), "in", 4);
    ASSERT_TRUE(mRecording->WaitFor([&] { return mRecording->mEvents.size() >= 3; }));
    EXPECT_EQ(mRecording->Events(), (std::vector<std::string>{"in[4] 1", "in[4] 2", "in[4] Done"}));
}

// Records and the end of the stream pass from one kernel to the next.
TEST_F(NodePortsTest, DataAndEndOfStreamPassAlongAChain)
{
    auto upstreamRecording = std::make_shared<Recording>();
    auto upstream = MakeNode(upstreamRecording, RecordingOptions{.forward = true});
    auto downstream = MakeNode(mRecording);
    // The whole chain is wired before the first push, so forwarding has a pipe to go to from
    // record 0 on.
    downstream->ConnectInput(upstream->ConnectOutput("out", 0), "in", 0);
    Pipe source;
    upstream->ConnectInput(PipeReader(source), "in", 0);
    for (int i = 0; i < 5; ++i) {
        source.Push(std::make_shared<TestRecord>(i));
    }
    source.SetDone();
    // Five records and the closing Done make six events.
    ASSERT_TRUE(mRecording->WaitFor([&] { return mRecording->mEvents.size() >= 6; }));
    EXPECT_EQ(mRecording->Events(),
              (std::vector<std::string>{"in[0] 0", "in[0] 1", "in[0] 2", "in[0] 3", "in[0] 4", "in[0] Done"}));
}

// One PipeDone sent to the port as a whole must close each connected pipe, so both receivers see
// record 8 and then Done.
TEST_F(NodePortsTest, PipeDoneOnPortFinishesEveryPipe)
{
    auto upstream = MakeNode(std::make_shared<Recording>(), RecordingOptions{.forward = true});
    auto recordingA = std::make_shared<Recording>();
    auto recordingB = std::make_shared<Recording>();
    auto a = MakeNode(recordingA);
    auto b = MakeNode(recordingB);
    a->ConnectInput(upstream->ConnectOutput("out", 0), "in", 0);
    b->ConnectInput(upstream->ConnectOutput("out", 1), "in", 0);
    Pipe source;
    upstream->ConnectInput(PipeReader(source), "in", 0);
    source.Push(std::make_shared<TestRecord>(8));
    source.SetDone();
    // The two receivers progress independently, so each is waited for before its events are
    // compared.
    for (auto* recording : {recordingA.get(), recordingB.get()}) {
        ASSERT_TRUE(recording->WaitFor([&] { return recording->mEvents.size() >= 2; }));
        EXPECT_EQ(recording->Events(), (std::vector<std::string>{"in[0] 8", "in[0] Done"}));
    }
}

// After DisconnectOutput a send to the exact index still enters the dock's
// pipe; a send to the whole port no longer does.
TEST_F(NodePortsTest, DisconnectedOutputKeepsIndexedSends)
{
    auto node = MakeNode(mRecording);
    RecordingKernel* kernel = nullptr;
    {
        auto owned = std::make_unique<RecordingKernel>(mRecording, RecordingOptions{});
        // Taken before the move: the node owns the kernel from then on, and the raw pointer is
        // good only while that node lives.
        kernel = owned.get();
        node = std::make_unique<Node>(mEnvironment.mInjector, std::move(owned), "node");
    }
    PipeReader reader = node->ConnectOutput("out", 0);
    node->DisconnectOutput("out", 0);
    node->DisconnectOutput("out", 7); // never connected: the hook still runs
    EXPECT_EQ(node->ConnectedOutputCount(), 0u);
    // The synchronous request returns after all three sends, so the pipe can be checked without
    // waiting. Of the values 1, 2 and 3, only 2 is there to pop.
    node->SendRequestSync(RunRequest([&] {
        kernel->SendPipeData("out", std::make_shared<TestRecord>(1));
        kernel->SendPipeDataToIndex("out", 0, std::make_shared<TestRecord>(2));
        kernel->SendPipeDataToIndex("out", 5, std::make_shared<TestRecord>(3)); // no such pipe: dropped
    }));
    auto record = std::dynamic_pointer_cast<const TestRecord>(reader.TryPop());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->mValue, 2);
    EXPECT_FALSE(reader.HasData());
    const auto events = mRecording->Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect out[7]"), 1);
}

TEST_F(NodePortsTest, ApiIsForwardedToKernel)
{
    auto node = MakeNode(mRecording);
    // Null is refused before the kernel is called, so the event list below starts with index 3 and
    // holds no "setapi 0 null".
    EXPECT_EQ(ErrorOf([&] { node->SetApi(nullptr, 0); }), "Cannot set Api to nullptr.  Use ClearApi instead.");
    node->SetApi(std::make_shared<TestApi>(), 3);
    node->ClearApi(3);
    EXPECT_EQ(mRecording->Events(), (std::vector<std::string>{"setapi 3 set", "clearapi 3"}));
    EXPECT_EQ(node->GetApi(), nullptr);
    auto offering = MakeNode(std::make_shared<Recording>(), RecordingOptions{.offerApi = true});
    EXPECT_NE(std::dynamic_pointer_cast<TestApi>(offering->GetApi()), nullptr);
}

// A kernel sending from a thread of its own while outputs are connected and
// disconnected: the list of outputs is read safely (run under TSan).
TEST_F(NodePortsTest, SendsFromWorkerThreadRaceSafelyWithConnections)
{
    RecordingKernel* kernel = nullptr;
    auto owned = std::make_unique<RecordingKernel>(mRecording, RecordingOptions{});
    kernel = owned.get();
    auto node = std::make_unique<Node>(mEnvironment.mInjector, std::move(owned), "node");
    std::atomic<bool> stop{false};
    // Calls the kernel directly instead of through the mailbox, so its sends overlap with the
    // connects and disconnects on the test thread.
    std::thread sender([&] {
        while (!stop.load()) {
            kernel->SendPipeData("out", std::make_shared<TestRecord>(1));
        }
    });
    std::vector<PipeReader> readers;
    for (uint64_t i = 0; i < 50; ++i) {
        readers.push_back(node->ConnectOutput("out", i));
        // Even indices 0 to 48 are disconnected again, 25 of the 50, which leaves the 25 odd ones
        // for the final count.
        if (i % 2 == 0) {
            node->DisconnectOutput("out", i);
        }
    }
    // The flag has to be set before the join, or the sender's loop would not end. The join has to
    // come before the node is destroyed, because the thread uses its kernel.
    stop = true;
    sender.join();
    EXPECT_EQ(node->ConnectedOutputCount(), 25u);
}

} // namespace
} // namespace Varnel::Graph
