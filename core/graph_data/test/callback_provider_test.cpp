/*
 * Checks a registry of callbacks in which each registration lives as long as its handle.
 * RegisterCallback returns a RegistrationHandle, InvokeCallbacks runs the registered functions in
 * order, and resetting, overwriting or destroying the handle takes its function out again. Many
 * tests share one provider and a list of tags: Record adds a callback that logs its tag, and
 * TakeCalls hands over the log. Later tests call back into the registry during a round or use it
 * from several threads, where the lock held for the round decides what has to wait.
 */
#include "graph_data/callback_provider.h"

#include "varnel_base/assertions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using VoidProvider = CallbackProvider<std::function<void()>>;

class CallbackProviderTest : public ::testing::Test {
protected:
    // Registers a callback that appends `tag` to mCalls.
    RegistrationHandle Record(VoidProvider& provider, int tag)
    {
        // The callback keeps a pointer to the fixture, so it must not run after the fixture is
        // gone. The tag is copied and needs no such care.
        return provider.RegisterCallback([this, tag] { mCalls.push_back(tag); });
    }

    // Leaves mCalls empty, so each expectation covers only the rounds since the previous take.
    std::vector<int> TakeCalls() { return std::exchange(mCalls, {}); }

    VoidProvider mProvider;
    std::vector<int> mCalls;
};

TEST_F(CallbackProviderTest, CallbacksRunInRegistrationOrderUntilRemoved)
{
    // The handles need names: a discarded handle would remove its callback at once.
    auto first = Record(mProvider, 0);
    auto second = Record(mProvider, 1);
    auto third = Record(mProvider, 2);
    mProvider.InvokeCallbacks();
    EXPECT_THAT(TakeCalls(), ElementsAre(0, 1, 2));

    second.Reset();
    mProvider.InvokeCallbacks();
    EXPECT_THAT(TakeCalls(), ElementsAre(0, 2));

    // A new registration goes to the end and does not fill the gap left by tag 1.
    auto fourth = Record(mProvider, 3);
    mProvider.InvokeCallbacks();
    EXPECT_THAT(TakeCalls(), ElementsAre(0, 2, 3));
    EXPECT_EQ(mProvider.CallbackCount(), 3u);
}

TEST_F(CallbackProviderTest, EachCallbackGetsItsOwnCopyOfTheArguments)
{
    CallbackProvider<std::function<void(std::shared_ptr<int>)>> provider;
    std::vector<int> seen;
    auto take = [&seen](std::shared_ptr<int> value) {
        // Moving out of the parameter must not empty the next callback's copy.
        auto owned = std::move(value);
        seen.push_back(owned ? *owned : -1);
    };
    auto first = provider.RegisterCallback(take);
    auto second = provider.RegisterCallback(take);
    // If the argument were moved into the first call, the second would find a null pointer and
    // record -1, giving 7, -1.
    provider.InvokeCallbacks(std::make_shared<int>(7));
    EXPECT_THAT(seen, ElementsAre(7, 7));
}

TEST_F(CallbackProviderTest, EmptyFunctionIsRefusedAndNothingRegistered)
{
    try {
        // nullptr converts to an empty std::function, so the refusal happens at run time and not
        // in the compiler.
        auto handle = mProvider.RegisterCallback(nullptr);
        FAIL() << "registering an empty function must throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot register a nullptr function");
    }
    // The refusal must come before anything is stored, or a later round would call an empty
    // function.
    EXPECT_EQ(mProvider.CallbackCount(), 0u);
}

TEST_F(CallbackProviderTest, HandleLifecycle)
{
    struct Case {
        const char* name;
        std::function<void(VoidProvider&, RegistrationHandle&)> act;
        std::vector<int> expectedCalls;
    };
    const std::vector<Case> cases = {
        {"reset removes the registration",
         [](VoidProvider&, RegistrationHandle& handle) { handle.Reset(); },
         {}},
        {"moving keeps the registration alive",
         [](VoidProvider&, RegistrationHandle& handle) {
             // The temporary handle is empty again when it goes out of scope, so its destructor
             // must not take the registration with it.
             RegistrationHandle moved(std::move(handle));
             handle = std::move(moved);
         },
         {0}},
        {"move-assigning over a full handle removes its old registration",
         [this](VoidProvider& provider, RegistrationHandle& handle) {
             // The new registration exists before the assignment drops the old one, so both are
             // briefly in the registry; only tag 1 is left for the round.
             handle = Record(provider, 1);
         },
         {1}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        VoidProvider provider;
        // Declared after provider, so the handle is destroyed first and still finds its registry.
        auto handle = Record(provider, 0);
        testCase.act(provider, handle);
        provider.InvokeCallbacks();
        EXPECT_EQ(TakeCalls(), testCase.expectedCalls);
        // In these cases a callback runs exactly when the handle still owns a registration, so the
        // expected calls also tell what Valid must return.
        EXPECT_EQ(handle.Valid(), !testCase.expectedCalls.empty());
    }
}

TEST_F(CallbackProviderTest, ResetOnEmptyHandleAndSecondResetDoNothing)
{
    RegistrationHandle empty;
    empty.Reset();
    EXPECT_FALSE(empty.Valid());

    auto handle = Record(mProvider, 0);
    auto other = Record(mProvider, 1);
    handle.Reset();
    // The second Reset must not hit another entry; tag 1 still running shows that.
    handle.Reset();
    mProvider.InvokeCallbacks();
    EXPECT_THAT(TakeCalls(), ElementsAre(1));
}

// A handle that outlives its registry must neither fail nor keep it alive.
TEST_F(CallbackProviderTest, HandleOutlivesProvider)
{
    auto provider = std::make_unique<VoidProvider>();
    std::weak_ptr<VoidProvider::Implementation> registry = provider->GetImplementation();
    auto handle = Record(*provider, 0);
    provider.reset();
    // The registry is gone although the handle still exists, so the handle holds no owning
    // reference to it.
    EXPECT_TRUE(registry.expired());
    handle.Reset();
    EXPECT_THAT(mCalls, IsEmpty());
}

TEST_F(CallbackProviderTest, DestroyingProviderDropsCallbacksWithoutRunningThem)
{
    auto tracker = std::make_shared<int>(0);
    std::weak_ptr<int> watch = tracker;
    auto provider = std::make_unique<VoidProvider>();
    // Moving tracker in leaves the callback with the only strong reference, so watch expires
    // exactly when the function object is destroyed.
    auto handle = provider->RegisterCallback([tracker = std::move(tracker)] { ++*tracker; });
    provider.reset();
    EXPECT_TRUE(watch.expired());
}

// Guards against a self-deadlock: the handle's removal runs on the thread
// that already holds the registry's lock.
TEST_F(CallbackProviderTest, CallbackCanRemoveItselfDuringInvocation)
{
    auto state = std::make_shared<int>(0);
    std::weak_ptr<int> watch = state;
    RegistrationHandle self;
    bool aliveAfterReset = false;
    // self is captured by reference because it receives its handle only after the lambda has been
    // built and registered.
    self = mProvider.RegisterCallback([&, state = std::move(state)] {
        ++*state;
        self.Reset();
        // The running function object (and what it captured) must survive
        // its own removal until the round is over.
        aliveAfterReset = !watch.expired() && *state == 1;
    });
    auto after = Record(mProvider, 1);

    mProvider.InvokeCallbacks();
    EXPECT_TRUE(aliveAfterReset);
    // Once the round ends the removed function is destroyed; it does not linger until the next
    // round.
    EXPECT_TRUE(watch.expired());
    EXPECT_THAT(TakeCalls(), ElementsAre(1));

    mProvider.InvokeCallbacks();
    EXPECT_THAT(TakeCalls(), ElementsAre(1));
}

TEST_F(CallbackProviderTest, CallbackCanRemoveALaterCallbackDuringInvocation)
{
    RegistrationHandle later;
    // later is still empty at this point, but the reference sees the handle assigned below before
    // the round starts.
    auto first = mProvider.RegisterCallback([&] {
        mCalls.push_back(0);
        later.Reset();
    });
    later = Record(mProvider, 1);
    mProvider.InvokeCallbacks();
    // A removal takes effect within the running round: tag 1 is skipped although it was registered
    // when the round began.
    EXPECT_THAT(TakeCalls(), ElementsAre(0));
    EXPECT_EQ(mProvider.CallbackCount(), 1u);
}

TEST_F(CallbackProviderTest, CallbackRegisteredDuringInvocationRunsFromTheNextRound)
{
    RegistrationHandle added;
    auto first = mProvider.RegisterCallback([&] {
        mCalls.push_back(0);
        // Without this check the second round would replace the entry before its turn, and the new
        // one would again have to wait, so tag 1 would never run.
        if (!added.Valid()) {
            added = Record(mProvider, 1);
        }
    });
    mProvider.InvokeCallbacks();
    EXPECT_THAT(TakeCalls(), ElementsAre(0));
    mProvider.InvokeCallbacks();
    EXPECT_THAT(TakeCalls(), ElementsAre(0, 1));
}

// The destructor of a removed callback may drop a handle of the same registry.
TEST_F(CallbackProviderTest, RemovedCallbackMayReleaseAnotherHandleFromItsDestructor)
{
    auto inner = std::make_shared<RegistrationHandle>(Record(mProvider, 1));
    // The handle is moved into the lambda, so destroying the lambda is what releases it. The
    // shared_ptr keeps the lambda copyable, as std::function requires.
    auto outer = mProvider.RegisterCallback([inner = std::move(inner)] {});
    // Starts a second removal inside the first: destroying the outer function drops the inner
    // handle, which takes tag 1 out of the same registry.
    outer.Reset();
    mProvider.InvokeCallbacks();
    EXPECT_THAT(TakeCalls(), IsEmpty());
    EXPECT_EQ(mProvider.CallbackCount(), 0u);
}

TEST_F(CallbackProviderTest, ThrowingCallbackEndsTheRoundAndReleasesTheLock)
{
    RegistrationHandle self;
    auto first = Record(mProvider, 0);
    self = mProvider.RegisterCallback([&] {
        // Removing first and throwing afterwards means the removal is still to be completed while
        // the exception unwinds the round.
        self.Reset();
        throw std::logic_error("boom");
    });
    auto last = Record(mProvider, 2);

    // The exception reaches the caller of InvokeCallbacks, and tag 2, which comes after the
    // throwing callback, is not run.
    EXPECT_THROW(mProvider.InvokeCallbacks(), std::logic_error);
    EXPECT_THAT(TakeCalls(), ElementsAre(0));
    // The lock is free again and the removal made during the round stuck.
    auto added = Record(mProvider, 3);
    mProvider.InvokeCallbacks();
    EXPECT_THAT(TakeCalls(), ElementsAre(0, 2, 3));
}

// Removal from another thread waits for a running round, so once Reset
// returns the callback is no longer running.
TEST_F(CallbackProviderTest, RemovalFromAnotherThreadWaitsForTheRunningRound)
{
    std::latch entered(1);
    std::promise<void> release;
    std::atomic<bool> finished{false};
    auto handle = mProvider.RegisterCallback([&] {
        entered.count_down();
        // get_future may be called only once per promise, so this callback must run in a single
        // round.
        release.get_future().wait();
        finished.store(true);
    });

    std::thread invoker([&] { mProvider.InvokeCallbacks(); });
    // Makes sure the round is under way before the removal starts; otherwise Reset could take the
    // callback out before it ever ran.
    entered.wait();
    auto removal = std::async(std::launch::async, [&] {
        handle.Reset();
        // Reads true only if the callback had finished by the time Reset returned.
        return finished.load();
    });
    // Reset may begin before or after this line. In the first case it waits for the round, in the
    // second the callback may already be done; the result is true either way.
    release.set_value();
    EXPECT_TRUE(removal.get());
    invoker.join();
    EXPECT_EQ(mProvider.CallbackCount(), 0u);
}

TEST_F(CallbackProviderTest, ConcurrentRegistrationRemovalAndInvocation)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread invoker([&] {
        while (!stop.load()) {
            mProvider.InvokeCallbacks();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto handle = mProvider.RegisterCallback([&calls] { ++calls; });
                auto second = mProvider.RegisterCallback([&calls] { ++calls; });
                // The assignment drops the first registration and the end of the loop body drops
                // the second, so no iteration leaves anything behind. All workers together make 4
                // * 200 * 2 = 1600 registrations.
                handle = std::move(second);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // Set only after the workers have joined, so rounds keep running against their changes until
    // the last one. How many calls were made depends on scheduling, so only the final count is
    // checked.
    stop.store(true);
    invoker.join();
    EXPECT_EQ(mProvider.CallbackCount(), 0u);
}

using CallbackProviderDeathTest = CallbackProviderTest;

// Writes the assertion text to stderr, where EXPECT_DEATH looks for it.
void PrintAssertion(const AssertionInfo& info)
{
    // The text is passed with its length, so printing does not depend on a terminating zero. The
    // precision argument of printf must be an int, hence the cast.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
    std::fflush(stderr);
}

TEST_F(CallbackProviderDeathTest, NestedInvocationIsAnAssertion)
{
    // In this style the death test starts the test program anew in a child process instead of just
    // forking, which suits a program that has used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs only in the child, so the assertion callback and the nested registration do
    // not reach the parent process.
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertion);
            auto handle = mProvider.RegisterCallback([this] { mProvider.InvokeCallbacks(); });
            mProvider.InvokeCallbacks();
        },
        "A callback must not invoke the callbacks of its own registry");
}

} // namespace
} // namespace Varnel::Graph
