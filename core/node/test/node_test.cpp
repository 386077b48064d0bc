#include "node/node.h"

#include "node_testing/engine_test_support.h"

#include "graph_messages/node_actions.h"
#include "varnel_base/type_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

namespace Varnel::Graph {
namespace {

using namespace Testing;

class NodeTest : public ::testing::Test {
protected:
    std::unique_ptr<Node> MakeNode(RecordingOptions options = {})
    {
        auto kernel = std::make_unique<RecordingKernel>(mRecording, options);
        mKernel = kernel.get();
        return std::make_unique<Node>(mEnvironment.mInjector, std::move(kernel), "recorder");
    }

    // Blocks the node's mailbox until the returned promise is fulfilled.
    std::promise<void> BlockMailbox(Node& node)
    {
        std::promise<void> release;
        auto released = release.get_future().share();
        std::promise<void> entered;
        auto enteredFuture = entered.get_future();
        node.SendMessageAsync(Node::Event(Node::Functor([released, &entered] {
            entered.set_value();
            released.wait();
        })));
        enteredFuture.wait();
        return release;
    }

    EngineEnvironment mEnvironment;
    std::shared_ptr<Recording> mRecording = std::make_shared<Recording>();
    RecordingKernel* mKernel = nullptr;
};

TEST_F(NodeTest, SyncRequestReturnsKernelReplyToWaitingCaller)
{
    auto node = MakeNode();
    auto reply = node->SendRequestSync<TagReply>(TagRequest(42));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->mTag, 42);

    auto future = node->SendRequestAsync(std::make_unique<TagRequest>(7));
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(std::dynamic_pointer_cast<const TagReply>(future.get())->mTag, 7);
}

// A throwing handler reaches the caller, and the node goes on with the next mail.
TEST_F(NodeTest, KernelErrorReachesCallerAndNextMailIsHandled)
{
    auto node = MakeNode();
    EXPECT_THROW(node->SendRequestSync(RunRequest([] { throw std::logic_error("bad request"); })), std::logic_error);
    auto future = node->SendRequestAsync(std::make_unique<RunRequest>([] { throw std::logic_error("again"); }));
    EXPECT_THROW(future.get(), std::logic_error);
    EXPECT_EQ(node->SendRequestSync<TagReply>(TagRequest(3))->mTag, 3);
}

// Priority requests overtake ordinary mail but keep their own order, and
// never overtake each other; ordinary mail keeps its order too.
TEST_F(NodeTest, PriorityRequestsGoBehindLeadingRunOfPriorityMail)
{
    auto node = MakeNode(RecordingOptions{.priorityDiscard = true});
    std::promise<void> release = BlockMailbox(*node);

    std::vector<std::unique_ptr<KernelRequest>> sent;
    sent.push_back(std::make_unique<TagRequest>(1));                    // N1
    sent.push_back(std::make_unique<StoreActions::SetDiscardData>());   // P1
    sent.push_back(std::make_unique<TagRequest>(2));                    // N2
    sent.push_back(std::make_unique<StoreActions::SetDiscardData>());   // P2
    sent.push_back(std::make_unique<StoreActions::SetDiscardData>());   // P3
    std::vector<const KernelRequest*> addresses;
    std::vector<std::future<std::shared_ptr<const ConvertableObject>>> futures;
    for (auto& request : sent) {
        addresses.push_back(request.get());
        futures.push_back(node->SendRequestAsync(std::move(request)));
    }
    // A function call mail is never priority: it stays behind N2.
    std::promise<void> functorRan;
    node->SendMessageAsync(Node::Event(Node::Functor([&] { functorRan.set_value(); })));
    release.set_value();
    functorRan.get_future().wait();

    std::vector<const KernelRequest*> handled;
    {
        std::lock_guard lock(mRecording->mMutex);
        handled = mRecording->mRequests;
    }
    const std::vector<const KernelRequest*> expected = {addresses[1], addresses[3], addresses[4], addresses[0],
                                                        addresses[2]};
    EXPECT_EQ(handled, expected);
    (void)futures;
}

TEST_F(NodeTest, PriorityRequestToQueueOfOnlyPriorityMailGoesToBack)
{
    auto node = MakeNode(RecordingOptions{.priorityDiscard = true});
    std::promise<void> release = BlockMailbox(*node);
    auto first = std::make_unique<StoreActions::SetDiscardData>();
    auto second = std::make_unique<StoreActions::SetDiscardData>();
    const std::vector<const KernelRequest*> expected = {first.get(), second.get()};
    auto f1 = node->SendRequestAsync(std::move(first));
    auto f2 = node->SendRequestAsync(std::move(second));
    release.set_value();
    f1.wait();
    f2.wait();
    std::lock_guard lock(mRecording->mMutex);
    EXPECT_EQ(mRecording->mRequests, expected);
}

// The delayed request must still be pending when the function is posted, even
// if the handler's thread is preempted between the two posts: a long delay.
TEST_F(NodeTest, SelfRequestsAreHandledOnTheMailboxLater)
{
    auto node = MakeNode();
    node->SendRequestSync(RunRequest([this] {
        mKernel->SendRequestToSelf(std::make_unique<TagRequest>(1));
        mKernel->SendRequestToSelf(std::make_unique<TagRequest>(2), MessageParams{std::chrono::milliseconds(300), {}});
        mKernel->SendFunctionToSelf([this] { mRecording->Add("function"); });
        mRecording->Add("handler done");
    }));
    ASSERT_TRUE(mRecording->WaitFor([this] { return mRecording->mEvents.size() >= 4; }));
    const auto events = mRecording->Events();
    EXPECT_EQ(events[0], "handler done");
    EXPECT_EQ(events[1], "tag 1");
    EXPECT_EQ(events[2], "function");
    EXPECT_EQ(events[3], "tag 2");
}

// The snapshot moves only with the kernel's version; a caller woken by the
// reply already sees the new state.
TEST_F(NodeTest, StateSnapshotFollowsKernelVersion)
{
    auto node = MakeNode();
    const NodeStateInfo initial = node->GetState();
    EXPECT_EQ(initial.version, 0u);
    EXPECT_EQ(initial.name, "recorder");

    node->SendRequestSync(TagRequest(9));
    NodeStateInfo after = node->GetState();
    EXPECT_EQ(after.version, 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<const TagReply>(after.state)->mTag, 9);

    // A request that does not bump the version leaves the old state object.
    node->SendRequestSync(RunRequest([] {}));
    EXPECT_EQ(node->GetState().state, after.state);
    EXPECT_EQ(node->GetStateVersion(), 1u);
}

// The backlog enters the version in steps of 5,242,880 bytes.
TEST_F(NodeTest, BacklogStepsRaiseTheVersion)
{
    auto node = MakeNode();
    auto add = [&](int64_t bytes) { node->SendRequestSync(RunRequest([&] { mKernel->mConfiguration.updateQueuedBytes(bytes); })); };
    struct Case {
        const char* name;
        int64_t delta;
        uint64_t expectedVersion;
    };
    const Case cases[] = {
        {"below the first step", 5242879, 0},
        {"reaches the first step", 1, 1},
        {"stays within the step", 5242879, 1},
        {"back to zero", -10485759, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        add(c.delta);
        EXPECT_EQ(node->GetStateVersion(), c.expectedVersion);
    }
}

TEST_F(NodeTest, PipeDataIsHandledOneAtATimeInOrder)
{
    auto node = MakeNode();
    Pipe pipe;
    node->ConnectInput(PipeReader(pipe), "in", 0);
    constexpr int kCount = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            pipe.Push(std::make_shared<TestRecord>(i, 10));
        }
        pipe.SetDone();
    });
    // Mail from another sender interleaves without breaking the order.
    for (int i = 0; i < 50; ++i) {
        node->SendRequestSync(TagRequest(-i));
    }
    producer.join();
    ASSERT_TRUE(mRecording->WaitFor([this] {
        return std::find(mRecording->mEvents.begin(), mRecording->mEvents.end(), "in[0] Done") !=
               mRecording->mEvents.end();
    }));
    std::vector<int64_t> expected(kCount);
    for (int i = 0; i < kCount; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
    }
    std::lock_guard lock(mRecording->mMutex);
    EXPECT_EQ(mRecording->mValues, expected);
    // The end of the stream comes after its last record.
    const auto done = std::find(mRecording->mEvents.begin(), mRecording->mEvents.end(), "in[0] Done");
    const auto last = std::find(mRecording->mEvents.begin(), mRecording->mEvents.end(),
                                "in[0] " + std::to_string(kCount - 1));
    EXPECT_LT(last, done);
    EXPECT_FALSE(mRecording->mOverlap.load());
}

TEST_F(NodeTest, DestroyingNodeReleasesWaitersOfQueuedMail)
{
    auto node = MakeNode();
    std::promise<void> release = BlockMailbox(*node);
    auto future = node->SendRequestAsync(std::make_unique<TagRequest>(1));
    std::thread destroyer([&] { node.reset(); });
    release.set_value();
    destroyer.join();
    try {
        future.get();
        // The request may have been handled before the destructor took over.
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
    std::lock_guard lock(mRecording->mMutex);
    EXPECT_EQ(mRecording->mDestroyedOn.size(), 1u);
}

// A kernel that blocks its worker does not block other nodes when the
// executor has more workers, and never deadlocks the sender.
TEST_F(NodeTest, BlockedKernelDoesNotStopSendersOrOtherNodes)
{
    auto blocked = MakeNode();
    auto other = std::make_unique<Node>(mEnvironment.mInjector,
                                        std::make_unique<RecordingKernel>(std::make_shared<Recording>(),
                                                                          RecordingOptions{}),
                                        "other");
    std::promise<void> release = BlockMailbox(*blocked);
    for (int i = 0; i < 100; ++i) {
        blocked->SendMessageAsync(Node::PipeDataMail{"in", 0, std::make_shared<TestRecord>(i)});
    }
    if (mEnvironment.mExecutors->GetGeneralExecutor()->ThreadCount() > 1) {
        EXPECT_EQ(other->SendRequestSync<TagReply>(TagRequest(5))->mTag, 5);
    }
    release.set_value();
    EXPECT_EQ(blocked->SendRequestSync<TagReply>(TagRequest(6))->mTag, 6);
    std::lock_guard lock(mRecording->mMutex);
    EXPECT_EQ(mRecording->mValues.size(), 100u);
}

// Mail a kernel posts to itself while it initializes (from its own or another
// thread) is handled once the node is built; it used to wait for the next mail.
TEST_F(NodeTest, MailPostedDuringInitializeIsHandled)
{
    class EagerKernel : public ConvenienceKernel {
    public:
        VARNEL_TYPE_NAME("Varnel::Graph::EagerKernel")
        EagerKernel() : ConvenienceKernel(TypeName()) {}
        KernelConfiguration Initialize(DependencyInjector, Configuration) override
        {
            SendFunctionToSelf([this] { mHandled.set_value(); });
            return {};
        }
        std::promise<void> mHandled;
    };
    auto kernel = std::make_unique<EagerKernel>();
    auto handled = kernel->mHandled.get_future();
    Node node(mEnvironment.mInjector, std::move(kernel), "eager");
    EXPECT_EQ(handled.wait_for(kDeadline), std::future_status::ready);
}

} // namespace
} // namespace Varnel::Graph
