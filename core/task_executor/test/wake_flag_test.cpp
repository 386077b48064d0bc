#include "task_executor/wake_flag.h"

#include "task_executor/task_executor.h"

#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace Varnel::Tasks {
namespace {

int64_t DefaultDeadline()
{
    return SteadyNowNanoseconds() +
           std::chrono::duration_cast<std::chrono::nanoseconds>(Varnel::Testing::kDefaultWaitDeadline).count();
}

TEST(WakeFlagTest, WaitsSeeTheFlagAsLongAsItStaysSet)
{
    WakeFlag flag;
    EXPECT_FALSE(flag.IsSet());
    EXPECT_FALSE(flag.WaitUntil(SteadyNowNanoseconds() - 1));
    EXPECT_FALSE(flag.Set());
    EXPECT_TRUE(flag.Set()) << "a second Set reports the flag already set";
    flag.Wait();
    EXPECT_TRUE(flag.WaitUntil(0)) << "a set flag is seen whatever the deadline";
    flag.Reset();
    EXPECT_FALSE(flag.IsSet());
    EXPECT_FALSE(flag.WaitUntil(SteadyNowNanoseconds() - 1));
}

// Waiters that went to sleep before the Set are all woken by it and see what
// the setter wrote before it; the same flag works again after a Reset.
TEST(WakeFlagTest, SetWakesEverySleepingWaiterAndPublishesEarlierWrites)
{
    constexpr int kWaiters = 4;
    WakeFlag flag;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int payload = 0;
        std::atomic<int> started{0};
        std::vector<int> seen(kWaiters, -1);
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&, i] {
                started.fetch_add(1);
                if (i % 2 == 0) {
                    flag.Wait();
                    seen[i] = payload;
                } else {
                    seen[i] = flag.WaitUntil(DefaultDeadline()) ? payload : -2;
                }
            });
        }
        ASSERT_TRUE(Varnel::Testing::WaitUntil([&] { return started.load() == kWaiters; }));
        payload = 100 + round;
        flag.Set();
        for (auto& waiter : waiters) {
            waiter.join();
        }
        for (int i = 0; i < kWaiters; ++i) {
            EXPECT_EQ(seen[i], 100 + round) << "waiter " << i;
        }
        flag.Reset();
    }
}

// A ping-pong between two threads on two flags, each reset by its only
// waiter: no wake-up is lost when Set races with the waiter going to sleep.
TEST(WakeFlagTest, NoWakeUpIsLostBetweenTwoThreads)
{
    constexpr int kRounds = 20000;
    WakeFlag ping;
    WakeFlag pong;
    std::atomic<bool> stop{false};
    int count = 0;
    std::thread partner([&] {
        for (;;) {
            ping.Wait();
            ping.Reset();
            if (stop.load()) {
                return;
            }
            ++count;
            pong.Set();
        }
    });
    int answered = 0;
    while (answered < kRounds) {
        ping.Set();
        if (!pong.WaitUntil(DefaultDeadline())) {
            break;
        }
        pong.Reset();
        ++answered;
    }
    stop.store(true);
    ping.Set();
    partner.join();
    EXPECT_EQ(answered, kRounds);
    EXPECT_EQ(count, answered);
}

} // namespace
} // namespace Varnel::Tasks
