#include "task_executor/task_executor.h"

#include "task_executor/completion.h"

#include "task_test_support.h"

#include "test_support/scoped_env.h"
#include "test_support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Tasks {
namespace {

using Testing::Gate;
using Testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Varnel::Testing::kDefaultWaitDeadline;

constexpr int64_t kMillisecondNs = 1'000'000;

bool IsReady(std::future<void>& future)
{
    return future.wait_for(kDefaultWaitDeadline) == std::future_status::ready;
}

class TaskExecutorTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Occupies the single worker of mSerial until the gate opens.
    void HoldWorker(Gate& gate)
    {
        mSerial.RunAsync([&gate] { EXPECT_TRUE(gate.Wait()); }, "HoldWorker", 0);
    }

    TaskExecutor mSerial{1, "Serial"};
};

// Entries queued while the only worker is busy run by priority, then in the
// order they were scheduled; due timed entries keep their scheduling order
// against ready entries.
TEST_F(TaskExecutorTest, QueuedEntriesRunByPriorityThenSchedulingOrder)
{
    struct Push {
        bool timed;
        const char* tag;
        int priority;
    };
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"equal priorities run first in first out",
         {{false, "a", 0}, {false, "b", 0}, {false, "c", 0}},
         {"a", "b", "c"}},
        {"higher priority runs first",
         {{false, "a", 0}, {false, "b", 5}, {false, "c", -1}},
         {"b", "a", "c"}},
        {"due timed entries keep their scheduling order",
         {{true, "a", 0}, {false, "b", 0}, {true, "c", 0}},
         {"a", "b", "c"}},
        {"timed entries due together run by priority",
         {{true, "a", 0}, {true, "b", 3}, {true, "c", 0}},
         {"b", "a", "c"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::vector<std::string> order;  // written only by the single worker
        Gate gate;
        HoldWorker(gate);
        const int64_t past = SteadyNowNanoseconds() - kMillisecondNs;
        for (const auto& push : testCase.pushes) {
            auto record = [&order, tag = push.tag] { order.emplace_back(tag); };
            if (push.timed) {
                mSerial.RunAt(record, past, push.tag, push.priority);
            } else {
                mSerial.RunAsync(record, push.tag, push.priority);
            }
        }
        gate.Open();
        mSerial.WaitForIdle();
        EXPECT_THAT(order, ElementsAreArray(testCase.expected));
    }
}

TEST_F(TaskExecutorTest, EntriesNeverRunBeforeTheirDeadline)
{
    TaskExecutor executor(2, "Timed");
    const int64_t created = SteadyNowNanoseconds();

    std::vector<int64_t> repeatRuns;  // the task's runs never overlap
    auto repeating = executor.CreateRepeatingTask(
        [&](TaskHandle& self) {
            repeatRuns.push_back(SteadyNowNanoseconds());
            if (repeatRuns.size() == 3) {
                self.DisableTask();
            }
        },
        "Repeating", 0, 2000);

    std::promise<int64_t> oneShotRun;
    auto oneShot = executor.CreateTask(
        [&](TaskHandle&) { oneShotRun.set_value(SteadyNowNanoseconds()); }, "OneShot", 0, 3000);

    const int64_t deadline = SteadyNowNanoseconds() + 2 * kMillisecondNs;
    std::promise<int64_t> atRun;
    executor.RunAt([&] { atRun.set_value(SteadyNowNanoseconds()); }, deadline, "RunAt", 0);

    repeating.EnableTask();
    oneShot.EnableTask();
    executor.WaitForIdle();

    ASSERT_EQ(repeatRuns.size(), 3u);
    for (std::size_t k = 0; k < repeatRuns.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(repeatRuns[k], created + static_cast<int64_t>(k + 1) * 2 * kMillisecondNs);
    }
    EXPECT_GE(oneShotRun.get_future().get(), created + 3 * kMillisecondNs);
    EXPECT_GE(atRun.get_future().get(), deadline);
    EXPECT_EQ(repeating.GetStatus(), Status::Disabled);
}

// One sleeping worker waits for the earliest deadline; an entry due before
// the one it waits for must wake it, since no other worker sleeps with a
// deadline. Entries still queued when the executor goes are dropped.
TEST_F(TaskExecutorTest, EarlierDeadlineWakesTheWorkerWaitingForALaterOne)
{
    TaskExecutor executor(2, "Deadlines");
    constexpr int64_t kHourNs = 3600 * 1000 * kMillisecondNs;
    executor.RunAt([] { ADD_FAILURE() << "ran an hour early"; }, SteadyNowNanoseconds() + kHourNs, "Far", 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::promise<void> ran;
        auto done = ran.get_future();
        executor.RunAt([&ran] { ran.set_value(); }, SteadyNowNanoseconds() + kMillisecondNs, "Near", 0);
        EXPECT_TRUE(IsReady(done));
    }
}

// Entries that fall due together reach the ready heap together: while the
// first runs (waiting, on a future, for the others), the second must reach
// another worker, also when the first queues an entry meanwhile, whose one
// wake-up must not leave either entry waiting for the first to end.
TEST_F(TaskExecutorTest, EntriesDueTogetherEachReachAWorker)
{
    TaskExecutor executor(3, "Due together");
    for (const bool pushMeanwhile : {false, true}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(::testing::Message() << (pushMeanwhile ? "push meanwhile" : "alone") << ", " << round);
            std::promise<bool> firstDone;
            auto first = firstDone.get_future();
            // Shared: an entry that runs late finds it still there.
            auto secondRan = std::make_shared<std::promise<void>>();
            auto pushedRan = std::make_shared<std::promise<void>>();
            auto second = std::make_shared<std::future<void>>(secondRan->get_future());
            auto pushed = std::make_shared<std::future<void>>(pushedRan->get_future());
            const int64_t due = SteadyNowNanoseconds() + 20 * kMillisecondNs;
            executor.RunAt(
                [&executor, &firstDone, second, pushed, pushedRan, pushMeanwhile] {
                    bool ran = true;
                    if (pushMeanwhile) {
                        executor.RunAsync([pushedRan] { pushedRan->set_value(); }, "Pushed", 0);
                        ran = pushed->wait_for(kDefaultWaitDeadline) == std::future_status::ready;
                    }
                    ran = ran && second->wait_for(kDefaultWaitDeadline) == std::future_status::ready;
                    firstDone.set_value(ran);
                },
                due, "First", 0);
            executor.RunAt([secondRan] { secondRan->set_value(); }, due, "Second", 0);
            ASSERT_TRUE(first.wait_for(kDefaultWaitDeadline * 3) == std::future_status::ready);
            ASSERT_TRUE(first.get());
        }
    }
}

// A body that queues an entry and then waits for it: the entry must reach
// another worker although the body never returns to take it itself. The
// body runs long enough for the other worker to stop polling and sleep, so
// the entry is queued against a sleeping worker, in the later rounds one that
// sleeps as the guard of entries left by bodies. A wait on a Completion wakes
// a worker before it sleeps; a wait on a future is left to the guard. Bodies
// that queue a second entry need a second worker at once.
TEST_F(TaskExecutorTest, BodyThatQueuesWorkAndWaitsForItIsNotLeftWaiting)
{
    for (const bool onCompletion : {false, true}) {
        for (const int entries : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << (onCompletion ? "completion" : "future") << ", " << entries);
            TaskExecutor executor(static_cast<std::size_t>(entries) + 1, "Queue and wait");
            for (int round = 0; round < 20; ++round) {
                SCOPED_TRACE(round);
                std::promise<bool> outerDone;
                auto outer = outerDone.get_future();
                executor.RunAsync(
                    [&executor, &outerDone, entries, onCompletion] {
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                        bool allRan = true;
                        if (onCompletion) {
                            std::vector<CompletionSignal> ran(static_cast<std::size_t>(entries));
                            std::vector<Completion> completions;
                            for (auto& signal : ran) {
                                completions.push_back(signal.GetCompletion());
                                executor.RunAsync([&signal] { signal.SetDone(); }, "Inner", 0);
                            }
                            for (const auto& completion : completions) {
                                allRan = allRan && completion.WaitFor(kDefaultWaitDeadline) == std::future_status::ready;
                            }
                        } else {
                            std::vector<std::promise<void>> ran(static_cast<std::size_t>(entries));
                            for (auto& promise : ran) {
                                executor.RunAsync([&promise] { promise.set_value(); }, "Inner", 0);
                            }
                            for (auto& promise : ran) {
                                allRan = allRan && promise.get_future().wait_for(kDefaultWaitDeadline) ==
                                                       std::future_status::ready;
                            }
                        }
                        outerDone.set_value(allRan);
                    },
                    "Outer", 0);
                ASSERT_TRUE(outer.wait_for(kDefaultWaitDeadline) == std::future_status::ready);
                ASSERT_TRUE(outer.get());
            }
        }
    }
}

// A body that left an entry queued for itself (with a guard sleeping) and
// runs on after the guard took that entry counts no more as a worker about
// to take one: the left entry's body queues one of its own and waits for it,
// which must reach the worker watching a far deadline, the only one free,
// and not wait for the first body to end. The first body first queues an
// entry that wakes the sleeping worker, which makes that worker the guard
// once it sleeps again; the second entry is left only if the guard sleeps
// by then, so the case runs for several rounds.
TEST_F(TaskExecutorTest, EntryLeftByABodyAndTakenByTheGuardCountsOnNoWorker)
{
    TaskExecutor executor(3, "Left entries");
    constexpr int64_t kHourNs = 3600 * 1000 * kMillisecondNs;
    executor.RunAt([] { ADD_FAILURE() << "ran an hour early"; }, SteadyNowNanoseconds() + kHourNs, "Far", 0);
    const auto ready = [](std::future<void>& future) {
        return future.wait_for(kDefaultWaitDeadline) == std::future_status::ready;
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::promise<bool> outerDone;
        auto outer = outerDone.get_future();
        executor.RunAsync(
            [&executor, &outerDone, ready] {
                // Shared: an entry that runs late finds its promise still there.
                auto firstRan = std::make_shared<std::promise<void>>();
                auto first = firstRan->get_future();
                executor.RunAsync([firstRan] { firstRan->set_value(); }, "First", 0);
                bool ran = ready(first);
                // Time for the worker that ran it to sleep again.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                auto leftDone = std::make_shared<std::promise<bool>>();
                auto left = leftDone->get_future();
                executor.RunAsync(
                    [&executor, leftDone, ready] {
                        auto innerRan = std::make_shared<std::promise<void>>();
                        auto inner = innerRan->get_future();
                        executor.RunAsync([innerRan] { innerRan->set_value(); }, "Inner", 0);
                        leftDone->set_value(ready(inner));
                    },
                    "Left", 0);
                ran = ran && left.wait_for(kDefaultWaitDeadline * 2) == std::future_status::ready && left.get();
                outerDone.set_value(ran);
            },
            "Outer", 0);
        ASSERT_TRUE(outer.wait_for(kDefaultWaitDeadline * 3) == std::future_status::ready);
        ASSERT_TRUE(outer.get());
    }
}

TEST_F(TaskExecutorTest, OneShotTaskRunsOnceThenIsDisabled)
{
    std::atomic<int> runs{0};
    auto task = mSerial.CreateTask([&](TaskHandle&) { ++runs; }, "OneShot", 0, 0);
    EXPECT_EQ(task.GetStatus(), Status::Disabled);
    mSerial.WaitForIdle();
    EXPECT_EQ(runs.load(), 0) << "a task does nothing until enabled";

    task.EnableTask();
    mSerial.WaitForIdle();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(task.GetStatus(), Status::Disabled);
}

TEST_F(TaskExecutorTest, EnablingAFinishedOneShotTaskIsAnAssertion)
{
    EXPECT_VARNEL_ASSERTION(
        {
            TaskExecutor executor(1, "Death");
            auto task = executor.CreateTask([](TaskHandle&) {}, "OneShot", 0, 0);
            task.EnableTask();
            executor.WaitForIdle();
            task.EnableTask();
        },
        "Cannot enable a task that has finished running and is not repeatable.* : "
        "mStatus == Status::Cancelled \\|\\| mFunc != nullptr");
}

TEST_F(TaskExecutorTest, RepeatingTaskRunsUntilItDisablesItself)
{
    int runs = 0;  // the task's runs never overlap; read after WaitForIdle
    auto task = mSerial.CreateRepeatingTask(
        [&](TaskHandle& self) {
            if (++runs % 3 == 0) {
                self.DisableTask();
            }
        },
        "Repeating", 0, 0);
    task.EnableTask();
    mSerial.WaitForIdle();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(task.GetStatus(), Status::Disabled);

    task.EnableTask();
    mSerial.WaitForIdle();
    EXPECT_EQ(runs, 6);
}

// A disabled entry stays queued; when it fires it only resets the status.
TEST_F(TaskExecutorTest, DisablingAQueuedTask)
{
    struct Case {
        const char* name;
        bool enableAgain;
        int expectedRuns;
    };
    for (const auto& testCase : {Case{"disabled before it fires: body not called", false, 0},
                                 Case{"enabled again before it fires: runs once", true, 1}}) {
        SCOPED_TRACE(testCase.name);
        std::atomic<int> runs{0};
        Gate gate;
        HoldWorker(gate);
        auto task = mSerial.CreateTask([&](TaskHandle&) { ++runs; }, "Queued", 0, 0);
        task.EnableTask();
        EXPECT_EQ(task.GetStatus(), Status::Waiting);
        task.DisableTask();
        EXPECT_EQ(task.GetStatus(), Status::WaitingDisabled);
        if (testCase.enableAgain) {
            task.EnableTask();
            EXPECT_EQ(task.GetStatus(), Status::Waiting);
        }
        gate.Open();
        mSerial.WaitForIdle();
        EXPECT_EQ(runs.load(), testCase.expectedRuns);
        EXPECT_EQ(task.GetStatus(), Status::Disabled);
    }
}

// The cancel callbacks run before CancelTask waits, so one can release a
// running body; CancelTask returns only after that body has returned.
TEST_F(TaskExecutorTest, CancelRunsCallbacksThenWaitsForTheRunningBody)
{
    TaskExecutor executor(2, "Cancel");
    std::promise<void> entered;
    Gate release;
    std::atomic<int> runs{0};
    std::atomic<bool> released{false};
    std::atomic<bool> bodyReturned{false};
    auto task = executor.CreateRepeatingTask(
        [&](TaskHandle&) {
            if (++runs == 1) {
                entered.set_value();
            }
            released = release.Wait();
            bodyReturned = true;
        },
        "Cancel", 0, 0);
    std::atomic<int> callbacks{0};
    auto registration = task.RegisterCancelCallback([&] {
        if (++callbacks == 1) {
            release.Open();
        }
    });

    task.EnableTask();
    auto enteredFuture = entered.get_future();
    ASSERT_TRUE(IsReady(enteredFuture));
    task.CancelTask();
    EXPECT_TRUE(bodyReturned.load());
    EXPECT_TRUE(released.load());
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_EQ(task.GetStatus(), Status::Cancelled);

    // The second cancel runs the callbacks again and returns at once.
    task.CancelTask();
    EXPECT_EQ(callbacks.load(), 2);

    task.EnableTask();
    executor.WaitForIdle();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(task.GetStatus(), Status::Cancelled);
}

// Every concurrent canceller waits for the running body, not only the first.
TEST_F(TaskExecutorTest, ConcurrentCancelsAllWaitForTheRunningBody)
{
    TaskExecutor executor(1, "Cancel");
    std::promise<void> entered;
    Gate release;
    std::atomic<bool> bodyReturned{false};
    auto task = executor.CreateTask(
        [&](TaskHandle&) {
            entered.set_value();
            EXPECT_TRUE(release.Wait());
            bodyReturned = true;
        },
        "Cancel", 0, 0);
    std::atomic<int> callbacks{0};
    auto registration = task.RegisterCancelCallback([&] {
        // Both cancellers are inside CancelTask before the body may return.
        if (++callbacks == 2) {
            release.Open();
        }
    });
    task.EnableTask();
    auto enteredFuture = entered.get_future();
    ASSERT_TRUE(IsReady(enteredFuture));

    auto cancel = [&] {
        task.CancelTask();
        return bodyReturned.load();
    };
    auto first = std::async(std::launch::async, cancel);
    auto second = std::async(std::launch::async, cancel);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}

TEST_F(TaskExecutorTest, CancellingAQueuedTaskReturnsAtOnceAndTheEntryDoesNothing)
{
    std::atomic<int> runs{0};
    Gate gate;
    HoldWorker(gate);
    auto task = mSerial.CreateRepeatingTask([&](TaskHandle&) { ++runs; }, "Queued", 0, 0);
    task.EnableTask();
    task.CancelTask();
    task.EnableTask();  // ignored
    EXPECT_EQ(task.GetStatus(), Status::Cancelled);
    gate.Open();
    mSerial.WaitForIdle();
    EXPECT_EQ(runs.load(), 0);
}

// A body may cancel its own task: it must not wait for itself.
TEST_F(TaskExecutorTest, BodyCanCancelItsOwnTask)
{
    int runs = 0;
    std::atomic<int> callbacks{0};
    Varnel::Graph::RegistrationHandle registration;
    auto task = mSerial.CreateRepeatingTask(
        [&](TaskHandle& self) {
            ++runs;
            EXPECT_TRUE(self.IsRunningOnCurrentThread());
            self.CancelTask();
        },
        "SelfCancel", 0, 0);
    registration = task.RegisterCancelCallback([&] { ++callbacks; });
    task.EnableTask();
    mSerial.WaitForIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_EQ(task.GetStatus(), Status::Cancelled);
    EXPECT_FALSE(task.IsRunningOnCurrentThread());
}

TEST_F(TaskExecutorTest, RegisteringACancelCallbackOnAnEmptyHandleIsAnAssertion)
{
    EXPECT_VARNEL_ASSERTION(
        {
            TaskHandle empty;
            auto registration = empty.RegisterCancelCallback([] {});
        },
        "Assert: Valid\\(\\)");
}

TEST_F(TaskExecutorTest, EmptyCancelCallbackIsRefused)
{
    auto task = mSerial.CreateTask([](TaskHandle&) {}, "Task", 0, 0);
    try {
        auto registration = task.RegisterCancelCallback(nullptr);
        FAIL() << "an empty callback must be refused";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot register a nullptr function");
    }
}

TEST_F(TaskExecutorTest, DroppedRepeatingTaskRunsUntilItsExecutorGoes)
{
    LogCapture capture;
    auto executor = std::make_unique<TaskExecutor>(1, "Dropped");
    std::promise<void> thirdRun;
    executor
        ->CreateRepeatingTask(
            [&, runs = 0](TaskHandle&) mutable {
                if (++runs == 3) {
                    thirdRun.set_value();
                }
            },
            "Dropped", 0, 0)
        .EnableTask();
    auto thirdRunFuture = thirdRun.get_future();
    ASSERT_TRUE(IsReady(thirdRunFuture));
    executor.reset();
    EXPECT_TRUE(capture.WaitForLine("task handle destroyed that was not canceled or disabled: Waiting"));
}

TEST_F(TaskExecutorTest, TaskNeverEnabledIsDroppedQuietly)
{
    LogCapture capture;
    std::atomic<int> runs{0};
    Gate gate;
    HoldWorker(gate);
    {
        auto task = mSerial.CreateTask([&](TaskHandle&) { ++runs; }, "Never", 0, 0);
        auto cancelled = mSerial.CreateRepeatingTask([&](TaskHandle&) { ++runs; }, "Cancelled", 0, 0);
        cancelled.EnableTask();
        cancelled.CancelTask();
    }
    gate.Open();
    mSerial.WaitForIdle();
    capture.Sync();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_FALSE(capture.Contains("task handle destroyed"));
}

TEST_F(TaskExecutorTest, WaitForIdleWaitsForRunningAndTimedWork)
{
    TaskExecutor executor(2, "Idle");
    Gate gate;
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i) {
        executor.RunAsync(
            [&] {
                EXPECT_TRUE(gate.Wait());
                ++finished;
            },
            "Blocked", 0);
    }
    executor.RunAt([&] { ++finished; }, SteadyNowNanoseconds() + kMillisecondNs, "Timed", 0);
    executor.RunAsync(nullptr, "Empty", 0);
    auto waiter = std::async(std::launch::async, [&] {
        executor.WaitForIdle();
        return finished.load();
    });
    gate.Open();
    EXPECT_EQ(waiter.get(), 5);
}

TEST_F(TaskExecutorTest, WaitForIdleOnOwnWorkerIsAnAssertion)
{
    EXPECT_VARNEL_ASSERTION(
        {
            TaskExecutor executor(1, "Death");
            executor.RunAsync([&executor] { executor.WaitForIdle(); }, "Wait", 0);
            executor.WaitForIdle();
        },
        "WaitForIdle must not be called from a worker of the same executor");
}

// A body that drops the last owner of its own executor must neither deadlock
// (a thread cannot join itself) nor crash.
TEST_F(TaskExecutorTest, ExecutorReleasedByItsOwnWorker)
{
    auto owner = std::make_shared<std::shared_ptr<TaskExecutor>>(
        std::make_shared<TaskExecutor>(1, "SelfRelease"));
    // Shared with the body: the worker outlives this test's frame.
    auto done = std::make_shared<std::promise<void>>();
    auto doneFuture = done->get_future();
    auto gate = std::make_shared<Gate>();
    (*owner)->RunAsync(
        [owner, done, gate] {
            EXPECT_TRUE(gate->Wait());
            owner->reset();
            done->set_value();
        },
        "Release", 0);
    gate->Open();
    EXPECT_TRUE(IsReady(doneFuture));
}

TEST_F(TaskExecutorTest, ThreadCountFromEnvironment)
{
    LogCapture capture;
    ApplyLoggerSettings({{"main", LogLevels::Debug}});
    const unsigned hardwareThreads = std::thread::hardware_concurrency();
    const std::size_t hardware = hardwareThreads == 0 ? 1 : hardwareThreads;
    const std::string fallback = "is not a thread count of at least 1; using " + std::to_string(hardware);
    struct Case {
        std::optional<std::string> value;
        std::size_t expected;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {std::nullopt, hardware, ""},
        {"3", 3, "VARNEL_THREAD_COUNT used to set thread count to 3"},
        {"4x", 4, "VARNEL_THREAD_COUNT used to set thread count to 4"},
        {" 2", 2, "VARNEL_THREAD_COUNT used to set thread count to 2"},
        {"abc", hardware, "VARNEL_THREAD_COUNT \"abc\" " + fallback},
        {"0", hardware, "VARNEL_THREAD_COUNT \"0\" " + fallback},
        {"-1", hardware, "VARNEL_THREAD_COUNT \"-1\" " + fallback},
        {"99999999999", hardware, "VARNEL_THREAD_COUNT \"99999999999\" " + fallback},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.value.value_or("(unset)"));
        Varnel::Testing::ScopedEnv env("VARNEL_THREAD_COUNT", testCase.value);
        TaskExecutor executor("Counted");
        EXPECT_EQ(executor.ThreadCount(), testCase.expected);
        if (!testCase.logged.empty()) {
            EXPECT_TRUE(capture.WaitForLine(testCase.logged));
        }
    }
    ApplyLoggerSettings({{"main", LogLevels::Info}});
}

} // namespace
} // namespace Varnel::Tasks
