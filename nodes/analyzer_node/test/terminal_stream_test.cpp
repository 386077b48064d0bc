#include "analyzer_node/terminal_stream.h"

#include "named_pipe/named_pipe.h"
#include "task_executor/task_executor.h"

#include "test_support/pipe_reader.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Varnel::Graph {
namespace {

// Results whose tabular text names the frame and the display base.
class TextResults final : public AnalyzerResults {
public:
    void GenerateBubbleText(uint64_t, const Channel&, DisplayBase) override {}
    void GenerateExportFile(const std::string&, DisplayBase, uint32_t) override {}
    void GenerateFrameTabularText(uint64_t frameIndex, DisplayBase base) override
    {
        AddTabularText(fmt::format("T{}b{}", frameIndex, static_cast<int>(base)));
    }
};

using Varnel::Testing::PipeReader;

Frame ByteFrame(int64_t start, uint64_t byte)
{
    Frame frame;
    frame.mStartingSampleInclusive = start;
    frame.mEndingSampleInclusive = start + 9;
    frame.mData1 = byte;
    return frame;
}

class TerminalStreamTest : public ::testing::Test {
protected:
    TerminalStreamTest()
    {
        mResults.GetAnalyzerResultsData().SetSamplingConfiguration(SamplingConfiguration{1e6, GraphTime{}});
        mPipe = CreateNamedPipe(kPipeName);
        mContext.mPipe = mPipe.get();
        mContext.mStopRequested = &mStopRequested;
        mContext.mTabularTextMutex = &mTabularTextMutex;
    }
    ~TerminalStreamTest() override { Stop(); }

    void Start(const std::string& analyzerName)
    {
        mContext.mAnalyzerName = analyzerName;
        mStream = StartTerminalStream(mExecutor, mResults, mContext);
    }

    // Adds frames and tells the stream, as the node does.
    void AddFrames(std::initializer_list<uint64_t> bytes)
    {
        for (uint64_t byte : bytes) {
            mResults.AddFrame(ByteFrame(static_cast<int64_t>(mResults.GetNumFrames()) * 10, byte));
        }
        mStream.EnableTask();
    }

    // Cancels as the node does: returns once no pass runs.
    void Stop()
    {
        mStopRequested.store(true);
        mStream.CancelTask();
    }

    [[nodiscard]] bool StreamEnded() const { return mStream.GetStatus() == Tasks::Status::Cancelled; }
    // No pass runs or is queued: the stream waits to be enabled.
    [[nodiscard]] bool StreamWaits() const { return mStream.GetStatus() == Tasks::Status::Disabled; }

    static constexpr const char* kPipeName = "VarnelAnalyzer-terminal-test";

    Testing::TempDir mRuntimeDir;
    Testing::ScopedEnv mRuntime{"XDG_RUNTIME_DIR", mRuntimeDir.Path().string()};
    TextResults mResults;
    std::unique_ptr<NamedPipe> mPipe;
    std::atomic<bool> mStopRequested{false};
    std::mutex mTabularTextMutex;
    TerminalStreamContext mContext;
    Tasks::TaskExecutor mExecutor{2, "TerminalTest"};
    Tasks::TaskHandle mStream;
};

TEST_F(TerminalStreamTest, SerialFramesReachTheReaderAsTheReceivedText)
{
    AddFrames({'O', 'K', 13, 10});
    Start("Async Serial");
    PipeReader reader(GetNamedPipePath(kPipeName));
    ASSERT_TRUE(reader.Connected());
    EXPECT_EQ(reader.Read(4), "OK\r\n");

    // Frames that the analysis adds later follow on the same stream.
    AddFrames({0, 0x1B});
    EXPECT_EQ(reader.Read(6), "\\0\\x1B");
}

TEST_F(TerminalStreamTest, AnalyzersWithoutAFormatterWriteTheirAsciiTabularText)
{
    AddFrames({1, 2, 3});
    Start("async serial");
    PipeReader reader(GetNamedPipePath(kPipeName));
    ASSERT_TRUE(reader.Connected());
    // Display base 3 is ASCII; the texts follow each other without separator.
    EXPECT_EQ(reader.Read(12), "T0b3T1b3T2b3");
}

TEST_F(TerminalStreamTest, ManyFramesArriveCompleteAndInOrder)
{
    // More than one pass and many bursts behind the pipe's back-pressure limit.
    std::string expected;
    for (int i = 0; i < 25000; ++i) {
        const char letter = static_cast<char>('a' + i % 26);
        mResults.AddFrame(ByteFrame(i * 10, static_cast<uint64_t>(letter)));
        expected += letter;
    }
    Start("Async Serial");
    PipeReader reader(GetNamedPipePath(kPipeName));
    ASSERT_TRUE(reader.Connected());
    EXPECT_EQ(reader.Read(expected.size()), expected);
}

// Waiting for a reader, and for frames once everything is written, the stream
// holds no thread and runs no pass until the pipe or the node wakes it.
TEST_F(TerminalStreamTest, TheStreamWaitsWithoutPassesForAReaderAndForFrames)
{
    AddFrames({'A'});
    Start("Async Serial");
    ASSERT_TRUE(Testing::WaitUntil([this] { return StreamWaits(); }));

    PipeReader reader(GetNamedPipePath(kPipeName));
    ASSERT_TRUE(reader.Connected());
    EXPECT_EQ(reader.Read(1), "A");
    ASSERT_TRUE(Testing::WaitUntil([this] { return StreamWaits(); }));

    AddFrames({'B', 'C'});
    EXPECT_EQ(reader.Read(2), "BC");
}

TEST_F(TerminalStreamTest, StopEndsTheStreamWhileNoReaderConnects)
{
    AddFrames({'A'});
    Start("Async Serial");
    ASSERT_TRUE(Testing::WaitUntil([this] { return StreamWaits(); }));
    Stop();
    EXPECT_TRUE(StreamEnded());
}

// A reader that takes nothing leaves the stream waiting for room, not
// blocked: stopping ends it at once.
TEST_F(TerminalStreamTest, StopEndsTheStreamWhileTheReaderTakesNothing)
{
    for (int i = 0; i < 25000; ++i) {
        mResults.AddFrame(ByteFrame(i * 10, 'x'));
    }
    Start("async serial");
    PipeReader reader(GetNamedPipePath(kPipeName));
    ASSERT_TRUE(reader.Connected());
    ASSERT_TRUE(Testing::WaitUntil([this] { return StreamWaits(); }));
    Stop();
    EXPECT_TRUE(StreamEnded());
}

TEST_F(TerminalStreamTest, AReaderThatGoesAwayEndsTheStream)
{
    AddFrames({'A'});
    Start("Async Serial");
    {
        PipeReader reader(GetNamedPipePath(kPipeName));
        ASSERT_TRUE(reader.Connected());
        ASSERT_EQ(reader.Read(1), "A");
    }
    // Writes to the closed connection fail; the stream ends without being
    // stopped. New frames keep it writing until it notices.
    EXPECT_TRUE(Testing::WaitUntil([this] {
        AddFrames({'B'});
        return StreamEnded();
    }));
}

} // namespace
} // namespace Varnel::Graph
