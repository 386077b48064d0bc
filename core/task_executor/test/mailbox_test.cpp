#include "task_executor/mailbox.h"

#include "task_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Varnel {
namespace {

using Tasks::TaskExecutor;
using Tasks::Testing::Gate;
using ::testing::ElementsAre;
using Varnel::Testing::kDefaultWaitDeadline;

bool IsReady(std::future<void>& future)
{
    return future.wait_for(kDefaultWaitDeadline) == std::future_status::ready;
}

bool IsReady(const Tasks::Completion& completion)
{
    return completion.WaitFor(kDefaultWaitDeadline) == std::future_status::ready;
}

class MailboxTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    TaskExecutor mExecutor{4, "Mailbox"};
};

TEST_F(MailboxTest, MessagesFromOneThreadAreHandledInSendOrderPostedOrSent)
{
    Gate gate;
    std::vector<int> handled;  // written by the handler only
    Mailbox<int> mailbox(mExecutor, [&](int message) {
        if (message == 0) {
            // Hold the first message so the rest queue up behind it.
            EXPECT_TRUE(gate.Wait());
        }
        handled.push_back(message);
    });
    // Posted messages (odd) and sent ones (even) share one order; the last
    // is sent, so its completion covers every message before it.
    std::vector<Tasks::Completion> futures;
    for (int i = 0; i <= 10; ++i) {
        if (i % 2 == 1) {
            mailbox.Post(i);
        } else {
            futures.push_back(mailbox.Send(i, false));
        }
    }
    gate.Open();
    for (auto& future : futures) {
        ASSERT_TRUE(IsReady(future));
    }
    EXPECT_THAT(handled, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
}

// Every message is handled exactly once, handler calls never overlap, and each
// sender's messages keep their order.
TEST_F(MailboxTest, MessagesFromSeveralThreadsAreHandledOneAtATime)
{
    constexpr int kSenders = 4;
    constexpr int kPerSender = 500;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::vector<int>> bySender(kSenders);  // written by the handler only
    Mailbox<std::pair<int, int>> mailbox(mExecutor, [&](std::pair<int, int> message) {
        if (++inside != 1) {
            overlapped = true;
        }
        bySender[message.first].push_back(message.second);
        --inside;
    });

    std::vector<Tasks::Completion> lastOfSender;
    std::vector<std::thread> senders;
    std::mutex futuresMutex;
    for (int sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&, sender] {
            Tasks::Completion last;
            for (int i = 0; i < kPerSender; ++i) {
                last = mailbox.Send({sender, i}, false);
            }
            std::lock_guard lock(futuresMutex);
            lastOfSender.push_back(std::move(last));
        });
    }
    for (auto& thread : senders) {
        thread.join();
    }
    for (auto& future : lastOfSender) {
        ASSERT_TRUE(IsReady(future));
    }
    EXPECT_FALSE(overlapped.load());
    std::vector<int> expected(kPerSender);
    std::iota(expected.begin(), expected.end(), 0);
    for (int sender = 0; sender < kSenders; ++sender) {
        SCOPED_TRACE(sender);
        EXPECT_EQ(bySender[sender], expected);
    }
}

TEST_F(MailboxTest, CapturedHandlerExceptionReachesTheSenderAndMailGoesOn)
{
    constexpr int kThrow = -1;
    std::vector<int> handled;
    Mailbox<int> mailbox(mExecutor, [&](int message) {
        if (message == kThrow) {
            throw std::runtime_error("handler failed");
        }
        handled.push_back(message);
    });
    auto failing = mailbox.Send(kThrow, true);
    auto next = mailbox.Send(7, true);
    ASSERT_TRUE(IsReady(next));
    // The worker has dropped its reference to the stored exception before it
    // is read here. Without this, ThreadSanitizer misreports the worker's
    // release of that reference (libstdc++'s exception reference count is not
    // instrumented) as a race with the reader.
    mExecutor.WaitForIdle();
    try {
        failing.Get();
        FAIL() << "the handler's exception must reach the sender";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "handler failed");
    }
    EXPECT_NO_THROW(next.Get());
    EXPECT_THAT(handled, ElementsAre(7));
}

// A message the handler sends to its own mailbox is handled after the current
// one, in the same run.
TEST_F(MailboxTest, MessageSentFromTheHandlerIsHandledNext)
{
    std::vector<int> handled;
    std::promise<void> second;
    std::unique_ptr<Mailbox<int>> mailbox;
    mailbox = std::make_unique<Mailbox<int>>(mExecutor, [&](int message) {
        handled.push_back(message);
        if (message == 1) {
            // Dropping the completion: waiting on it here would never end.
            (void)mailbox->Send(2, false);
        } else {
            second.set_value();
        }
    });
    (void)mailbox->Send(1, false);
    auto secondFuture = second.get_future();
    ASSERT_TRUE(IsReady(secondFuture));
    EXPECT_THAT(handled, ElementsAre(1, 2));
    mailbox.reset();
}

TEST_F(MailboxTest, DestroyingMailboxDropsQueuedMessagesWithBrokenPromises)
{
    TaskExecutor serial(1, "Serial");
    Gate gate;
    serial.RunAsync([&gate] { EXPECT_TRUE(gate.Wait()); }, "HoldWorker", 0);
    std::atomic<int> handled{0};
    auto mailbox = std::make_unique<Mailbox<int>>(serial, [&](int) { ++handled; });
    auto first = mailbox->Send(1, false);
    auto second = mailbox->Send(2, true);
    mailbox.reset();
    gate.Open();
    serial.WaitForIdle();
    EXPECT_EQ(handled.load(), 0);
    for (auto* completion : {&first, &second}) {
        try {
            completion->Get();
            ADD_FAILURE() << "a dropped message's completion must report a broken promise";
        } catch (const std::future_error& error) {
            EXPECT_EQ(error.code(), std::future_errc::broken_promise);
        }
    }
}

// An owner stops its mailbox before it frees what the handler uses: Stop
// waits for the running handler, and later messages are never handled.
TEST_F(MailboxTest, StopWaitsForTheRunningHandlerAndHandlesNothingAfterwards)
{
    Gate entered;
    Gate release;
    std::atomic<bool> finished{false};
    std::atomic<int> handled{0};
    Mailbox<int> mailbox(mExecutor, [&](int message) {
        ++handled;
        if (message == 1) {
            entered.Open();
            EXPECT_TRUE(release.Wait());
            finished = true;
        }
    });
    (void)mailbox.Send(1, false);
    ASSERT_TRUE(entered.Wait());
    std::thread stopper([&] { mailbox.Stop(); });
    release.Open();
    stopper.join();
    EXPECT_TRUE(finished.load());
    auto late = mailbox.Send(2, true);
    mExecutor.WaitForIdle();
    EXPECT_EQ(late.WaitFor(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(MailboxTest, IsOnMailboxThreadOnlyInsideTheHandler)
{
    std::promise<bool> inside;
    Mailbox<int> mailbox(mExecutor, [&](int) { inside.set_value(mailbox.IsOnMailboxThread()); });
    EXPECT_FALSE(mailbox.IsOnMailboxThread());
    (void)mailbox.Send(0, false);
    EXPECT_TRUE(inside.get_future().get());
    EXPECT_FALSE(mailbox.IsOnMailboxThread());
}

TEST_F(MailboxTest, FunctionMailboxRunsPostedWork)
{
    Mailbox<std::function<void()>> app(mExecutor, [](std::function<void()> work) { work(); });
    int value = 0;
    auto done = app.Send([&value] { value = 42; }, true);
    ASSERT_TRUE(IsReady(done));
    EXPECT_EQ(value, 42);
}

TEST_F(MailboxTest, EmptyHandlerIsAnAssertion)
{
    EXPECT_VARNEL_ASSERTION(
        {
            TaskExecutor executor(1, "Death");
            Mailbox<int> mailbox(executor, nullptr);
        },
        "Assert: mHandleMailFn");
}

TEST_F(MailboxTest, DestroyingMailboxFromItsOwnHandlerIsAnAssertion)
{
    EXPECT_VARNEL_ASSERTION(
        {
            TaskExecutor executor(1, "Death");
            Mailbox<int>* mailbox = nullptr;
            mailbox = new Mailbox<int>(executor, [&mailbox](int) { delete mailbox; });
            (void)mailbox->Send(0, false);
            executor.WaitForIdle();
        },
        "A mailbox must not be destroyed from inside its own handler");
}

} // namespace
} // namespace Varnel
