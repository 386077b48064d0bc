#include "handler_threads.h"

#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <memory>
#include <vector>

namespace Varnel::Automation {
namespace {

using Testing::kDefaultWaitDeadline;

// Guards against a blocked handler holding up the calls behind it: every job
// must get a thread while the earlier ones still block, also after idle
// threads beyond the kept number have ended.
TEST(HandlerThreadsTest, EachJobRunsWhileEarlierJobsBlock)
{
    HandlerThreads threads("Test", 1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        constexpr int kBlockedJobs = 4;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::vector<std::promise<void>> started(kBlockedJobs);
        for (auto& start : started) {
            ASSERT_TRUE(threads.Run([&start, released] {
                start.set_value();
                released.wait();
            }));
        }
        // Each job only starts once all before it run, so the last one
        // starting shows that none waited for another to end.
        for (auto& start : started) {
            ASSERT_EQ(start.get_future().wait_for(kDefaultWaitDeadline), std::future_status::ready);
        }
        release.set_value();
    }
}

// Guards the shutdown order: once Stop returns no job runs any more (the
// server then shuts its completion queues down), and later jobs are refused.
TEST(HandlerThreadsTest, StopLetsAcceptedJobsEndAndRefusesLaterOnes)
{
    HandlerThreads threads("Test", 2);
    constexpr int kJobs = 8;
    auto finished = std::make_shared<std::atomic<int>>(0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(threads.Run([finished, released] {
            released.wait();
            finished->fetch_add(1);
        }));
    }
    std::thread stopper([&] { threads.Stop(); });
    release.set_value();
    stopper.join();
    EXPECT_EQ(finished->load(), kJobs);
    bool ran = false;
    EXPECT_FALSE(threads.Run([&ran] { ran = true; }));
    threads.Stop();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace Varnel::Automation
