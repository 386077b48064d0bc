/*
 * Checks the executors that a DefaultTaskExecutorProvider hands out: their names, worker counts,
 * identity across calls and life beyond the provider. WorkerNames keeps a given number of workers
 * busy at the same moment and collects the thread names they report. Tests that depend on the size
 * of the general pool set or clear VARNEL_THREAD_COUNT before they build the provider.
 */
#include "task_executor/task_executor_provider.h"

#include "test_support/scoped_env.h"
#include "test_support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

using Varnel::Testing::kDefaultWaitDeadline;
using Varnel::Testing::ScopedEnv;

std::string CurrentThreadName()
{
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Names of the workers of `executor`: `count` tasks that hold their worker
// until all of them have started, so each runs on a different worker. Fails
// (at the deadline) when the executor has fewer workers.
std::vector<std::string> WorkerNames(Tasks::TaskExecutor& executor, std::size_t count)
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t started = 0;
    std::vector<std::string> names;
    std::set<std::thread::id> threads;
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < count; ++i) {
        // Shared with the task, so the promise outlives set_value even when the caller has already
        // moved on.
        auto promise = std::make_shared<std::promise<void>>();
        done.push_back(promise->get_future());
        executor.RunAsync(
            [&, promise] {
                std::unique_lock lock(mutex);
                ++started;
                names.push_back(CurrentThreadName());
                threads.insert(std::this_thread::get_id());
                arrived.notify_all();
                // The last task to arrive finds the count reached and goes straight on, and its
                // notify releases the others. With one worker and a count of 2, the first task
                // times out and the second runs on the same thread, so one id is recorded instead
                // of two.
                arrived.wait_for(lock, kDefaultWaitDeadline, [&] { return started == count; });
                // The caller's locals go away once the promise is set.
                lock.unlock();
                promise->set_value();
            },
            "WorkerNames", 0);
    }
    // The tasks use the locals above by reference, so all must be done with them before names is
    // read without the lock and the function returns.
    for (auto& future : done) {
        future.wait();
    }
    EXPECT_EQ(threads.size(), count);
    return names;
}

TEST(DefaultTaskExecutorProviderTest, CreatesTheThreeNamedExecutors)
{
    ScopedEnv threads("VARNEL_THREAD_COUNT", "3");
    DefaultTaskExecutorProvider provider;

    struct Case {
        const char* name;
        std::shared_ptr<Tasks::TaskExecutor> executor;
        std::size_t workers;
    };
    const std::vector<Case> cases = {
        {"TaskWorker", provider.GetGeneralExecutor(), 3},
        {"RenderTaskWorker", provider.GetRenderExecutor(), 1},
        {"MemoryDeleterTaskWorker", provider.GetMemoryDeleterExecutor(), 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_NE(testCase.executor, nullptr);
        EXPECT_EQ(testCase.executor->Name(), testCase.name);
        EXPECT_EQ(testCase.executor->ThreadCount(), testCase.workers);
        // Thread names are cut to the 15 bytes the platform allows.
        const std::string threadName = std::string(testCase.name).substr(0, 15);
        // RenderTaskWorker has 16 characters, so its thread reports RenderTaskWorke, while
        // TaskWorker fits whole.
        EXPECT_THAT(WorkerNames(*testCase.executor, testCase.workers),
                    ::testing::Each(threadName));
    }
}

TEST(DefaultTaskExecutorProviderTest, GeneralPoolDefaultsToHardwareThreads)
{
    ScopedEnv threads("VARNEL_THREAD_COUNT", std::nullopt);
    DefaultTaskExecutorProvider provider;
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown, and the pool still needs one
    // worker.
    EXPECT_EQ(provider.GetGeneralExecutor()->ThreadCount(), hardware == 0 ? 1u : hardware);
}

TEST(DefaultTaskExecutorProviderTest, AccessorsReturnTheSameExecutorEveryTime)
{
    DefaultTaskExecutorProvider provider;
    EXPECT_EQ(provider.GetGeneralExecutor(), provider.GetGeneralExecutor());
    EXPECT_EQ(provider.GetRenderExecutor(), provider.GetRenderExecutor());
    EXPECT_EQ(provider.GetMemoryDeleterExecutor(), provider.GetMemoryDeleterExecutor());
    EXPECT_NE(provider.GetGeneralExecutor(), provider.GetRenderExecutor());
    EXPECT_NE(provider.GetRenderExecutor(), provider.GetMemoryDeleterExecutor());
}

TEST(DefaultTaskExecutorProviderTest, ExecutorOutlivesTheProviderWhileHeld)
{
    auto provider = std::make_unique<DefaultTaskExecutorProvider>();
    std::shared_ptr<Tasks::TaskExecutor> render = provider->GetRenderExecutor();
    provider.reset();

    std::promise<void> ran;
    render->RunAsync([&ran] { ran.set_value(); }, "AfterProvider", 0);
    EXPECT_EQ(ran.get_future().wait_for(Varnel::Testing::kDefaultWaitDeadline),
              std::future_status::ready);
    // The future can become ready before set_value has returned on the worker. As ran is destroyed
    // before render, the worker must be finished with it before the test ends.
    render->WaitForIdle();
}

} // namespace
} // namespace Varnel::Graph
