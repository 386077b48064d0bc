// Mailbox and task executor figures: mailbox throughput and post-to-handle
// latency with four senders, one-shot task dispatch latency on an idle pool,
// and executor throughput with every worker busy.

#include "task_executor/mailbox.h"
#include "task_executor/task_executor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

namespace {

using Varnel::Mailbox;
using Varnel::Tasks::SteadyNowNanoseconds;
using Varnel::Tasks::TaskExecutor;
using Varnel::Tasks::TaskHandle;

double Percentile(std::vector<int64_t>& samples, double fraction)
{
    if (samples.empty()) {
        return 0.0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index),
                     samples.end());
    return static_cast<double>(samples[index]);
}

// Four threads post time-stamped messages as fast as they can to one mailbox
// on a one-worker executor: throughput. The handler records each message's
// post-to-handle latency, which here is mostly time spent queued. The second
// argument picks Send (1: each message gets a future, dropped at once) or
// Post (0: no future).
void BM_MailboxFourSenders(benchmark::State& state)
{
    constexpr int kSenders = 4;
    const auto perSender = static_cast<int>(state.range(0));
    const bool withFuture = state.range(1) != 0;
    const int perRound = kSenders * perSender;

    TaskExecutor executor(1, "MailboxBench");
    std::vector<int64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(perRound) * 64);
    int handledThisRound = 0;  // handler only
    std::promise<void> roundDone;
    Mailbox<int64_t> mailbox(executor, [&](int64_t postedAt) {
        latencies.push_back(SteadyNowNanoseconds() - postedAt);
        if (++handledThisRound == perRound) {
            roundDone.set_value();
        }
    });

    int64_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        handledThisRound = 0;
        roundDone = std::promise<void>();
        auto done = roundDone.get_future();
        std::atomic<bool> go{false};
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&] {
                go.wait(false);
                for (int i = 0; i < perSender; ++i) {
                    if (withFuture) {
                        // The future is not needed: completion is counted above.
                        (void)mailbox.Send(SteadyNowNanoseconds(), false);
                    } else {
                        mailbox.Post(SteadyNowNanoseconds());
                    }
                }
            });
        }
        state.ResumeTiming();
        go = true;
        go.notify_all();
        for (auto& sender : senders) {
            sender.join();
        }
        done.wait();
        total += perRound;
    }
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(total),
                                                      benchmark::Counter::kIsRate);
    state.counters["p50_latency_ns"] = Percentile(latencies, 0.50);
    state.counters["p99_latency_ns"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_MailboxFourSenders)
    ->Args({25'000, 1})
    ->Args({25'000, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same four senders, each waiting for its message to be handled before
// sending the next: post-to-handle latency without a standing queue.
void BM_MailboxFourSendersClosedLoop(benchmark::State& state)
{
    constexpr int kSenders = 4;
    const auto perSender = static_cast<int>(state.range(0));

    TaskExecutor executor(1, "MailboxBench");
    std::vector<int64_t> latencies;  // handler only
    Mailbox<int64_t> mailbox(executor, [&](int64_t postedAt) {
        latencies.push_back(SteadyNowNanoseconds() - postedAt);
    });

    int64_t total = 0;
    for (auto _ : state) {
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&] {
                for (int i = 0; i < perSender; ++i) {
                    mailbox.Send(SteadyNowNanoseconds(), false).Wait();
                }
            });
        }
        for (auto& sender : senders) {
            sender.join();
        }
        total += kSenders * perSender;
    }
    executor.WaitForIdle();
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(total),
                                                      benchmark::Counter::kIsRate);
    state.counters["p50_latency_ns"] = Percentile(latencies, 0.50);
    state.counters["p99_latency_ns"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_MailboxFourSendersClosedLoop)->Arg(5'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One one-shot task per iteration on an idle pool: the time from EnableTask to
// the body starting (the body stamps it; the pool is idle before each post).
void BM_OneShotDispatchLatencyIdlePool(benchmark::State& state)
{
    TaskExecutor executor(static_cast<std::size_t>(state.range(0)), "DispatchBench");
    std::vector<int64_t> latencies;
    std::atomic<int64_t> startedAt{0};
    for (auto _ : state) {
        startedAt.store(0);
        auto task = executor.CreateTask(
            [&](TaskHandle&) {
                startedAt.store(SteadyNowNanoseconds());
                startedAt.notify_one();
            },
            "Dispatch", 0, 0);
        const int64_t postedAt = SteadyNowNanoseconds();
        task.EnableTask();
        startedAt.wait(0);
        latencies.push_back(startedAt.load() - postedAt);
        state.PauseTiming();
        executor.WaitForIdle();
        state.ResumeTiming();
    }
    state.counters["p50_latency_ns"] = Percentile(latencies, 0.50);
    state.counters["p99_latency_ns"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_OneShotDispatchLatencyIdlePool)->Arg(1)->Arg(4)->UseRealTime();

// Every worker is held busy while a burst of short functions is queued; the
// timed part is draining the burst once the workers are let go, so it
// measures the executor's own dispatch rate rather than the poster's. The
// argument is the busy work per function in nanoseconds.
void BM_ExecutorThroughputAllWorkersBusy(benchmark::State& state)
{
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    TaskExecutor executor(workers, "ThroughputBench");
    const int64_t workNs = state.range(0);
    constexpr int kBurst = 100'000;
    int64_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::atomic<unsigned> held{0};
        std::atomic<bool> release{false};
        for (unsigned w = 0; w < workers; ++w) {
            executor.RunAsync(
                [&] {
                    ++held;
                    held.notify_all();
                    release.wait(false);
                },
                "Hold", 0);
        }
        for (unsigned seen = held.load(); seen < workers; seen = held.load()) {
            held.wait(seen);
        }
        for (int i = 0; i < kBurst; ++i) {
            executor.RunAsync(
                [workNs] {
                    const int64_t until = SteadyNowNanoseconds() + workNs;
                    while (workNs > 0 && SteadyNowNanoseconds() < until) {
                    }
                },
                "Burst", 0);
        }
        state.ResumeTiming();
        release = true;
        release.notify_all();
        executor.WaitForIdle();
        total += kBurst;
    }
    state.counters["workers"] = workers;
    state.counters["tasks_per_s"] = benchmark::Counter(static_cast<double>(total),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExecutorThroughputAllWorkersBusy)
    ->Arg(0)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
