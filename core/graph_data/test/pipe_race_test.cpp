// Connecting a reader while another thread pushes: no record may be left in
// the queue behind the reader's drain, and the end of the stream must reach
// the reader exactly once, after the last record.

#include "graph_data/pipe.h"

#include "recording_reader.h"
#include "test_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

using PipeTesting::NumberedRecord;
using PipeTesting::NumberOf;
using PipeTesting::RecordingReader;

constexpr std::chrono::seconds kDeadline{30};

std::vector<int64_t> Numbers(const std::vector<DataPtr>& records) {
    std::vector<int64_t> numbers;
    for (const DataPtr& record : records) {
        numbers.push_back(NumberOf(record));
    }
    return numbers;
}

std::vector<int64_t> ExpectedStream(int64_t count) {
    std::vector<int64_t> numbers;
    for (int64_t i = 0; i < count; ++i) {
        numbers.push_back(i);
    }
    numbers.push_back(-1);  // PipeDone
    return numbers;
}

// A record whose first SizeInBytes call blocks until released. A queued push
// asks for the size after it has found the pipe in queued mode and before it
// takes the pipe lock: the window in which a reader may switch the pipe to
// direct delivery and drain it.
class GatedRecord : public NumberedRecord {
public:
    GatedRecord(std::promise<void>& entered, std::shared_future<void> release)
        : NumberedRecord(0), mEntered(entered), mRelease(std::move(release)) {}

    uint64_t SizeInBytes() const override {
        if (!mGated.exchange(true)) {
            mEntered.set_value();
            // Bounded: a broken test must not hang.
            (void)mRelease.wait_for(kDeadline);
        }
        return 8;
    }

private:
    std::promise<void>& mEntered;
    std::shared_future<void> mRelease;
    mutable std::atomic<bool> mGated{false};
};

TEST(PipeRaceTest, PushInFlightWhileReaderConnectsIsDeliveredNotStranded) {
    Pipe pipe;
    RecordingReader reader(pipe);
    std::promise<void> entered;
    std::promise<void> release;
    auto record = std::make_shared<const GatedRecord>(entered, release.get_future().share());

    std::thread pusher([&] {
        pipe.Push(record);
        pipe.SetDone();
    });
    ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);
    reader.Connect();  // switches to direct delivery and drains an empty queue
    release.set_value();
    pusher.join();

    ASSERT_TRUE(reader.WaitForDone(kDeadline)) << "the record was stranded in the queue";
    EXPECT_EQ(Numbers(reader.Received()), ExpectedStream(1));
    EXPECT_FALSE(pipe.HasData());
    EXPECT_EQ(pipe.GetQueuedBytes(), 0u);
}

// Many runs, each connecting at a different point of a stream pushed by
// another thread: every record arrives once, in order, followed by one
// PipeDone.
TEST(PipeRaceTest, ConnectingDuringPushesLosesNothingAndEndsOnce) {
    constexpr int kRuns = 400;
    constexpr int64_t kRecords = 64;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int64_t> connectAfter(0, kRecords);

    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Pipe pipe;
        RecordingReader reader(pipe);
        std::atomic<int64_t> pushed{0};
        std::thread pusher([&] {
            for (int64_t i = 0; i < kRecords; ++i) {
                pipe.Push(std::make_shared<const NumberedRecord>(i, 16));
                pushed.store(i + 1, std::memory_order_release);
            }
            pipe.SetDone();
        });

        // Connect once the pusher has got this far (it never waits for us).
        const int64_t threshold = connectAfter(random);
        const auto giveUp = std::chrono::steady_clock::now() + kDeadline;
        while (pushed.load(std::memory_order_acquire) < threshold &&
               std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        reader.Connect();
        pusher.join();

        ASSERT_TRUE(reader.WaitForDone(kDeadline));
        ASSERT_EQ(Numbers(reader.Received()), ExpectedStream(kRecords));
        EXPECT_EQ(reader.DoneCount(), 1);
        EXPECT_FALSE(pipe.HasData());
        EXPECT_EQ(pipe.GetQueuedBytes(), 0u);
    }
}

// The end announced by SetDone on one thread and a done callback registered
// on another: the callback runs exactly once, whichever comes first.
TEST(PipeRaceTest, DoneCallbackRacingSetDoneRunsExactlyOnce) {
    constexpr int kRuns = 2000;
    for (int run = 0; run < kRuns; ++run) {
        Pipe pipe;
        PipeReader reader(pipe);
        pipe.Push(std::make_shared<const NumberedRecord>(0));
        std::atomic<int> calls{0};
        std::thread ender([&] {
            pipe.SetDone();
            (void)reader.TryPop();
        });
        RegistrationHandle handle = pipe.RegisterDoneCallback([&] { calls.fetch_add(1); });
        ender.join();
        ASSERT_EQ(calls.load(), 1) << "run " << run;
    }
}

} // namespace
} // namespace Varnel::Graph
