#include "analyzer_node/analyzer_node.h"

#include "allocators/allocator_provider.h"
#include "digital_data/digital_data_collection2.h"
#include "graph/graph.h"
#include "graph_data/analyzer_render_messages.h"
#include "graph_messages/node_actions.h"
#include "named_pipe/named_pipe.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"

#include "digital_data_testing/digital_test_support.h"
#include "test_support/pipe_reader.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// The analyzer node's outputs after a real run of the serial analyzer: the
// terminal pipe, render answers and export files.

namespace Varnel::Graph {
namespace {

namespace fs = std::filesystem;
using namespace LegacyAnalyzer;
using Varnel::Testing::TempDir;

const fs::path kSerial = ASYNC_SERIAL_PLUGIN;
const fs::path kBlockingExport = BLOCKING_EXPORT_PLUGIN;

// 8N1 serial levels, idle high, 10 samples per bit and 4 idle bits between
// bytes, as run lengths starting with the high idle level.
std::vector<int64_t> SerialRuns(const std::string& text)
{
    constexpr int64_t kSamplesPerBit = 10;
    std::vector<int> bits(3, 1);
    for (const char character : text) {
        const auto byte = static_cast<uint8_t>(character);
        bits.push_back(0);
        for (int bit = 0; bit < 8; ++bit) {
            bits.push_back((byte >> bit) & 1);
        }
        bits.push_back(1);
        bits.insert(bits.end(), 4, 1);
    }
    bits.insert(bits.end(), 3, 1);
    std::vector<int64_t> runs;
    int level = 1;
    int64_t length = 0;
    for (const int bit : bits) {
        if (bit != level) {
            runs.push_back(length);
            length = 0;
            level = bit;
        }
        length += kSamplesPerBit;
    }
    runs.push_back(length);
    return runs;
}

using Varnel::Testing::PipeReader;

// An analyzer node running "Async Serial" over channel 0 ("d0"); a viewer
// on render pipe 1: graph input "view" feeds "requests" 1 and "results" 1
// feeds graph output "answer".
class AnalyzerOutputsTest : public ::testing::Test {
protected:
    AnalyzerOutputsTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        mInjector.Add(mManager);
        mInjector.Add(MakeKernelFactory());
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        mGraph->SetGraphOutputCallback([this](const std::string&, uint64_t, std::shared_ptr<const Data> data) {
            std::lock_guard lock(mMutex);
            mAnswers.push_back(std::dynamic_pointer_cast<const AnalyzerRenderResultData>(data));
        });
        mNode = mGraph->AddNode("analyzer", "Varnel::Graph::AnalyzerNode");
        mGraph->AddPipe(0, "view", 0, mNode, "requests", 1);
        mGraph->AddPipe(mNode, "results", 1, 0, "answer", 0);
        mGraph->Start();
        mApi = mGraph->GetApi<AnalyzerApi>(mNode);
        mCollection = mManager->FindOrCreate_Digital(DataId("d0"));
    }
    ~AnalyzerOutputsTest() override { mGraph.reset(); }

    template <typename Request>
    void Send(const Request& request)
    {
        mGraph->SendRequestSync(mNode, request);
    }

    // Loads and selects `plugin` with these settings on channel 0 = "d0".
    void Select(const fs::path& plugin, const std::string& name, std::vector<SettingValue> settings)
    {
        auto load = std::make_unique<LegacyAnalyzerActions::LoadAnalyzers>();
        load->mPaths = {plugin};
        (void)mGraph->SendRequestAsync(mNode, std::move(load)).get();
        LegacyAnalyzerActions::SelectAnalyzer select;
        select.mAnalyzerPlugin.mName = name;
        select.mAnalyzerId = "7";
        Send(select);
        LegacyAnalyzerActions::SetAnalyzerSettings apply;
        apply.mNewSettings = std::move(settings);
        apply.mChannelIndexToDataId = {{0, DataId("d0")}};
        Send(apply);
    }

    // Writes `text` as serial levels to a finished channel at the 1 kHz test
    // rate.
    void WriteText(const std::string& text)
    {
        auto writer = mCollection->GetWriter();
        writer.SetSamplingConfiguration(Testing::TestConfiguration());
        writer.PushBack(Testing::MakeDigitalData(SerialRuns(text), Digital::BitState::High));
        writer.SetDone();
    }

    // The serial analyzer at 100 bit/s over `text`.
    void Prepare(const std::string& text)
    {
        Select(kSerial, "Async Serial", {ChannelValue{0}, IntegerValue{100}, NumberListValue{8}, BoolValue{false}});
        WriteText(text);
    }

    void Start()
    {
        LegacyAnalyzerActions::StartAnalysis start;
        start.mStartingTime = Testing::TestConfiguration().mSampleZeroTime;
        Send(start);
    }

    void StartAndWaitForCompletion()
    {
        std::promise<void> complete;
        RegistrationHandle handle = mApi->RegisterAnalysisCompleteCallback([&complete] { complete.set_value(); });
        Start();
        ASSERT_EQ(complete.get_future().wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);
    }

    // Runs the serial analyzer over `text` to its end.
    void RunToCompletion(const std::string& text)
    {
        Prepare(text);
        StartAndWaitForCompletion();
    }

    // Runs the blocking-export analyzer to its end and starts an export to
    // `file`, which runs until it is stopped.
    void StartBlockingExport(const fs::path& file)
    {
        Select(kBlockingExport, "Blocking Export", {ChannelValue{0}});
        WriteText("A");
        StartAndWaitForCompletion();
        // The ended run's threads go; its results stay.
        Send(LegacyAnalyzerActions::StopAnalysis{});
        Export(file);
    }

    std::shared_ptr<const AnalyzerNodeState> State()
    {
        return std::dynamic_pointer_cast<const AnalyzerNodeState>(mGraph->GetNodeState(mNode).state);
    }

    std::optional<Analyzer::AnalyzerReady> Ready()
    {
        const auto state = State();
        if (!state->mCurrentAnalyzer) {
            return std::nullopt;
        }
        const auto* ready = std::get_if<Analyzer::AnalyzerReady>(&state->mCurrentAnalyzer->mState);
        return ready == nullptr ? std::nullopt : std::optional(*ready);
    }

    std::string ReadFile(const fs::path& file)
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The export fields once the export has ended.
    Analyzer::AnalyzerReady WaitForExportEnd()
    {
        std::optional<Analyzer::AnalyzerReady> ready;
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
            ready = Ready();
            return ready && ready->mExportState == ExportState::ExportReady;
        }));
        return ready.value_or(Analyzer::AnalyzerReady{});
    }

    void Export(const fs::path& file)
    {
        LegacyAnalyzerActions::StartExport request;
        request.mFilePath = file;
        request.mDisplayRadix = DisplayRadix::Ascii;
        request.mTriggerTime = Testing::TestConfiguration().mSampleZeroTime;
        Send(request);
    }

    std::shared_ptr<const AnalyzerRenderResultData> Render(const AnalyzerRenderRequestData& request)
    {
        std::size_t before = 0;
        {
            std::lock_guard lock(mMutex);
            before = mAnswers.size();
        }
        mGraph->PushInput("view", 0, std::make_shared<AnalyzerRenderRequestData>(request));
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
            std::lock_guard lock(mMutex);
            return mAnswers.size() > before;
        }));
        std::lock_guard lock(mMutex);
        return mAnswers.size() > before ? mAnswers[before] : nullptr;
    }

    TempDir mRuntimeDir;
    Varnel::Testing::ScopedEnv mRuntime{"XDG_RUNTIME_DIR", mRuntimeDir.Path().string()};
    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
    std::shared_ptr<AnalyzerApi> mApi;
    std::shared_ptr<DigitalDataCollection2> mCollection;
    std::mutex mMutex;  // guards mAnswers
    std::vector<std::shared_ptr<const AnalyzerRenderResultData>> mAnswers;
};

TEST_F(AnalyzerOutputsTest, TerminalReaderReceivesTheDecodedText)
{
    Prepare("OK\r\n\x1b");
    Start();
    PipeReader reader(GetNamedPipePath(State()->mNamedPipeIdentifier));
    ASSERT_TRUE(reader.Connected());
    EXPECT_EQ(reader.Read(8), "OK\r\n\\x1B");
    Send(LegacyAnalyzerActions::StopAnalysis{});
}

TEST_F(AnalyzerOutputsTest, RenderAnswersCarryTheRunsBubblesAndMarkers)
{
    RunToCompletion("OK");
    // The whole capture in 400 pixels of 1 ms; channel 5 is not analyzed.
    AnalyzerRenderRequestData request;
    request.mId = 12;
    request.mLeftEdgeTime = Testing::TestConfiguration().mSampleZeroTime;
    request.mWidthPx = 400;
    request.mSecondsPerPx = 1e-3;
    request.mMaxPixelsBetweenMergeableFrames = 2;
    request.mMaxPixelWidthForMergeableFrames = 20;
    request.mDisplayRadix = AnalyzerRenderRequestData::DisplayRadix::Ascii;
    request.mChannels = {0, 5};
    const auto answer = Render(request);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->mId, 12u);
    const AnalyzerRender::Render& render = answer->mResult;
    ASSERT_EQ(render.mProtocolBubbles.size(), 1u);
    const auto& bubbles = render.mProtocolBubbles.at(0);
    // Each 100-ms frame is wider than 20 pixels: one bubble per byte.
    ASSERT_EQ(bubbles.size(), 2u);
    EXPECT_EQ(std::get<AnalyzerRender::Render::SingleBubble>(bubbles[0]).mFrameId, 0u);
    EXPECT_FALSE(std::get<AnalyzerRender::Render::SingleBubble>(bubbles[0]).mDisplayText.empty());
    EXPECT_EQ(std::get<AnalyzerRender::Render::SingleBubble>(bubbles[1]).mFrameId, 1u);
    ASSERT_EQ(render.mMarkers.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<AnalyzerRender::Markers>(render.mMarkers.at(0)));

    // The same view with a zero window step would never finish: id only.
    request.mMaxPixelsBetweenMergeableFrames = 0;
    const auto undrawable = Render(request);
    ASSERT_NE(undrawable, nullptr);
    EXPECT_EQ(undrawable->mId, 12u);
    EXPECT_EQ(undrawable->mResult, AnalyzerRender::Render{});
}

// Discards trim the run's frames, each one on top of the earlier ones; a
// time before sample zero bounds at sample zero.
TEST_F(AnalyzerOutputsTest, DiscardTrimsTheFramesOutsideTheBounds)
{
    // 30 idle samples, then 140 samples per character: frame k spans
    // [30 + 140 k, 130 + 140 k).
    RunToCompletion("ABCD");
    const GraphTime zero = Testing::TestConfiguration().mSampleZeroTime;
    struct Case {
        const char* mName;
        std::optional<double> mBeginSeconds;
        std::optional<double> mEndSeconds;
        std::vector<uint64_t> mFrameIds;
    } cases[] = {
        {"no bounds", std::nullopt, std::nullopt, {0, 1, 2, 3}},
        {"begin before sample zero", -1.0, std::nullopt, {0, 1, 2, 3}},
        {"end inside the gap before frame 3", std::nullopt, 0.4, {0, 1, 2}},
        {"begin inside frame 1", 0.2, std::nullopt, {1, 2}},
        {"end before sample zero", std::nullopt, -1.0, {}},
    };
    AnalyzerRenderRequestData request;
    request.mLeftEdgeTime = zero;
    request.mWidthPx = 700;
    request.mSecondsPerPx = 1e-3;
    request.mMaxPixelsBetweenMergeableFrames = 2;
    request.mMaxPixelWidthForMergeableFrames = 20;
    request.mChannels = {0};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        StoreActions::SetDiscardData discard;
        if (test.mBeginSeconds) {
            discard.mBegin = zero + *test.mBeginSeconds;
        }
        if (test.mEndSeconds) {
            discard.mEnd = zero + *test.mEndSeconds;
        }
        Send(discard);
        const auto answer = Render(request);
        ASSERT_NE(answer, nullptr);
        std::vector<uint64_t> ids;
        const auto bubbles = answer->mResult.mProtocolBubbles.find(0);
        if (bubbles != answer->mResult.mProtocolBubbles.end()) {
            for (const auto& bubble : bubbles->second) {
                ids.push_back(std::get<AnalyzerRender::Render::SingleBubble>(bubble).mFrameId);
            }
        }
        EXPECT_EQ(ids, test.mFrameIds);
    }
}

TEST_F(AnalyzerOutputsTest, ExportWritesTheFileAndReportsFailures)
{
    RunToCompletion("OK");
    TempDir folder;

    // A file the plug-in cannot open: the export ends with its error.
    const fs::path unreachable = folder.Path() / "missing" / "out.csv";
    Export(unreachable);
    Analyzer::AnalyzerReady ready = WaitForExportEnd();
    EXPECT_EQ(ready.mExportErrorMessage, "cannot open export file " + unreachable.string());
    EXPECT_FALSE(ready.mExportProgressPercentage.has_value());

    // The next export joins the ended one, succeeds and clears the error.
    const fs::path file = folder.Path() / "out.csv";
    Export(file);
    ready = WaitForExportEnd();
    EXPECT_FALSE(ready.mExportErrorMessage.has_value());
    EXPECT_FALSE(ready.mExportProgressPercentage.has_value());
    EXPECT_EQ(ReadFile(file), "Time [s],Value,Framing Error\n0.03,O,\n0.17,K,\n");
}

// One export at a time: while it runs, a second export, selection and
// loading are refused; StopExport returns once the export has ended.
TEST_F(AnalyzerOutputsTest, OneExportRunsAtATimeAndEndsOnStop)
{
    TempDir folder;
    StartBlockingExport(folder.Path() / "a.txt");
    // The plug-in reports half of its work as the fraction 0.5.
    EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
        const auto ready = Ready();
        return ready && ready->mExportState == ExportState::Exporting && ready->mExportProgressPercentage == 0.5;
    }));

    EXPECT_THAT([&] { Export(folder.Path() / "b.txt"); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::StrEq("can't start analyzer export while an export is in progress. ignoring.")));
    LegacyAnalyzerActions::SelectAnalyzer select;
    select.mAnalyzerPlugin.mName = "Blocking Export";
    select.mAnalyzerId = "8";
    EXPECT_THAT([&] { Send(select); }, ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(
                                            "SelectAnalyzer cannot be called while an export is running")));

    Send(LegacyAnalyzerActions::StopExport{});
    EXPECT_EQ(ReadFile(folder.Path() / "a.txt"), "cancelled\n");
    EXPECT_FALSE(fs::exists(folder.Path() / "b.txt"));
    const Analyzer::AnalyzerReady ready = WaitForExportEnd();
    EXPECT_FALSE(ready.mExportErrorMessage.has_value());
    EXPECT_FALSE(ready.mExportProgressPercentage.has_value());
}

// A new analysis detaches the results an export reads: it ends the export
// first.
TEST_F(AnalyzerOutputsTest, StartAnalysisEndsARunningExport)
{
    TempDir folder;
    StartBlockingExport(folder.Path() / "a.txt");
    StartAndWaitForCompletion();
    EXPECT_EQ(ReadFile(folder.Path() / "a.txt"), "cancelled\n");
}

} // namespace
} // namespace Varnel::Graph
