// Pipe throughput: records of 256 KiB, each an OwnedSpan<uint8_t> over a
// pooled buffer (as raw device transfers are wrapped, without copying), pushed
// by the benchmark thread and consumed by a second thread.
//
//   BM_PipeQueued           the consumer learns of records through the push
//                           callback and pops them from the queue;
//   BM_PipeDirectToMailbox  direct delivery: the data callback hands each
//                           record to the consumer's mailbox (as a node does);
//   BM_PipeDirectInline     direct delivery consumed on the pushing thread.
//
// The consumer reads the first and the last byte of every record. Bytes per
// second count the record payloads moved through the pipe.

#include "graph_data/owned_span.h"
#include "graph_data/pipe.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Varnel::Graph::DataPtr;
using Varnel::Graph::OwnedSpan;
using Varnel::Graph::Pipe;
using Varnel::Graph::PipeReader;
using Varnel::Graph::RegistrationHandle;

constexpr std::size_t kRecordBytes = 256 * 1024;
// Record n uses buffer n % 64, while up to 1024 records can be in flight within an iteration, so
// records 0 and 64 may share bytes. That works because the buffers are only read once they are
// filled.
constexpr std::size_t kPoolSize = 64;
constexpr int kRecordsPerIteration = 1024;

// Filling the buffers in the constructor writes their pages before timing starts. Each benchmark
// declares its pool ahead of its pipe, so the pool is destroyed after the pipe.
class BufferPool {
public:
    BufferPool() : mBuffers(kPoolSize, std::vector<uint8_t>(kRecordBytes, 0x5a)) {}

    DataPtr MakeRecord(std::size_t index) {
        std::vector<uint8_t>& buffer = mBuffers[index % kPoolSize];
        // The no-op deleter leaves the buffer with the pool, so a record must not be read after
        // the pool is gone.
        return std::make_shared<const OwnedSpan<uint8_t>>(buffer.data(), buffer.size(),
                                                          [](uint8_t*) {});
    }

private:
    std::vector<std::vector<uint8_t>> mBuffers;
};

// The cast is unchecked: each record must be a non-empty OwnedSpan<uint8_t>. With the pool's fill
// the result is 0x5a + 0x5a = 180.
uint64_t Touch(const DataPtr& record) {
    const auto& span = static_cast<const OwnedSpan<uint8_t>&>(*record).GetSpan();
    return static_cast<uint64_t>(span.front()) + span.back();
}

// A wake-up only means that the value moved away from current, perhaps still below target, so it
// is loaded and compared again. The acquire loads pair with the release in Count.
void WaitForCount(std::atomic<uint64_t>& counter, uint64_t target) {
    uint64_t current = counter.load(std::memory_order_acquire);
    while (current < target) {
        counter.wait(current, std::memory_order_acquire);
        current = counter.load(std::memory_order_acquire);
    }
}

void Count(std::atomic<uint64_t>& counter, uint64_t amount) {
    counter.fetch_add(amount, std::memory_order_release);
    counter.notify_all();
}

void Report(benchmark::State& state) {
    const int64_t records = static_cast<int64_t>(state.iterations()) * kRecordsPerIteration;
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(records * static_cast<int64_t>(kRecordBytes));
}

void BM_PipeQueued(benchmark::State& state) {
    BufferPool pool;
    Pipe pipe;
    PipeReader reader(pipe);
    std::atomic<uint64_t> signal{0};
    std::atomic<uint64_t> consumed{0};
    std::atomic<bool> stop{false};
    RegistrationHandle push = reader.RegisterPushCallback([&] { Count(signal, 1); });

    std::thread consumer([&] {
        uint64_t sum = 0;
        // The signal is read before the queue is drained. A push signalled during the drain then
        // makes the value differ from seen, and the wait below returns at once; reading it after
        // the drain could put the consumer to sleep with a record still queued.
        uint64_t seen = signal.load(std::memory_order_acquire);
        while (!stop.load(std::memory_order_acquire)) {
            uint64_t taken = 0;
            while (DataPtr record = reader.TryPop()) {
                sum += Touch(record);
                ++taken;
            }
            if (taken > 0) {
                Count(consumed, taken);
            }
            signal.wait(seen, std::memory_order_acquire);
            seen = signal.load(std::memory_order_acquire);
        }
        benchmark::DoNotOptimize(sum);
    });

    uint64_t pushed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerIteration; ++i) {
            pipe.Push(pool.MakeRecord(pushed++));
        }
        // Both counts are cumulative, so the second iteration waits for 2048. The wait keeps the
        // consumer's work inside the measured time.
        WaitForCount(consumed, pushed);
    }
    // The flag must be set before the signal is raised. In the other order the consumer could
    // wake, find stop still false and wait again with nothing left to wake it.
    stop.store(true, std::memory_order_release);
    Count(signal, 1);
    consumer.join();
    Report(state);
}
BENCHMARK(BM_PipeQueued)->UseRealTime();

void BM_PipeDirectToMailbox(benchmark::State& state) {
    BufferPool pool;
    Pipe pipe;
    PipeReader reader(pipe);
    std::mutex mailboxMutex;  // guards mailbox and stop
    std::condition_variable mailboxChanged;
    std::deque<DataPtr> mailbox;
    bool stop = false;
    std::atomic<uint64_t> consumed{0};
    RegistrationHandle data = reader.RegisterDataCallback([&](DataPtr record) {
        bool wasEmpty = false;
        {
            std::lock_guard lock(mailboxMutex);
            wasEmpty = mailbox.empty();
            mailbox.push_back(std::move(record));
        }
        // The consumer takes the whole mailbox at once and waits only while it is empty, so only
        // the push that ends the emptiness has to notify.
        if (wasEmpty) {
            mailboxChanged.notify_one();
        }
    });

    std::thread consumer([&] {
        uint64_t sum = 0;
        std::deque<DataPtr> batch;
        for (;;) {
            {
                std::unique_lock lock(mailboxMutex);
                mailboxChanged.wait(lock, [&] { return stop || !mailbox.empty(); });
                // Reached with an empty mailbox only when stop is set, so records still waiting at
                // the stop are consumed first.
                if (mailbox.empty()) {
                    break;
                }
                // The batch is empty here, so the swap empties the mailbox and the records are
                // read without holding the lock.
                batch.swap(mailbox);
            }
            for (const DataPtr& record : batch) {
                sum += Touch(record);
            }
            // The size is taken before clear() resets it, and the records are released before the
            // count lets the pushing thread go on.
            const uint64_t taken = batch.size();
            batch.clear();
            Count(consumed, taken);
        }
        benchmark::DoNotOptimize(sum);
    });

    uint64_t pushed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerIteration; ++i) {
            pipe.Push(pool.MakeRecord(pushed++));
        }
        WaitForCount(consumed, pushed);
    }
    {
        // Setting stop under the mutex keeps the change from falling between the consumer's check
        // of the predicate and its sleep, where the notification would be lost.
        std::lock_guard lock(mailboxMutex);
        stop = true;
    }
    mailboxChanged.notify_one();
    consumer.join();
    Report(state);
}
BENCHMARK(BM_PipeDirectToMailbox)->UseRealTime();

void BM_PipeDirectInline(benchmark::State& state) {
    BufferPool pool;
    Pipe pipe;
    PipeReader reader(pipe);
    uint64_t sum = 0;
    // The callback runs inside Push, so sum needs no atomic and the loop needs no wait for a
    // consumer.
    RegistrationHandle data =
        reader.RegisterDataCallback([&](DataPtr record) { sum += Touch(record); });
    uint64_t pushed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerIteration; ++i) {
            pipe.Push(pool.MakeRecord(pushed++));
        }
    }
    benchmark::DoNotOptimize(sum);
    Report(state);
}
BENCHMARK(BM_PipeDirectInline)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
