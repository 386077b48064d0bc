/*
 * Tests HighLevelAnalyzer on its own, without a graph or node. Each test writes a small Python
 * class with a given decode body, loads it, attaches input frames and then calls ProcessFrames
 * itself, so it decides how the work is split into calls. The results are read from the output
 * collection, the error getters and the progress report. A pipe stands in for the console and
 * receives one dot per decode call, which shows how often Python was entered and, for the cancel
 * test, when.
 */
#include "hla_node/high_level_analyzer.h"

#include "frame_db/frame_collections.h"
#include "named_pipe/named_pipe.h"
#include "varnel_python_testing/python_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

using ErrorType = HighLevelAnalyzer::ErrorType;

// Defined ahead of kThree, which is built from it through At during static initialization; within
// one source file that runs in order of definition.
const GraphTime kZero(1'700'000'000'000, 0.0);

// A budget that never runs out. A test that expects all input decoded in one
// call gives this one: however slow the build, a time budget may end a call
// after any frame.
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

// Takes fractions, so 10 - 1e-6 is a time 1 ns short of 10 ms.
GraphTime At(double milliseconds) {
    return kZero.AddMilliseconds(milliseconds);
}

// The times are milliseconds after kZero. Nothing is checked here, so a test can build a frame of
// zero length on purpose.
FrameV2Data Frame(std::string type, double beginMs, double endMs,
                  FrameV2Fields fields = {}) {
    return FrameV2Data{std::move(type), GraphInterval{At(beginMs), At(endMs)}, std::move(fields)};
}

// Counts what decode() writes to standard output; any thread may write.
class CountingPipe : public NamedPipe {
public:
    bool TryConnect() override { return false; }
    // Called by the thread that runs decode. The promise may be fulfilled once only, as a second
    // set_value would throw, hence the flag under the same lock.
    void Write(const std::string& bytes) override {
        std::lock_guard lock(mMutex);
        mText += bytes;
        if (!mFirstWrite) {
            mFirstWrite = true;
            mWritten.set_value();
        }
    }
    // Reports success at once, so nothing that flushes has to wait for a reader that does not
    // exist.
    bool Flush(int) override { return true; }
    bool IsWritePending() override { return false; }
    void Cancel() override {}
    std::size_t GetQueuedByteCount() override { return 0; }

    std::string Text() {
        std::lock_guard lock(mMutex);
        return mText;
    }
    // May be called once per fixture, since a promise gives out its future a single time. It can
    // be taken before or after the first write.
    std::future<void> FirstWrite() { return mWritten.get_future(); }

private:
    // Guards mText and mFirstWrite.
    std::mutex mMutex;
    std::string mText;
    bool mFirstWrite = false;
    std::promise<void> mWritten;
};

// Each test writes an analyzer whose decode(self, frame) has the given body
// into a directory of its own, loads it, gives it the input frames and starts
// it.
class HlaProcessingTest : public ::testing::Test {
protected:
    // The body is pasted in below the line that writes the dot, so it has to come indented by
    // eight spaces and end with a newline. The returned host holds a pointer to mPipe and must not
    // outlive the fixture.
    std::unique_ptr<HighLevelAnalyzer> Start(const std::string& decodeBody,
                                             const std::vector<FrameV2Data>& input) {
        // A new name for each call, because Python caches imported modules by name and would hand
        // a second case the class of the first.
        const std::string module = "hla_" + std::to_string(mNext++);
        std::ofstream(mRoot.Path() / (module + ".py"))
            << "import sys\n"
            << "from varnel.analyzers.high_level_analyzer import *\n"
            << "class Hla(HighLevelAnalyzer):\n"
            << "    kept = None\n"
            << "    def decode(self, frame):\n"
            << "        sys.stdout.write('.')\n"
            << decodeBody;
        auto host = std::make_unique<HighLevelAnalyzer>(Python::Testing::StartedManager(),
                                                        mRoot.Path(), module + ".Hla", &mPipe);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(host->GetError(), ErrorType::None) << host->GetErrorText();
        // Kept as a member so that a test can append or release input while the host is using it.
        mInput = std::make_shared<AnalyzerDataCollection>();
        for (const auto& frame : input) {
            mInput->PushBack(frame);
        }
        host->SetAnalyzerDataCollection(mInput);
        // Empty settings are enough, as the class declares none; after this step the host must be
        // ready to process.
        host->SetSettings({});
        EXPECT_TRUE(host->IsReady()) << host->GetErrorText();
        return host;
    }

    // Copies the frames out, so the result stays as it is while the host goes on.
    static std::vector<FrameV2Data> Output(HighLevelAnalyzer& host) {
        auto reader = host.GetOutputCollection()->GetReader();
        std::vector<FrameV2Data> frames;
        for (uint64_t index = reader.GetFirstIndex(); index < reader.GetLastIndex(); ++index) {
            frames.push_back(reader[index]);
        }
        return frames;
    }

    Varnel::Testing::TempDir mRoot;
    CountingPipe mPipe;
    std::shared_ptr<AnalyzerDataCollection> mInput;
    int mNext = 0;
};

// Holds one field of each kind the tests use, bytes 0 and 255 among them, and a frame without
// fields. Neighbours touch, as b begins at 1 ms where a ends, which is allowed.
const std::vector<FrameV2Data> kThree = {
    Frame("a", 0, 1,
          {{"text", std::string("hi")}, {"count", int64_t{-7}}}),
    Frame("b", 1, 2,
          {{"bytes", ByteString{0, 255, 3}}, {"ratio", 0.25}, {"flag", true}}),
    Frame("c", 2, 3),
};

TEST_F(HlaProcessingTest, DecodesInBatchesAndChecksResults) {
    // What one ProcessFrames call must return and what it must write to its second argument.
    struct Call {
        bool returned;
        std::optional<bool> more;  // empty: left as it was
    };
    struct Case {
        const char* name;
        std::string decode;  // body of decode(self, frame)
        std::vector<FrameV2Data> input;
        int64_t budget;
        std::vector<Call> calls;
        ErrorType error;
        std::string message;
        bool traceback;  // a Python error's traceback was recorded
        std::vector<std::string> output;  // types of the output frames
        std::size_t decodeCalls;
        std::optional<uint64_t> releaseAfterFirstCall;  // input frames released before this
    };
    // Output equals input, so the cases that use this body test the batching and the time checks
    // and not the Python code.
    const std::string passThrough = "        return frame\n";
    // With budget 0, frames a, b and c take three calls and the third reports no more; a fourth is
    // harmless and decodes nothing. A frame with bad times is dropped while the batch goes on: b
    // at 9.999999 ms overlaps a, which ends at 10 ms, yet c still comes out. A bad return value or
    // an exception ends the analysis instead, and later calls return true without decoding or
    // touching the flag. In the last case frames 1 and 2 are released after the first call, so
    // decoding resumes at d, with two decode calls in all.
    const std::vector<Case> cases = {
        {"budget 0 decodes one frame per call", passThrough, kThree, 0,
         {{true, true}, {true, true}, {true, false}, {true, false}}, ErrorType::None, "", false,
         {"a", "b", "c"}, 3, {}},
        {"an unbounded budget decodes all", passThrough, kThree, kUnbounded, {{true, false}},
         ErrorType::None, "", false, {"a", "b", "c"}, 3, {}},
        {"empty input", passThrough, {}, kUnbounded, {{true, false}}, ErrorType::None, "", false, {}, 0, {}},
        {"None from every frame", "        return None\n", kThree, kUnbounded, {{true, false}},
         ErrorType::None, "", false, {}, 3, {}},
        {"touching frames accepted", passThrough,
         {Frame("a", 0, 10), Frame("b", 10, 20)}, kUnbounded, {{true, false}}, ErrorType::None, "", false,
         {"a", "b"}, 2, {}},
        {"a list keeps its order; state carries over",
         "        if self.kept is None:\n"
         "            self.kept = frame\n"
         "            return []\n"
         "        first = AnalyzerFrame('x', self.kept.start_time, self.kept.end_time, {})\n"
         "        return (first, AnalyzerFrame('y', frame.start_time, frame.end_time))\n",
         {Frame("a", 0, 10), Frame("b", 10, 20)}, kUnbounded, {{true, false}}, ErrorType::None, "", false,
         {"x", "y"}, 2, {}},
        {"a 1 ns overlap refused, the batch goes on", passThrough,
         {Frame("a", 0, 10), Frame("b", 10 - 1e-6, 20), Frame("c", 20, 30)}, kUnbounded,
         {{true, false}}, ErrorType::RuntimeError,
         "Invalid begin time for frame type 'b', begin must start after the previous frame.", false,
         {"a", "c"}, 3, {}},
        {"begin == end refused", passThrough, {Frame("a", 5, 5), Frame("b", 5, 6)}, kUnbounded,
         {{true, false}}, ErrorType::RuntimeError,
         "Invalid begin/end time for frame type 'a', begin must be less than end.", false, {"b"}, 2, {}},
        {"an int from decode", "        return 3\n", kThree, 0, {{true, true}, {true, {}}},
         ErrorType::ModuleRuntimeError,
         "Expected AnalyzerFrame or iterable list of dictionaries from decode()", false, {}, 1, {}},
        {"a list of two dicts",
         "        return [{'type': 'w', 'start_time': frame.start_time,\n"
         "                 'end_time': frame.end_time}, {}]\n",
         kThree, kUnbounded, {{false, {}}, {true, {}}}, ErrorType::ModuleRuntimeError,
         "TypeError('AnalyzerFrame object expected for frame')", true, {}, 1, {}},
        {"decode raises after a frame went out",
         "        if frame.type == 'b':\n"
         "            raise ValueError('bad')\n"
         "        return frame\n",
         kThree, kUnbounded, {{false, {}}}, ErrorType::ModuleRuntimeError, "ValueError('bad')", true,
         {"a"}, 2, {}},
        {"released input resumed", passThrough,
         {Frame("a", 0, 1), Frame("b", 1, 2), Frame("c", 2, 3), Frame("d", 3, 4)}, 0,
         {{true, true}, {true, false}}, ErrorType::None, "", false, {"a", "d"}, 2, 3},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto host = Start(entry.decode, entry.input);
        // All cases write to the one pipe, so the dots of this case are counted from here.
        const std::string before = mPipe.Text();
        for (std::size_t call = 0; call < entry.calls.size(); ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            if (call == 1 && entry.releaseAfterFirstCall) {
                // Drops the input before the given index between the first and second call, when
                // the host has decoded one frame.
                mInput->ReleaseBefore(*entry.releaseAfterFirstCall);
            }
            const Call& expected = entry.calls[call];
            // Starts as the opposite of what is expected, so a call that forgets to write the flag
            // fails. Where the flag must be left alone it starts true and has to stay true.
            bool more = expected.more ? !*expected.more : true;
            testing::internal::CaptureStdout();
            EXPECT_EQ(host->ProcessFrames(entry.budget, &more), expected.returned);
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(more, expected.more.value_or(true));
            // Success here means no exception ended the call. Refused frames and a wrong return
            // type set an error but still return true and print nothing.
            if (expected.returned) {
                EXPECT_EQ(printed, "");
            } else {
                EXPECT_EQ(printed, "Error while processing frames: ModuleRuntimeError - " +
                                       entry.message + "\n");
            }
        }
        EXPECT_EQ(host->GetError(), entry.error);
        EXPECT_EQ(host->GetErrorMessage(), entry.message);
        EXPECT_EQ(!host->GetErrorTraceback().empty(), entry.traceback);
        // Each decode call writes one byte, so the difference in length is the number of calls.
        EXPECT_EQ(mPipe.Text().size() - before.size(), entry.decodeCalls);
        std::vector<std::string> types;
        for (const auto& frame : Output(*host)) {
            types.push_back(frame.mType);
        }
        EXPECT_EQ(types, entry.output);
        // Holds after a failure too: input that will never be decoded does not count as
        // unprocessed, so a caller looping on this stops.
        EXPECT_FALSE(host->HasUnprocessedFrames());
    }
}

// A time budget ends a call after any frame on a slow build, so the calls go
// on until the input is used up; each call decodes at least one frame.
TEST_F(HlaProcessingTest, PassesFramesThroughUnchanged) {
    auto host = Start("        return frame\n", kThree);
    bool more = true;
    // As a call decodes at least one frame, three calls must be enough; the bound keeps an error
    // from looping forever.
    for (std::size_t call = 0; more && call < kThree.size(); ++call) {
        EXPECT_TRUE(host->ProcessFrames(15, &more));
    }
    EXPECT_FALSE(more);
    // Compares times and fields as well as types, so all the field values must survive the way
    // into Python and back.
    EXPECT_EQ(Output(*host), kThree);
    EXPECT_EQ(host->GetError(), ErrorType::None) << host->GetErrorText();
}

TEST_F(HlaProcessingTest, ReportsProgress) {
    // No input collection was attached, so there is no interval to report and the result is empty,
    // not a zero progress.
    HighLevelAnalyzer unattached(Python::Testing::StartedManager(), mRoot.Path(), "", nullptr);
    EXPECT_FALSE(unattached.GetProgress().has_value());

    // Dropping b makes the number of decoded frames differ from the number that come out.
    auto host = Start("        return frame if frame.type != 'b' else None\n", kThree);
    ASSERT_TRUE(host->GetProgress().has_value());
    auto progress = *host->GetProgress();
    EXPECT_EQ(progress.mAvailable, (GraphInterval{At(0), At(3)}));
    // Before the first call the processed part is an empty interval at the start of the input.
    EXPECT_EQ(progress.mProcessed, (GraphInterval{At(0), At(0)}));
    EXPECT_EQ(progress.mFramesAnalyzed, 0u);
    EXPECT_TRUE(host->HasUnprocessedFrames());

    // A null second argument is allowed for callers that do not want the flag.
    EXPECT_TRUE(host->ProcessFrames(0, nullptr));
    EXPECT_TRUE(host->ProcessFrames(0, nullptr));
    progress = *host->GetProgress();
    EXPECT_EQ(progress.mProcessed, (GraphInterval{At(0), At(2)}));
    // The time has moved past b to 2 ms, but the count is 1: it counts output frames, and b gave
    // none.
    EXPECT_EQ(progress.mFramesAnalyzed, 1u);
    EXPECT_TRUE(host->HasUnprocessedFrames());

    // Frames appended upstream after a finished batch are picked up.
    EXPECT_TRUE(host->ProcessFrames(kUnbounded, nullptr));
    EXPECT_FALSE(host->HasUnprocessedFrames());
    // Appending to the attached collection is enough; the host needs no notice to see the new
    // frame.
    mInput->PushBack(Frame("d", 3, 4));
    EXPECT_TRUE(host->HasUnprocessedFrames());
    bool more = true;
    EXPECT_TRUE(host->ProcessFrames(kUnbounded, &more));
    EXPECT_FALSE(more);
    progress = *host->GetProgress();
    EXPECT_EQ(progress.mAvailable, (GraphInterval{At(0), At(4)}));
    EXPECT_EQ(progress.mProcessed, (GraphInterval{At(0), At(4)}));
    // Four frames were decoded by now, and a, c and d came out.
    EXPECT_EQ(progress.mFramesAnalyzed, 3u);
}

TEST_F(HlaProcessingTest, CancelInterruptsALoopingDecode) {
    // The loop never returns, so ProcessFrames can end through Cancel alone; its budget of 15 is
    // of no help within a single decode.
    auto host = Start("        while True:\n            pass\n", kThree);
    auto written = mPipe.FirstWrite();
    // Runs on a second thread, as the call blocks until this one cancels it. Standard output is
    // captured there to swallow the error line that a failed call prints.
    auto run = std::async(std::launch::async, [&] {
        testing::internal::CaptureStdout();
        const bool result = host->ProcessFrames(15, nullptr);
        testing::internal::GetCapturedStdout();
        return result;
    });
    // decode() has started once it wrote its mark.
    ASSERT_EQ(written.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);
    // Called while the other thread is inside Python; the running code gets it as an exception,
    // which is why a traceback is recorded below.
    host->Cancel();
    ASSERT_EQ(run.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready)
        << "decode() was not interrupted";
    // The task has ended at this point, so the host can be read from this thread again.
    EXPECT_FALSE(run.get());
    EXPECT_EQ(host->GetError(), ErrorType::ModuleRuntimeError);
    EXPECT_EQ(host->GetErrorMessage(), "BaseException('python task was cancelled')");
    EXPECT_FALSE(host->GetErrorTraceback().empty());
    // One dot: the two remaining frames were not tried after the cancellation.
    EXPECT_EQ(mPipe.Text(), ".");
}

TEST_F(HlaProcessingTest, CancelBeforeProcessingCallsNoPython) {
    auto host = Start("        return frame\n", kThree);
    // The request is remembered and takes effect in the next ProcessFrames. A second one changes
    // nothing.
    host->Cancel();
    host->Cancel();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(host->ProcessFrames(15, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error while processing frames: ModuleRuntimeError - "
              "BaseException('python task was cancelled')\n");
    EXPECT_EQ(host->GetErrorMessage(), "BaseException('python task was cancelled')");
    // No dot was written, so decode was never entered, although the error reads the same as for an
    // interrupted one.
    EXPECT_EQ(mPipe.Text(), "");
    EXPECT_TRUE(Output(*host).empty());
}

} // namespace
} // namespace Varnel::Graph
