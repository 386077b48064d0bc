/*
 * Checks what the Kernel base class does by itself, through PlainKernel, which adds little more
 * than a type name. The fixture attaches the kernel to callbacks that record pipe output and count
 * delivered requests under mMutex, because delayed requests may arrive on another thread. Tests of
 * delayed requests wait for that count before they look at the list of pending ones.
 * CountedRequest tracks how many requests are alive, which shows whether they were destroyed as
 * well as delivered or cancelled.
 */
#include "kernel/kernel.h"

#include "graph_messages/node_actions.h"
#include "task_executor/task_executor_provider.h"

#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"

#include "varnel_base/assertions.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Varnel::Graph {
namespace {

// Writes the assertion text to stderr, where EXPECT_DEATH looks for it.
void PrintAssertion(const AssertionInfo& info)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
    std::fflush(stderr);
}

class CountedRequest : public KernelRequest {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::CountedRequest")
    explicit CountedRequest(std::atomic<int>& alive) : KernelRequest(TypeName()), mAlive(alive) { ++mAlive; }
    ~CountedRequest() override { --mAlive; }
    // Held by reference, so the counter must outlive the request, including one that is still
    // pending in a kernel.
    std::atomic<int>& mAlive;
};

class PlainKernel : public Kernel {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::PlainKernel")
    PlainKernel() : Kernel(TypeName()) {}
    using Kernel::SendRequestToSelf;
};

class KernelTest : public ::testing::Test {
protected:
    KernelTest()
    {
        // Added before the kernel is attached, so the injector it receives can already supply an
        // executor.
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mKernel.AttachToNode(
            [this](std::string_view port, std::optional<uint64_t> index, std::shared_ptr<const Data>) {
                std::lock_guard lock(mMutex);
                mOutputs.emplace_back(std::string(port), index);
            },
            [this](std::unique_ptr<KernelRequest>) {
                std::lock_guard lock(mMutex);
                // The count rises before the request parameter is destroyed, so a waiter on
                // another thread that sees the new count can't yet conclude that the request is
                // gone.
                ++mDelivered;
                mChanged.notify_all();
            },
            mInjector);
    }

    bool WaitForDelivered(int count)
    {
        std::unique_lock lock(mMutex);
        // The predicate is tested before the first wait, so deliveries made earlier are not
        // missed. After 30 seconds without enough of them the result is false.
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mDelivered >= count; });
    }

    DependencyInjector mInjector;
    std::mutex mMutex; // guards the members below
    std::condition_variable mChanged;
    int mDelivered = 0;
    std::vector<std::pair<std::string, std::optional<uint64_t>>> mOutputs;
    // Declared last so that it is destroyed first: its callbacks use the mutex, condition variable
    // and records above, which must still exist while the kernel shuts down.
    PlainKernel mKernel;
};

TEST_F(KernelTest, ImmediateSelfRequestGoesThroughCallbackWithoutTask)
{
    std::atomic<int> alive{0};
    // A negative delay counts as immediate, just like zero; neither may leave an entry in the
    // pending list.
    for (auto delay : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
        mKernel.SendRequestToSelf(std::make_unique<CountedRequest>(alive), MessageParams{delay, {}});
        EXPECT_EQ(mKernel.PendingSelfRequestCount(), 0u);
    }
    EXPECT_TRUE(WaitForDelivered(2));
    EXPECT_EQ(alive.load(), 0);
}

TEST_F(KernelTest, DelayedSelfRequestsAreListedUntilTheyRan)
{
    std::atomic<int> alive{0};
    for (int i = 0; i < 10; ++i) {
        // Delays run from 1 to 10 microseconds, so early requests may be delivered while later
        // ones are still being sent.
        mKernel.SendRequestToSelf(std::make_unique<CountedRequest>(alive),
                                  MessageParams{std::chrono::microseconds(1 + i), {}});
    }
    ASSERT_TRUE(WaitForDelivered(10));
    // The body removes its handle right after delivering.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The time limit ends the loop if the list never empties; the expectation after it then fails
    // instead of the test hanging.
    while (mKernel.PendingSelfRequestCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(mKernel.PendingSelfRequestCount(), 0u);
}

TEST(KernelLifetimeTest, DestroyingKernelCancelsPendingDelayedRequests)
{
    DependencyInjector injector;
    injector.Add(std::make_shared<DefaultTaskExecutorProvider>());
    std::atomic<int> alive{0};
    std::atomic<int> delivered{0};
    {
        // The inner scope destroys the kernel before the counters and the injector, so the checks
        // below see the state after its destructor.
        PlainKernel kernel;
        kernel.AttachToNode([](std::string_view, std::optional<uint64_t>, std::shared_ptr<const Data>) {},
                            [&](std::unique_ptr<KernelRequest>) { ++delivered; }, injector);
        for (int i = 0; i < 3; ++i) {
            // With a delay of one hour none of the three can fall due during the test, so a
            // delivery could only come from the shutdown.
            kernel.SendRequestToSelf(std::make_unique<CountedRequest>(alive),
                                     MessageParams{std::chrono::hours(1), {"LaterRequest"}});
        }
        EXPECT_EQ(kernel.PendingSelfRequestCount(), 3u);
    }
    EXPECT_EQ(delivered.load(), 0);
    // Zero shows that the cancelled requests were destroyed, not just left undelivered.
    EXPECT_EQ(alive.load(), 0);
}

TEST_F(KernelTest, DefaultsAnswerEngineRequestsAndDeclareNothing)
{
    EXPECT_EQ(mKernel.HandleRequest(SleepRequest(0)), nullptr);
    EXPECT_EQ(mKernel.HandleRequest(NodeActions::StartExecution()), nullptr);
    EXPECT_EQ(mKernel.HandleRequest(NodeActions::StopExecution()), nullptr);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(mKernel.HandleRequest(SleepRequest(50)), nullptr);
    // The sleep takes place inside HandleRequest, with its argument in milliseconds. Only the
    // lower bound is checked, since a sleep may last longer than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));
    const KernelConfiguration configuration = mKernel.Initialize(mInjector, {});
    EXPECT_TRUE(configuration.inputs.empty());
    EXPECT_TRUE(configuration.outputs.empty());
    EXPECT_EQ(configuration.api, nullptr);
    EXPECT_EQ(mKernel.GetState(), nullptr);
    EXPECT_FALSE(mKernel.IsPriorityRequest(SleepRequest(0)));
}

TEST_F(KernelTest, SendPipeDataPassesIndexOnlyWhenGiven)
{
    mKernel.SendPipeData("out", nullptr);
    mKernel.SendPipeDataToIndex("out", 0, nullptr);
    std::lock_guard lock(mMutex);
    ASSERT_EQ(mOutputs.size(), 2u);
    EXPECT_FALSE(mOutputs[0].second.has_value());
    // Index 0 must arrive as a present value, distinct from the absent index of the first send.
    EXPECT_EQ(mOutputs[1].second, std::optional<uint64_t>(0));
}

TEST_F(KernelTest, StateVersionCountsNotificationsFromAnyThread)
{
    EXPECT_EQ(mKernel.GetStateVersion(), 0u);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The threads share no lock here, so an update lost between them would leave the version
        // below 3.
        threads.emplace_back([this] { mKernel.NotifyStateChanged(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mKernel.GetStateVersion(), 3u);
}

TEST(KernelDeathTest, UnhandledInputEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Never attached to a node: the assertions below fire without callbacks or an injector.
    PlainKernel kernel;
    EXPECT_DEATH({ SetAssertionCallback(&PrintAssertion); kernel.HandleRequest(NodeActions::StartSerialization()); },
                 "Unhandled request data :Varnel::Graph::NodeActions::StartSerialization");
    EXPECT_DEATH({ SetAssertionCallback(&PrintAssertion); kernel.SetApi(nullptr, 0); }, "Unhandled SetApi in Varnel::Graph::PlainKernel");
    EXPECT_DEATH({ SetAssertionCallback(&PrintAssertion); kernel.ClearApi(0); }, "Unhandled ClearApi in Varnel::Graph::PlainKernel");
}

TEST(KernelExecutorTest, MissingProviderIsReported)
{
    PlainKernel kernel;
    DependencyInjector empty;
    // Caught by hand because the message is checked too; FAIL leaves the test if nothing was
    // thrown.
    try {
        (void)kernel.GetTaskExecutor(empty);
        FAIL();
    } catch (const VarnelException& error) {
        EXPECT_EQ(error.message(), "Unable to obtain desired interface");
    }
    EXPECT_EQ(Kernel::GetConverters().size(), 1u);
}

} // namespace
} // namespace Varnel::Graph
