/*
 * Walks through the life of a pipe and its single reader. Pushes are queued and counted in bytes
 * until a data callback is registered; from then on they go straight to that callback. SetDone
 * ends the stream, but the end is announced only once the queue is empty, so popping the last
 * record can itself run the done callbacks. Callbacks are tied to registration handles, which the
 * tests hold for as long as the callback should run. The connection tests at the end watch the
 * same rules through RecordingReader.
 */
#include "graph_data/pipe.h"

#include "recording_reader.h"
#include "test_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using PipeTesting::Numbered;
using PipeTesting::NumberOf;
using PipeTesting::RecordingReader;
using ::testing::ElementsAre;

constexpr std::chrono::seconds kDeadline{30};

// Reduces records to their numbers so that order can be compared as a list; in the expectations
// below, -1 stands for PipeDone.
std::vector<int64_t> Numbers(const std::vector<DataPtr>& records) {
    std::vector<int64_t> numbers;
    for (const DataPtr& record : records) {
        numbers.push_back(NumberOf(record));
    }
    return numbers;
}

// Returns a text in the no-throw case too, so a call that wrongly succeeds shows up as a mismatch.
// An exception of another type passes through and fails the test.
template <typename F>
std::string RuntimeErrorText(F&& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no exception";
}

class PipeTest : public ::testing::Test {
protected:
    Pipe mPipe;
    // Built from mPipe, so it must stay declared after it; members are initialized in declaration
    // order and destroyed in reverse.
    PipeReader mReader{mPipe};
    // Callback events in the order they ran.
    std::vector<std::string> mEvents;

    // Takes a member function pointer so that one helper serves the different registrations. The
    // name is captured by value because the callback runs after this call has returned, and the
    // caller must hold on to the handle.
    RegistrationHandle RecordEvent(const std::string& name,
                                   RegistrationHandle (Pipe::*registration)(std::function<void()>)) {
        return (mPipe.*registration)([this, name] { mEvents.push_back(name); });
    }
};

TEST_F(PipeTest, FreshPipeIsEmptyAndNotDone) {
    EXPECT_FALSE(mPipe.HasData());
    EXPECT_FALSE(mReader.HasData());
    EXPECT_FALSE(mPipe.IsFinished());
    EXPECT_FALSE(mPipe.IsDoneObserved());
    EXPECT_EQ(mPipe.GetQueuedBytes(), 0u);
    EXPECT_FALSE(mReader.CheckDone());
    // Asking too early leaves no mark: a CheckDone that answers false does not count as having
    // observed the end.
    EXPECT_FALSE(mPipe.IsDoneObserved());
    // On an empty pipe TryPop gives a null pointer, whereas Pop throws.
    EXPECT_EQ(mReader.TryPop(), nullptr);
}

TEST_F(PipeTest, QueuedRecordsComeOutInOrderAndAreCounted) {
    mPipe.Push(Numbered(1, 10));
    mPipe.Push(Numbered(2, 20));
    EXPECT_TRUE(mReader.HasData());
    EXPECT_EQ(mPipe.GetQueuedBytes(), 30u);

    EXPECT_EQ(NumberOf(mReader.Pop()), 1);
    EXPECT_EQ(mPipe.GetQueuedBytes(), 20u);
    EXPECT_EQ(NumberOf(mReader.TryPop()), 2);
    EXPECT_EQ(mPipe.GetQueuedBytes(), 0u);
    EXPECT_FALSE(mPipe.HasData());
}

TEST_F(PipeTest, EmptyChangedRunsOnlyWhenEmptinessChanges) {
    int changes = 0;
    RegistrationHandle handle = mPipe.RegisterEmptyChangedCallback([&] { ++changes; });
    mPipe.Push(Numbered(1));
    // The first push makes the pipe non-empty and counts as one change. The second push and the
    // first pop leave it non-empty, and only the second pop empties it again.
    EXPECT_EQ(changes, 1);
    mPipe.Push(Numbered(2));
    EXPECT_EQ(changes, 1);
    (void)mReader.Pop();
    EXPECT_EQ(changes, 1);
    (void)mReader.Pop();
    EXPECT_EQ(changes, 2);
}

TEST_F(PipeTest, PushCallbacksRunAfterEveryQueuedPush) {
    std::vector<bool> sawData;
    // The callback asks the reader from inside the push, so true means that the record was already
    // queued when the callback ran.
    RegistrationHandle handle =
        mReader.RegisterPushCallback([&] { sawData.push_back(mReader.HasData()); });
    mPipe.Push(Numbered(1));
    mPipe.Push(Numbered(2));
    EXPECT_THAT(sawData, ElementsAre(true, true));
}

TEST_F(PipeTest, SetDoneOnEmptyPipeAnnouncesTheEndEveryTime) {
    RegistrationHandle handle = RecordEvent("done", &Pipe::RegisterDoneCallback);
    mPipe.SetDone();
    EXPECT_THAT(mEvents, ElementsAre("done"));
    EXPECT_TRUE(mPipe.IsFinished());
    // The announcement is repeated, not suppressed, so a done callback on a queued pipe must cope
    // with running more than once.
    mPipe.SetDone();
    EXPECT_THAT(mEvents, ElementsAre("done", "done"));
}

// The end reaches the done callbacks only with the last queued record, after
// the emptiness change.
TEST_F(PipeTest, DoneWaitsForTheLastQueuedRecord) {
    RegistrationHandle empty = RecordEvent("empty-changed", &Pipe::RegisterEmptyChangedCallback);
    bool finishedInCallback = false;
    RegistrationHandle done = mReader.RegisterDoneCallback([&] {
        mEvents.push_back("done");
        finishedInCallback = mPipe.IsFinished();
    });
    for (int i = 0; i < 3; ++i) {
        mPipe.Push(Numbered(i));
    }
    // Drops the emptiness change caused by the first push, so that only events from SetDone
    // onwards are compared.
    mEvents.clear();
    mPipe.SetDone();
    (void)mReader.Pop();
    (void)mReader.Pop();
    EXPECT_TRUE(mEvents.empty());
    EXPECT_FALSE(mPipe.IsFinished());
    (void)mReader.Pop();
    EXPECT_THAT(mEvents, ElementsAre("empty-changed", "done"));
    EXPECT_TRUE(finishedInCallback);
}

TEST_F(PipeTest, DoneCallbackRegisteredOnFinishedPipeRunsAtOnce) {
    mPipe.SetDone();
    int calls = 0;
    RegistrationHandle handle = mReader.RegisterDoneCallback([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    // The callback ran during registration and was not kept, so there is nothing for the handle to
    // remove. Resetting it has no effect, and the later SetDone does not run the callback again.
    EXPECT_FALSE(handle.Valid());
    handle.Reset();
    mPipe.SetDone();
    EXPECT_EQ(calls, 1);
}

TEST_F(PipeTest, CheckDoneMarksTheEndObserved) {
    EXPECT_FALSE(mReader.CheckDone());
    EXPECT_FALSE(mPipe.IsDoneObserved());
    mPipe.SetDone();
    // Ending the stream and the reader noticing it are separate states; only a CheckDone that
    // answers true sets the second.
    EXPECT_FALSE(mPipe.IsDoneObserved());
    EXPECT_TRUE(mReader.CheckDone());
    EXPECT_TRUE(mPipe.IsDoneObserved());
}

TEST_F(PipeTest, DirectDeliveryBypassesQueueAndAcceptsPushesAfterDone) {
    std::vector<DataPtr> delivered;
    int pushCallbacks = 0;
    RegistrationHandle push = mReader.RegisterPushCallback([&] { ++pushCallbacks; });
    mPipe.Push(Numbered(1, 10));
    // Switches the pipe to direct delivery but does not drain it: record 1 stays queued, which is
    // why the byte count below remains 10 after a 20-byte push.
    RegistrationHandle data =
        mReader.RegisterDataCallback([&](DataPtr record) { delivered.push_back(record); });
    ASSERT_EQ(pushCallbacks, 1);

    mPipe.Push(Numbered(2, 20));
    EXPECT_THAT(Numbers(delivered), ElementsAre(2));
    EXPECT_EQ(mPipe.GetQueuedBytes(), 10u);
    // Push callbacks belong to the queue, so a directly delivered record does not run them.
    EXPECT_EQ(pushCallbacks, 1);

    // The record queued before the switch stays until popped.
    EXPECT_EQ(NumberOf(mReader.Pop()), 1);

    mPipe.SetDone();
    // Accepted only because delivery is direct; on a pipe still in queued mode the same push
    // throws.
    mPipe.Push(Numbered(3, 30));
    EXPECT_THAT(Numbers(delivered), ElementsAre(2, 3));
    EXPECT_FALSE(mPipe.HasData());
}

TEST_F(PipeTest, DirectDeliveryStaysAfterTheCallbackIsGone) {
    int delivered = 0;
    RegistrationHandle data = mReader.RegisterDataCallback([&](DataPtr) { ++delivered; });
    // Removes the callback but does not switch the pipe back to queuing, so the next record is
    // neither delivered nor kept.
    data.Reset();
    mPipe.Push(Numbered(1));
    EXPECT_EQ(delivered, 0);
    EXPECT_FALSE(mPipe.HasData());
}

TEST_F(PipeTest, RemovedCallbacksNoLongerRun) {
    int done = 0;
    RegistrationHandle handle = mReader.RegisterDoneCallback([&] { ++done; });
    handle.Reset();
    mPipe.SetDone();
    EXPECT_EQ(done, 0);
}

TEST_F(PipeTest, MisuseIsRefusedWithoutChangingThePipe) {
    struct Case {
        std::string mName;
        std::function<void(Pipe&, PipeReader&)> mCall;
        std::string mText;
    };
    const std::vector<Case> cases = {
        {"push of an empty pointer", [](Pipe& pipe, PipeReader&) { pipe.Push(nullptr); },
         "You may not push NULL data onto a pipe"},
        {"queued push after done",
         [](Pipe& pipe, PipeReader&) {
             pipe.SetDone();
             pipe.Push(Numbered(1));
         },
         "You may not push data onto a pipe that has been marked as done"},
        {"pop of an empty pipe", [](Pipe&, PipeReader& reader) { (void)reader.Pop(); },
         "Pipe is empty"},
        {"second reader", [](Pipe& pipe, PipeReader&) { PipeReader second(pipe); },
         "A pipe can only have one reader"},
        {"empty data callback",
         [](Pipe&, PipeReader& reader) { (void)reader.RegisterDataCallback(nullptr); },
         "Cannot register a nullptr function"},
        {"empty done callback",
         [](Pipe& pipe, PipeReader&) { (void)pipe.RegisterDoneCallback(nullptr); },
         "Cannot register a nullptr function"},
        {"empty done callback on a finished pipe",
         [](Pipe& pipe, PipeReader& reader) {
             // The null check has to come before the shortcut that runs a callback at once on a
             // finished pipe.
             pipe.SetDone();
             (void)reader.RegisterDoneCallback(nullptr);
         },
         "Cannot register a nullptr function"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        // Each case gets its own pipe, since some of them finish it, and its own reader, which the
        // second-reader case relies on.
        Pipe pipe;
        PipeReader reader(pipe);
        EXPECT_EQ(RuntimeErrorText([&] { testCase.mCall(pipe, reader); }), testCase.mText);
        EXPECT_FALSE(pipe.HasData());
        EXPECT_EQ(pipe.GetQueuedBytes(), 0u);
    }
}

TEST(PipeReaderTest, OnlyOneReaderAtATime) {
    Pipe pipe;
    // Held in an optional so that the reader can be destroyed in the middle of the test.
    std::optional<PipeReader> first(std::in_place, pipe);
    // The braces matter: with parentheses this statement would declare a new variable called pipe
    // instead of building a reader from the existing one.
    EXPECT_THROW(PipeReader{pipe}, std::runtime_error);
    // A copy of the writing end does not make room for a second reader.
    const Pipe copy = pipe;
    EXPECT_THROW(PipeReader{copy}, std::runtime_error);
    // Nor does moving the reader.
    PipeReader moved = std::move(*first);
    // Destroys a reader that has been moved from; this must not free the place now held by the new
    // one.
    first.reset();
    EXPECT_THROW(PipeReader{pipe}, std::runtime_error);
    {
        // Takes over the place and gives it up at the end of this block, although the emptied
        // moved object lives on.
        PipeReader released = std::move(moved);
    }
    // With the reader gone, the pipe may get a new one.
    PipeReader next(pipe);
    pipe.Push(Numbered(7));
    EXPECT_EQ(NumberOf(next.Pop()), 7);
}

TEST_F(PipeTest, ExceptionFromCallbackPropagatesAfterTheRecordIsQueued) {
    RegistrationHandle push =
        mReader.RegisterPushCallback([] { throw std::runtime_error("callback failed"); });
    EXPECT_EQ(RuntimeErrorText([&] { mPipe.Push(Numbered(1, 5)); }), "callback failed");
    // The record is queued before the callbacks run and is not rolled back, so a caller that
    // catches the exception and pushes again would queue it twice.
    EXPECT_EQ(mPipe.GetQueuedBytes(), 5u);
    EXPECT_EQ(NumberOf(mReader.Pop()), 1);
}

// A node connecting to a pipe that is already done and empty gets exactly one
// PipeDone and nothing else.
TEST(PipeConnectionTest, FinishedPipeYieldsOnePipeDone) {
    Pipe pipe;
    pipe.SetDone();
    RecordingReader reader(pipe);
    reader.Connect();
    EXPECT_THAT(Numbers(reader.Received()), ElementsAre(-1));
}

// Records queued before the connection come first, in order, then the
// direct ones, then PipeDone.
TEST(PipeConnectionTest, QueuedRecordsPrecedeDirectOnesAndPipeDone) {
    Pipe pipe;
    RecordingReader reader(pipe);
    pipe.Push(Numbered(0));
    pipe.Push(Numbered(1));
    // Connecting drains the two queued records and leaves the pipe in direct delivery, so record 2
    // never enters the queue.
    reader.Connect();
    EXPECT_FALSE(pipe.HasData());
    pipe.Push(Numbered(2));
    EXPECT_EQ(reader.DoneCount(), 0);
    pipe.SetDone();
    ASSERT_TRUE(reader.WaitForDone(kDeadline));
    EXPECT_THAT(Numbers(reader.Received()), ElementsAre(0, 1, 2, -1));
}

TEST(PipeConnectionTest, DoneBeforeConnectionStillEndsAfterTheQueuedRecords) {
    Pipe pipe;
    RecordingReader reader(pipe);
    pipe.Push(Numbered(0));
    pipe.Push(Numbered(1));
    pipe.SetDone();
    // The results are checked without waiting, so both queued records and the end must have been
    // delivered by the time Connect returns.
    reader.Connect();
    EXPECT_THAT(Numbers(reader.Received()), ElementsAre(0, 1, -1));
    EXPECT_EQ(reader.DoneCount(), 1);
}

} // namespace
} // namespace Varnel::Graph
