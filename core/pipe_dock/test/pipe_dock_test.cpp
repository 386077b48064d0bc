/*
 * Tests port ordering, the forwarding and ending of a single CompoundPipe, and the notifications
 * of a whole dock. The compound pipe tests feed an upstream Pipe from the test thread and check
 * what comes out of the output reader. The dock tests need an executor, because listeners are
 * called from its task and the test has to wait for them.
 */
#include "pipe_dock/pipe_dock.h"

#include "task_executor/task_executor_provider.h"

#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Varnel::Graph {
namespace {

class Item : public Data {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::Item")
    explicit Item(int value) : Data(TypeName()), mValue(value) {}
    // A fixed size makes queued byte counts predictable: two items are 16 bytes.
    uint64_t SizeInBytes() const override { return 8; }
    int mValue;
};

// Pops until the pipe yields nothing. The pipe must hold only Item objects, as the cast result is
// used unchecked.
std::vector<int> Drain(PipeReader& reader)
{
    std::vector<int> values;
    while (auto item = reader.TryPop()) {
        values.push_back(std::dynamic_pointer_cast<const Item>(item)->mValue);
    }
    return values;
}

// Port is a std::map key, so each pair is compared both ways: the order must be strict as well as
// put the index first. For example, {"b", 0} comes before {"a", 1} although its name sorts later.
TEST(PortTest, OrdersByIndexThenName)
{
    struct Case {
        const char* name;
        Port smaller;
        Port larger;
    };
    const Case cases[] = {
        {"index before name", {"b", 0}, {"a", 1}},
        {"prefix first", {"a", 0}, {"ab", 0}},
        {"empty name first", {"", 3}, {"a", 3}},
        {"index dominates", {"z", 1}, {"a", 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.smaller < c.larger);
        EXPECT_FALSE(c.larger < c.smaller);
    }
}

// Items 1 and 2 are moved by the drain inside ConnectInput, item 3 by the push callback. Upstream
// never ends, so the output stays unfinished.
TEST(CompoundPipeTest, ConnectedReaderItemsMoveInOrderBeforeLaterOnes)
{
    CompoundPipe compound;
    PipeReader output = compound.GetReader();
    Pipe upstream;
    PipeReader reader(upstream);
    upstream.Push(std::make_shared<Item>(1));
    upstream.Push(std::make_shared<Item>(2));
    compound.ConnectInput(std::move(reader));
    upstream.Push(std::make_shared<Item>(3));
    EXPECT_EQ(Drain(output), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(compound.GetState().mIsFinished);
}

TEST(CompoundPipeTest, DoneReaderWithItemsFinishesAfterLastItemIsTaken)
{
    CompoundPipe compound;
    PipeReader output = compound.GetReader();
    Pipe upstream;
    PipeReader reader(upstream);
    upstream.Push(std::make_shared<Item>(1));
    upstream.Push(std::make_shared<Item>(2));
    upstream.SetDone();
    compound.ConnectInput(std::move(reader));
    PipeState state = compound.GetState();
    EXPECT_TRUE(state.mHasData);
    // The end has already been passed on, but an output that still holds items does not count as
    // finished; draining it below completes it.
    EXPECT_FALSE(state.mIsFinished);
    EXPECT_EQ(state.mQueuedBytes, 16u);
    EXPECT_EQ(Drain(output), (std::vector<int>{1, 2}));
    EXPECT_TRUE(compound.GetState().mIsFinished);
}

// With nothing to move, the end is found by the check after the drain in ConnectInput, and no pop
// on the output is needed.
TEST(CompoundPipeTest, DoneEmptyReaderFinishesAtOnce)
{
    CompoundPipe compound;
    Pipe upstream;
    PipeReader reader(upstream);
    upstream.SetDone();
    compound.ConnectInput(std::move(reader));
    EXPECT_TRUE(compound.GetState().mIsFinished);
}

TEST(CompoundPipeTest, ReplacedOrDisconnectedInputNoLongerReachesOutput)
{
    CompoundPipe compound;
    PipeReader output = compound.GetReader();
    Pipe first;
    compound.ConnectInput(PipeReader(first));
    Pipe second;
    compound.ConnectInput(PipeReader(second));
    first.Push(std::make_shared<Item>(1));
    first.SetDone();
    // Forwarded during the push itself, so item 2 is already in the output when the input is
    // disconnected. Item 1, item 3 and both ends come from pipes no longer connected and must not
    // arrive.
    second.Push(std::make_shared<Item>(2));
    compound.DisconnectInput();
    second.Push(std::make_shared<Item>(3));
    second.SetDone();
    EXPECT_EQ(Drain(output), std::vector<int>{2});
    EXPECT_FALSE(compound.GetState().mIsFinished);
}

TEST(CompoundPipeTest, PushAfterDoneFails)
{
    CompoundPipe compound;
    PipeReader output = compound.GetReader();
    compound.Done();
    EXPECT_THROW(compound.Push(std::make_shared<Item>(1)), std::runtime_error);
    EXPECT_THROW(compound.Push(nullptr), std::runtime_error);
}

class PipeDockTest : public ::testing::Test {
protected:
    // PipeDock looks up the provider while it is constructed, so it has to be in the injector
    // before a test creates a dock.
    PipeDockTest() { mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>()); }
    DependencyInjector mInjector;
};

TEST_F(PipeDockTest, WakeUpsDeliverInputStatesToListeners)
{
    PipeDock dock(mInjector);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::map<Port, PipeState>> snapshots;
    RegistrationHandle handle = dock.RegisterCallback([&](std::map<Port, PipeState> states) {
        // Runs on an executor thread, hence the lock around the snapshots shared with the test
        // thread.
        std::lock_guard lock(mutex);
        snapshots.push_back(std::move(states));
        changed.notify_all();
    });
    Pipe upstream;
    dock.ConnectInput(PipeReader(upstream), "in", 0);
    upstream.Push(std::make_shared<Item>(1));
    {
        std::unique_lock lock(mutex);
        // The wait looks at the newest snapshot because an earlier one may show the port connected
        // but still empty. Looking the port up with at() cannot fail, since it enters the map
        // before the first wake-up. The 30 seconds only bound a failing run.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return !snapshots.empty() && snapshots.back().at(Port{"in", 0}).mHasData;
        }));
    }
    // Disconnecting a port that was never connected creates an empty entry for it, which makes two
    // states with "in".
    dock.DisconnectInput("never", 2);
    const auto states = dock.GetPipeStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_FALSE(states.at(Port{"never", 2}).mHasData);
    // Looking up an output does not create it; only ConnectOutput does.
    EXPECT_EQ(dock.FindOutput(Port{"out", 0}), nullptr);
    PipeReader reader = dock.ConnectOutput("out", 0);
    ASSERT_NE(dock.FindOutput(Port{"out", 0}), nullptr);
    // The output's one reader is already held above, so a second request is refused.
    EXPECT_THROW((void)dock.ConnectOutput("out", 0), std::runtime_error);
    EXPECT_THROW((void)dock.RegisterCallback(nullptr), std::runtime_error);
}

TEST_F(PipeDockTest, MissingExecutorProviderIsReported)
{
    // Braces are needed here: with parentheses the statement would declare a function and
    // construct nothing.
    EXPECT_THROW(PipeDock dock{DependencyInjector()}, VarnelException);
}

} // namespace
} // namespace Varnel::Graph
