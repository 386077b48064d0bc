/*
 * Drives a processor group through chained stages, blocked stages, stopping, destruction and
 * errors, checking its pending count, byte count and statistics each time. Records enter with
 * Push, run in a stage on the executor's workers and move on through Emit to whatever was chained
 * under the emitted key. The fixture shares one executor and one group per test, and a test waits
 * for the group to go idle before it reads what the stages wrote. Where a record must stay inside
 * a stage, a pair of promises holds it there, so the counts in between don't depend on timing.
 */
#include "data_processing/processor_group.h"

#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>

namespace Varnel {
namespace {

struct Number {
    int value = 0;
};
// A fixed size keeps the expected byte counts simple: four queued numbers are 16 bytes.
uint64_t ProcessorRecordBytes(const Number&) { return 4; }

struct Text {
    std::string value;
};
uint64_t ProcessorRecordBytes(const Text& text) { return text.value.size(); }

struct SharedText {
    std::shared_ptr<std::string> value;
};
// Measured through the pointer, so the result changes when another holder resizes the string; the
// pointer must not be null.
uint64_t ProcessorRecordBytes(const SharedText& text) { return text.value->size(); }

constexpr std::chrono::milliseconds kBudget{100};

class ProcessorTest : public testing::Test {
protected:
    // Declared before mGroup, whose initializer uses it; members are initialized in declaration
    // order.
    std::shared_ptr<Tasks::TaskExecutor> mExecutor = std::make_shared<Tasks::TaskExecutor>(2, "ProcessorTest");
    std::shared_ptr<ProcessorGroup> mGroup = std::make_shared<ProcessorGroup>(mExecutor);

    void WaitIdle() { ASSERT_TRUE(mGroup->WaitForIdleFor(Testing::kDefaultWaitDeadline)); }
};

TEST_F(ProcessorTest, ChainedStagesKeepOrderAndTheGroupReportsIdleOnce)
{
    std::vector<std::string> seen;  // written by the sink's task only
    auto sink = mGroup->AddProcessor<Text>(
        "Sink", [&](ProcessorContext<Text>&, Text& text) { seen.push_back(text.value); }, kBudget);
    auto root = mGroup->AddProcessor<Number, Text>(
        "Root",
        [](ProcessorContext<Number, Text>& context, Number& number) {
            // The key is the remainder: 6 goes out under key 0 as "6", while 7 goes out under key
            // 1, which has no downstream.
            context.Emit(number.value % 2, Text{std::to_string(number.value)});  // odd keys go nowhere
        },
        kBudget);
    EXPECT_EQ(root->Chain(0, sink), sink);

    int completions = 0;
    mGroup->SetCompletionCallback([&] { ++completions; });
    for (int i = 0; i < 200; ++i) {
        root->Push(Number{i});
    }
    WaitIdle();
    ASSERT_TRUE(Testing::WaitUntil([&] { return completions == 1; }));
    ASSERT_EQ(seen.size(), 100u);
    // Of 0 to 199 the even values arrive in push order, so index 99 must hold "198".
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i], std::to_string(2 * i));
    }
    const auto statistics = mGroup->GetStatistics();
    ASSERT_EQ(statistics.size(), 2u);
    EXPECT_EQ(statistics[0].name, "Sink");
    // The root counts all 200 records it took, including the 100 whose output had no downstream.
    EXPECT_EQ(statistics[0].processedCount, 100u);
    EXPECT_EQ(statistics[1].processedCount, 200u);
    EXPECT_EQ(mGroup->GetQueuedBytes(), 0u);

    // Another burst: no callback is stored, so none runs.
    root->Push(Number{0});
    WaitIdle();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(mGroup->GetErrorCount(), 0u);
}

// A record's buffer may change while the record waits (another channel's
// stage works on it): the record takes off the bytes it counted when pushed,
// so the queued bytes come back to 0.
TEST_F(ProcessorTest, ARecordTakesOffTheBytesItCountedWhenPushed)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    auto blocking = mGroup->AddProcessor<SharedText>(
        "Blocking",
        [&, first = true](ProcessorContext<SharedText>&, SharedText&) mutable {
            // Only the first record blocks. A second set_value on the same promise would throw.
            if (first) {
                first = false;
                started.set_value();
                released.wait();
            }
        },
        kBudget);
    blocking->Push(SharedText{std::make_shared<std::string>("abc")});
    // From here the first record is inside the stage, so the next one has to wait in the queue.
    started.get_future().wait();
    auto buffer = std::make_shared<std::string>(10, 'x');
    blocking->Push(SharedText{buffer});
    // 3 bytes of "abc", still counted while in the stage, plus 10 queued.
    EXPECT_EQ(blocking->GetStatistics().queuedBytes, 13);
    // Measuring again on removal would take off 3 + 4 = 7 bytes and leave 6 behind.
    buffer->resize(4);  // changed while queued
    release.set_value();
    WaitIdle();
    EXPECT_EQ(blocking->GetStatistics().queuedBytes, 0);
    EXPECT_EQ(mGroup->GetQueuedBytes(), 0u);
}

TEST_F(ProcessorTest, IdleGroupRunsACallbackAtOnce)
{
    mGroup->WaitForIdle();
    int calls = 0;
    mGroup->SetCompletionCallback([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    // Makes the group busy without any record, so the next two callbacks are stored instead of
    // run.
    mGroup->AddPendingCount(1);
    mGroup->SetCompletionCallback([&] { calls += 10; });
    mGroup->SetCompletionCallback([&] { calls += 100; });  // replaces the first
    mGroup->AddPendingCount(-1);
    // 1 from the immediate call plus 100 from the stored one; 111 would mean that the replaced
    // callback ran too.
    EXPECT_EQ(calls, 101);
}

TEST_F(ProcessorTest, StoppingTakesQueuedRecordsOutOfThePendingCount)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    int processed = 0;
    auto blocking = mGroup->AddProcessor<Number>(
        "Blocking",
        [&, first = true](ProcessorContext<Number>&, Number&) mutable {
            if (first) {
                first = false;
                started.set_value();
                released.wait();
            }
            ++processed;
        },
        kBudget);
    for (int i = 0; i < 4; ++i) {
        blocking->Push(Number{i});
    }
    started.get_future().wait();
    EXPECT_EQ(mGroup->GetPendingCount(), 4);
    // The record in the stage still counts until it is done.
    EXPECT_EQ(blocking->GetStatistics().queuedBytes, 16);
    // Returns while the first record is still held in the stage. The three waiting records leave
    // the pending count, which drops from 4 to 1.
    blocking->Stop(true);
    EXPECT_EQ(mGroup->GetPendingCount(), 1);
    blocking->Push(Number{9});
    EXPECT_EQ(mGroup->GetPendingCount(), 1);
    // The three waiting records still show in this count, and the push after the stop adds none.
    EXPECT_EQ(blocking->GetStatistics().queuedCount, 3u);
    release.set_value();
    WaitIdle();
    // The group goes idle once the held record is done; the other three never reach the stage.
    EXPECT_EQ(processed, 1);
}

TEST_F(ProcessorTest, DestroyingAnUnstoppedProcessorTakesItsQueueOutOfThePendingCount)
{
    // One worker, kept busy, so the processor's task cannot run.
    auto executor = std::make_shared<Tasks::TaskExecutor>(1, "Busy");
    ProcessorGroup group(executor);
    std::promise<void> release;
    std::promise<void> busy;
    executor->RunAsync(
        [&, released = release.get_future().share()] {
            busy.set_value();
            released.wait();
        },
        "Blocker", 0);
    // Without this wait the processor's task could get the worker before the blocker does.
    busy.get_future().wait();
    {
        // Built directly instead of through AddProcessor, so the pointer held by this scope ends
        // with it.
        auto processor = std::make_shared<Processor<Number>>(
            &group, *executor, "Loose", [](ProcessorContext<Number>&, Number&) {}, kBudget);
        processor->Push(Number{1});
        processor->Push(Number{2});
        EXPECT_EQ(group.GetPendingCount(), 2);
    }
    // Read before the worker is released, so the two records can only have been taken off by the
    // destruction, not by processing.
    EXPECT_EQ(group.GetPendingCount(), 0);
    release.set_value();
}

TEST_F(ProcessorTest, ThrowingStageIsReportedAndCountedDown)
{
    std::vector<int> seen;
    auto stage = mGroup->AddProcessor<Number>(
        "Fragile",
        [&](ProcessorContext<Number>&, Number& number) {
            if (number.value == 1) {
                throw std::runtime_error("bad record");
            }
            seen.push_back(number.value);
        },
        kBudget);
    for (int i = 0; i < 3; ++i) {
        stage->Push(Number{i});
    }
    WaitIdle();
    // The exception costs only its own record: 2 is still processed after 1 has thrown.
    EXPECT_EQ(seen, (std::vector<int>{0, 2}));
    EXPECT_EQ(mGroup->GetErrorCount(), 1u);
    EXPECT_EQ(mGroup->GetFirstError(), std::optional<std::string>("Fragile: bad record"));
    // A record whose stage throws counts as processed as well.
    EXPECT_EQ(stage->GetStatistics().processedCount, 3u);
}

TEST_F(ProcessorTest, ChainingASecondDownstreamUnderAKeyReplacesTheFirst)
{
    // Atomic because A and B are separate stages, which may run on different workers.
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    auto a = mGroup->AddProcessor<Number>("A", [&](ProcessorContext<Number>&, Number&) { ++first; }, kBudget);
    auto b = mGroup->AddProcessor<Number>("B", [&](ProcessorContext<Number>&, Number&) { ++second; }, kBudget);
    auto root = mGroup->AddProcessor<Number, Number>(
        "Root", [](ProcessorContext<Number, Number>& context, Number& n) { context.Emit(0, n); }, kBudget);
    root->Chain(0, a);
    root->Chain(0, b);
    root->Push(Number{1});
    WaitIdle();
    // Had both links been kept, A would have received the record too and this would be 1.
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
}

} // namespace
} // namespace Varnel
