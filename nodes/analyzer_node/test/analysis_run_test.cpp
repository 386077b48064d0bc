/*
 * Runs analyzer plug-ins inside a real graph from start request to end report and checks what the
 * node hands out on the way: frames, database rows, progress, bubbles and published state. The
 * fixture builds one analyzer node over a digital collection. A test then loads, selects and
 * configures a plug-in, writes samples as run lengths, starts, waits and stops. Results and
 * reports may arrive on other threads, so callbacks are registered before the start and feed
 * promises or locked lists, which the test waits on up to a deadline. Published state is polled,
 * because it may lag behind the callbacks.
 */
#include "analyzer_node/analyzer_node.h"

#include "allocators/allocator_provider.h"
#include "digital_data/digital_data_collection2.h"
#include "frame_db/frame_db.h"
#include "graph/graph.h"
#include "graph_data/analyzer_render_messages.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"

#include "digital_data_testing/digital_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "varnel_base/dynamic_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

namespace fs = std::filesystem;
using namespace LegacyAnalyzer;
using Varnel::Testing::TempDir;

const fs::path kPlugins = ANALYZER_TEST_PLUGIN_DIR;
const fs::path kSerial = ASYNC_SERIAL_PLUGIN;
// Upper bound for every wait on another thread; a passing test returns as soon as the awaited
// event happens, so only a failing one spends it.
constexpr auto kDeadline = Varnel::Testing::kDefaultWaitDeadline;

// 8N1 serial levels, idle high, `samplesPerBit` samples per bit, as run
// lengths starting with the high idle level.
std::vector<int64_t> SerialRuns(const std::vector<uint8_t>& bytes, int64_t samplesPerBit, int64_t gap)
{
    // Example with byte 0x01, 10 samples per bit and a gap of 4: the bits are 111, start 0, data
    // 10000000, stop 1, gap 1111 and tail 111. That gives the runs 30, 10, 10, 70 and 80, which
    // sum to 20 bits or 200 samples.
    std::vector<int> bits(3, 1);
    for (const uint8_t byte : bytes) {
        // The line is high before each byte, from the idle lead or the previous stop bit, so this
        // low start bit makes the falling edge that marks a new byte.
        bits.push_back(0);
        for (int bit = 0; bit < 8; ++bit) {
            // Data bits go out least significant first, so 0x01 sends its single 1 directly after
            // the start bit.
            bits.push_back((byte >> bit) & 1);
        }
        bits.push_back(1);
        // The gap is counted in bits on top of the stop bit and merges with it into one high run.
        bits.insert(bits.end(), static_cast<size_t>(gap), 1);
    }
    bits.insert(bits.end(), 3, 1);
    std::vector<int64_t> runs;
    // Has to match the idle bits at the front; starting from 0 would push a run of length zero and
    // shift the level of every later run.
    int level = 1;
    int64_t length = 0;
    for (const int bit : bits) {
        if (bit != level) {
            runs.push_back(length);
            length = 0;
            level = bit;
        }
        // Added after the level check, so the bit that changes the level counts towards the new
        // run and not the one just closed.
        length += samplesPerBit;
    }
    // The last run has no edge after it to close it, so it is pushed here.
    runs.push_back(length);
    return runs;
}

// One end report of a run, or the lack of one.
class EndReports {
public:
    // Both kinds of end go into one list, so a test can compare the whole list and notice a second
    // report or one of the wrong kind. Create the object before starting a run, or an early report
    // is missed.
    explicit EndReports(AnalyzerApi& api)
        : mComplete(api.RegisterAnalysisCompleteCallback([this] { Add("complete"); })),
          mFailed(api.RegisterAnalysisFailedCallback([this](std::string text) { Add("failed: " + text); }))
    {
    }

    // The reports so far, once there is at least one.
    std::vector<std::string> Wait()
    {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a timeout the list comes back empty and the caller's comparison
        // fails as well.
        EXPECT_TRUE(Varnel::Testing::WaitUntil([this] { return !Reports().empty(); }, kDeadline));
        return Reports();
    }

    // Returns a copy taken under the lock, so the caller can compare it while a callback appends.
    // Wait polls through this method as well.
    std::vector<std::string> Reports()
    {
        std::lock_guard lock(mMutex);
        return mReports;
    }

private:
    void Add(std::string report)
    {
        std::lock_guard lock(mMutex);
        mReports.push_back(std::move(report));
    }

    // The order of these members matters: the mutex and the list are constructed before the
    // handles register callbacks that use them, and the handles are destroyed first.
    std::mutex mMutex;
    std::vector<std::string> mReports;
    RegistrationHandle mComplete;
    RegistrationHandle mFailed;
};

// Gives each test a fresh session: injector, collection manager, graph, one analyzer node and the
// collection "d0", which has no sampling configuration and no samples until a test writes them.
class AnalysisRunTest : public ::testing::Test {
protected:
    AnalysisRunTest()
    {
        // The order counts: the manager is built from an injector that already holds the allocator
        // and the executor, and the graph is built once the manager and the kernel factory have
        // been added too.
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        mInjector.Add(mManager);
        mInjector.Add(MakeKernelFactory());
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        mNode = mGraph->AddNode("analyzer", "Varnel::Graph::AnalyzerNode");
        // The same node serves both interfaces, one for the analysis and its frames, the other for
        // the frame database.
        mApi = mGraph->GetApi<AnalyzerApi>(mNode);
        mDatabaseApi = mGraph->GetApi<FrameDBApi>(mNode);
        mCollection = mManager->FindOrCreate_Digital(DataId("d0"));
    }
    ~AnalysisRunTest() override
    {
        // Destroying a joinable std::thread terminates the process, and the writer uses the
        // fixture's members, so it is joined before anything else goes. The check covers the tests
        // that never start a writer.
        if (mWriter.joinable()) {
            mWriter.join();
        }
        // Ends the graph, and its node with it, while the API pointers, the collection and the
        // manager still exist.
        mGraph.reset();
    }

    // Returns once the node has handled the request; a request the node refuses comes back as an
    // exception, which the tests of refused requests rely on.
    template <typename Request>
    void Send(const Request& request)
    {
        mGraph->SendRequestSync(mNode, request);
    }

    // Loads and selects `plugin` with these settings on channel 0 = "d0".
    void Prepare(const fs::path& plugin, const std::string& name, std::vector<SettingValue> settings)
    {
        // Load, select and configure must come in this order: selection looks the name up among
        // the loaded plug-ins, and settings are checked against the selected analyzer. Calling
        // get() waits for the load and passes on its failure.
        auto load = std::make_unique<LegacyAnalyzerActions::LoadAnalyzers>();
        load->mPaths = {plugin};
        (void)mGraph->SendRequestAsync(mNode, std::move(load)).get();
        LegacyAnalyzerActions::SelectAnalyzer select;
        select.mAnalyzerPlugin.mName = name;
        select.mAnalyzerId = "7";
        Send(select);
        LegacyAnalyzerActions::SetAnalyzerSettings apply;
        apply.mNewSettings = std::move(settings);
        // Only channel 0 gets a collection here; a setting that names another channel needs a
        // further settings request with its own mapping before a start can work.
        apply.mChannelIndexToDataId = {{0, DataId("d0")}};
        Send(apply);
    }

    void PrepareTestPlugin(const std::string& plugin)
    {
        // The file name gives the analyzer name: "edge_walker" loads edge_walker.so and selects
        // "Broken edge_walker". The plug-in must take exactly one setting, a channel.
        Prepare(kPlugins / (plugin + ".so"), "Broken " + plugin, {ChannelValue{0}});
    }

    // Returns when the start is accepted, not when the run ends; the end arrives through
    // EndReports. A run can start before its channel holds data and then waits for it.
    void Start(bool publishFramesV2 = false)
    {
        LegacyAnalyzerActions::StartAnalysis start;
        start.mStartingTime = Varnel::Graph::Testing::TestConfiguration().mSampleZeroTime;
        start.mPublishFramesV2 = publishFramesV2;
        Send(start);
    }

    // Also needed after a run has completed, since the node counts as analyzing until it is
    // stopped. Stopping a run that has already ended adds no report.
    void Stop() { Send(LegacyAnalyzerActions::StopAnalysis{}); }

    void Write(const std::vector<int64_t>& runs, Digital::BitState initial)
    {
        auto writer = mCollection->GetWriter();
        // The first write to a collection also sets its sampling configuration; later writes only
        // append samples.
        if (!mCollection->IsReady()) {
            writer.SetSamplingConfiguration(Varnel::Graph::Testing::TestConfiguration());
        }
        // `initial` is the level of the first run in this piece and the levels alternate from
        // there, so a caller that appends must pass the level that continues the earlier data.
        writer.PushBack(Varnel::Graph::Testing::MakeDigitalData(runs, initial));
    }

    // Marks the capture as ended. Without it, an analyzer that reaches the last sample waits for
    // more instead of completing.
    void Finish() { mCollection->GetWriter().SetDone(); }

    // Returns the state published at the time of the call; it does not follow later changes, so
    // waiting loops call this again on each try. The result is null if the node's state has
    // another type.
    std::shared_ptr<const AnalyzerNodeState> State()
    {
        return std::dynamic_pointer_cast<const AnalyzerNodeState>(mGraph->GetNodeState(mNode).state);
    }
    // Fails the test with std::bad_variant_access when the current analyzer is in another state
    // than ready, so a test that expects "not ready" must look at State() itself.
    Analyzer::AnalyzerReady Ready()
    {
        const auto state = State();
        EXPECT_TRUE(state->mCurrentAnalyzer.has_value());
        return std::get<Analyzer::AnalyzerReady>(state->mCurrentAnalyzer->mState);
    }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
    std::shared_ptr<AnalyzerApi> mApi;
    std::shared_ptr<FrameDBApi> mDatabaseApi;
    std::shared_ptr<DigitalDataCollection2> mCollection;
    std::thread mWriter;
};

// The main road: the serial analyzer runs over a channel that a writer thread
// is still appending to; its frames reach the FrameV2 collection and the
// run's database, and the next run gets a database of its own.
TEST_F(AnalysisRunTest, SerialOverAGrowingChannelYieldsTheSentBytes)
{
    // A fixed seed gives the same bytes in every run, so a failure can be repeated; the cast below
    // keeps the low 8 bits of each number.
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(300);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    // 1 kHz test clock, 100 bit/s: 10 samples per bit.
    Prepare(kSerial, "Async Serial", {ChannelValue{0}, IntegerValue{100}, NumberListValue{8}, BoolValue{false}});
    TempDir folder;
    LegacyAnalyzerActions::OpenDatabase open;
    // The path has to be set before the start. Each run then creates its own numbered entry below
    // it, "1" for the first and "2" for the second.
    open.mDatabasePath = folder.Path() / "db";
    Send(open);

    const std::vector<int64_t> runs = SerialRuns(bytes, 10, 4);
    // Examples: 7 runs give 3 + 1 = 4 in the first part, 5 runs give 2 + 0 = 2. An even number of
    // alternating runs ends low, so the next run is high again.
    const size_t half = runs.size() / 2 + (runs.size() / 2) % 2;  // an even count: the rest starts high
    Write({runs.begin(), runs.begin() + static_cast<ptrdiff_t>(half)}, Digital::BitState::High);

    // The promises are declared before the handles of the callbacks that use them, so if the test
    // returns early the handles go first.
    std::promise<void> framesDone;
    std::promise<void> databaseDone;
    RegistrationHandle framesHandle = mApi->RegisterFramesV2CompleteCallback([&framesDone] { framesDone.set_value(); });
    RegistrationHandle databaseHandle =
        mDatabaseApi->RegisterDatabaseCompletedCallback([&databaseDone] { databaseDone.set_value(); });
    std::mutex progressMutex;
    std::vector<GraphInterval> progress;
    // The callback may run while the test reads the list, hence the mutex on both sides.
    RegistrationHandle progressHandle = mApi->RegisterProgressCallback([&](GraphInterval interval) {
        std::lock_guard lock(progressMutex);
        progress.push_back(interval);
    });
    EndReports reports(*mApi);
    Start(/*publishFramesV2=*/true);
    mWriter = std::thread([this, &runs, half] {
        for (size_t at = half; at < runs.size(); at += 20) {
            // A slice holds 20 runs, an even number, so each slice begins high like the first; min
            // cuts the last one to what is left.
            const size_t end = std::min(runs.size(), at + 20);
            Write({runs.begin() + static_cast<ptrdiff_t>(at), runs.begin() + static_cast<ptrdiff_t>(end)},
                  (at - half) % 2 == 0 ? Digital::BitState::High : Digital::BitState::Low);
        }
        // Comes after the last append, so the analyzer sees the whole capture before it is told
        // that nothing follows.
        Finish();
    });
    // Analysis, FrameV2 frames and database each announce their own completion, so all three are
    // awaited before any result is read.
    EXPECT_EQ(reports.Wait(), std::vector<std::string>{"complete"});
    ASSERT_EQ(framesDone.get_future().wait_for(kDeadline), std::future_status::ready);
    ASSERT_EQ(databaseDone.get_future().wait_for(kDeadline), std::future_status::ready);

    const FramesV2Snapshot snapshot = mApi->GetFramesV2Snapshot();
    // Equal generations show that the snapshot belongs to the run that completed and not to an
    // earlier or a newer set of results.
    EXPECT_EQ(snapshot.mGeneration, mApi->GetCompletedResultsGeneration());
    ASSERT_NE(snapshot.mFrames, nullptr);
    const auto reader = snapshot.mFrames->GetReader();
    // One frame per byte sent; ASSERT, because the loop below indexes the reader up to this size.
    ASSERT_EQ(reader.Size(), bytes.size());
    for (uint64_t index = 0; index < bytes.size(); ++index) {
        const FrameV2Data& frame = reader[index];
        ASSERT_EQ(frame.mType, "v1frame");
        ASSERT_EQ(frame.mData.size(), 5u);
        EXPECT_EQ(frame.mData[0].mName, "Binary");
        EXPECT_EQ(frame.mData[4].mName, "AsciiHex");
        // Column 1 holds the byte as decimal text, so a sent 0x41 must come back as "65".
        ASSERT_EQ(frame.mData[1], (FrameV2Field{"Decimal", std::to_string(bytes[index])})) << index;
    }

    // The database of the run: every frame in key order, the same frames.
    const FrameDatabase database = mDatabaseApi->GetDatabase();
    // The database generation is 0 before any run, so the first run with a path makes it 1.
    EXPECT_EQ(database.mGeneration, 1);
    EXPECT_EQ(mDatabaseApi->GetCompletedDatabaseGeneration(), 1);
    ASSERT_NE(database.mDatabase, nullptr);
    FrameDB::FrameDB::Iterator rows(database.mDatabase, database.mDatabase->GetSnapshot());
    uint64_t count = 0;
    for (; !rows.HasEnded(); rows.Next(), ++count) {
        // Stops before reader[count] could go past the end if the database held too many rows.
        ASSERT_LT(count, bytes.size());
        // The second part of the primary key is the frame's index; matching it with the running
        // count proves key order without gaps or repeats.
        EXPECT_EQ(std::get<1>(rows.CurrentPrimaryKey()), count);
        EXPECT_EQ(rows.CurrentFrame(), reader[count]);
    }
    EXPECT_EQ(count, bytes.size());
    EXPECT_TRUE(fs::exists(folder.Path() / "db" / "1"));
    // The callback has already fired, but the published state can follow later, so it is polled.
    ASSERT_TRUE(Varnel::Testing::WaitUntil([this] { return State()->mCompletedDatabaseGeneration == 1; }, kDeadline));
    EXPECT_EQ(State()->mFramesWritten, bytes.size());
    ASSERT_TRUE(Varnel::Testing::WaitUntil([this] { return Ready().mAnalysisDone; }, kDeadline));
    // Done and analyzing hold together: a completed run still occupies the analyzer until Stop,
    // which is checked further down.
    EXPECT_TRUE(Ready().mIsAnalyzing);
    EXPECT_EQ(Ready().mFramesAnalyzed, bytes.size());
    // Progress runs from the starting time to the end of the data, never
    // backwards; the last step is the end of the capture.
    {
        std::lock_guard lock(progressMutex);
        ASSERT_GE(progress.size(), 2u);
        for (size_t index = 0; index < progress.size(); ++index) {
            EXPECT_EQ(progress[index].mBegin, Varnel::Graph::Testing::TestConfiguration().mSampleZeroTime);
            if (index > 0) {
                EXPECT_GE(progress[index].mEnd, progress[index - 1].mEnd);
            }
        }
        int64_t samples = 0;
        for (const int64_t run : runs) {
            samples += run;
        }
        // Each byte takes 14 bits (start, 8 data, stop, 4 gap), so 300 bytes and 6 idle bits make
        // 4206 bits or 42060 samples. At 1 kHz the last progress ends 42.06 s after sample zero.
        EXPECT_EQ(progress.back().mEnd, Varnel::Graph::Testing::TestConfiguration().mSampleZeroTime +
                                            static_cast<double>(samples) / 1000.0);
        EXPECT_EQ(Ready().mProcessedInterval, std::optional<GraphInterval>(progress.back()));
    }
    progressHandle.Reset();
    EXPECT_EQ(Ready().mChannelsWithBubbles, std::vector<int32_t>{0});

    // A promise accepts one value only. The second run completes too, and its callbacks would make
    // set_value throw, so they are dropped first.
    framesHandle.Reset();
    databaseHandle.Reset();
    // An ended run stays until it is stopped: a new start changes nothing.
    Start();
    EXPECT_EQ(mDatabaseApi->GetDatabase().mGeneration, 1);
    Stop();
    EXPECT_FALSE(Ready().mIsAnalyzing);
    // A new collector starts empty, so the first run's report cannot satisfy the wait for the
    // second run.
    EndReports second(*mApi);
    Start();
    EXPECT_EQ(second.Wait(), std::vector<std::string>{"complete"});
    EXPECT_EQ(mDatabaseApi->GetDatabase().mGeneration, 2);
    EXPECT_TRUE(fs::exists(folder.Path() / "db" / "2"));
    ASSERT_TRUE(Varnel::Testing::WaitUntil([this] { return State()->mCompletedDatabaseGeneration == 2; }, kDeadline));
    EXPECT_EQ(State()->mDataColumnsSeen.size(), 5u);
    // 300 and not 600: the count starts again with each run.
    EXPECT_EQ(State()->mFramesWritten, bytes.size());
    Stop();
}

// A plug-in that reports FrameV2 frames: without a database path the stream
// stores nothing but still completes; with one, every frame is stored except
// the one whose text is not UTF-8, and the frames after it are complete.
TEST_F(AnalysisRunTest, FrameV2FramesStreamIntoTheDatabase)
{
    PrepareTestPlugin("frame_v2");
    // Five runs of 5 samples put transitions at 5, 10, 15 and 20; the four frames expected below
    // match these four edges.
    Write({5, 5, 5, 5, 5}, Digital::BitState::Low);
    Finish();
    // Used once per run, because a promise can be fulfilled only once. Callbacks are registered
    // before the start, and the lambda waits for the database as well as the analysis, so the
    // caller can read both.
    const auto runToDatabaseEnd = [this] {
        std::promise<void> databaseDone;
        RegistrationHandle handle =
            mDatabaseApi->RegisterDatabaseCompletedCallback([&databaseDone] { databaseDone.set_value(); });
        EndReports reports(*mApi);
        Start();
        EXPECT_EQ(reports.Wait(), std::vector<std::string>{"complete"});
        EXPECT_EQ(databaseDone.get_future().wait_for(kDeadline), std::future_status::ready);
    };

    runToDatabaseEnd();
    // Without a path the database completes but its generation stays 0, while the four frames are
    // still available in memory.
    EXPECT_EQ(mDatabaseApi->GetDatabase().mDatabase, nullptr);
    EXPECT_EQ(mDatabaseApi->GetCompletedDatabaseGeneration(), 0);
    EXPECT_EQ(mApi->GetFramesV2Snapshot().mFrames->GetReader().Size(), 4u);
    // The first run has to be stopped, or the next start would leave it in place and change
    // nothing.
    Stop();

    TempDir folder;
    LegacyAnalyzerActions::OpenDatabase open;
    open.mDatabasePath = folder.Path();
    Send(open);
    runToDatabaseEnd();
    const FrameDatabase database = mDatabaseApi->GetDatabase();
    ASSERT_NE(database.mDatabase, nullptr);
    // Still 1: the earlier run without a path did not use up a generation.
    EXPECT_EQ(database.mGeneration, 1);
    std::vector<uint64_t> stored;
    FrameDB::FrameDB::Iterator rows(database.mDatabase, database.mDatabase->GetSnapshot());
    for (; !rows.HasEnded(); rows.Next()) {
        stored.push_back(std::get<1>(rows.CurrentPrimaryKey()));
        EXPECT_EQ(rows.CurrentFrame().mData.size(), 2u);
    }
    // Frame 1 carries the text that is not UTF-8. The later frames keep their own indexes as keys
    // instead of moving up, which leaves a hole at 1.
    EXPECT_EQ(stored, (std::vector<uint64_t>{0, 2, 3}));
    ASSERT_TRUE(Varnel::Testing::WaitUntil([this] { return State()->mCompletedDatabaseGeneration == 1; }, kDeadline));
    const auto state = State();
    // Counts the frames the stream has dealt with, the refused one included, so it is 4 while the
    // database holds 3 rows.
    EXPECT_EQ(state->mFramesWritten, 4u);
    EXPECT_TRUE(state->mUseFrameV2);
    auto columns = state->mDataColumnsSeen;
    // Sorted so that the check does not depend on the order in which columns were first seen.
    std::sort(columns.begin(), columns.end());
    EXPECT_EQ(columns, (std::vector<std::string>{"sample", "text"}));
    Stop();
}

// A render request building bubbles holds up no frame snapshot of a viewer:
// GetFramesV2Snapshot answers while the plug-in's first bubble text is held
// (it used to wait for the whole render), and the answer follows the release.
TEST_F(AnalysisRunTest, FrameSnapshotsDoNotWaitForARender)
{
    PrepareTestPlugin("blocking_bubbles");
    // Opening a library file that the process has already loaded yields the same loaded library,
    // so these functions act on the very plug-in state the node is using.
    DynamicLibrary plugin(kPlugins / "blocking_bubbles.so");
    auto waitForText = reinterpret_cast<bool (*)(int)>(plugin.GetSymbol("TestPluginWaitForBubbleText"));
    auto releaseText = reinterpret_cast<void (*)()>(plugin.GetSymbol("TestPluginReleaseBubbleText"));
    ASSERT_NE(waitForText, nullptr);
    ASSERT_NE(releaseText, nullptr);
    // 250 samples with transitions at 50, 100, 150 and 200; the view below is made to cover
    // exactly this span.
    Write({50, 50, 50, 50, 50}, Digital::BitState::Low);
    Finish();
    EndReports reports(*mApi);
    Start();
    // Finishes the run first, so the only thing that can hold up the snapshot later is the render.
    ASSERT_EQ(reports.Wait(), std::vector<std::string>{"complete"});

    // Fulfilled by the graph's output callback. The cast gives null for any other data type, which
    // is checked once the answer is taken.
    std::promise<std::shared_ptr<const AnalyzerRenderResultData>> answered;
    mGraph->SetGraphOutputCallback([&answered](const std::string&, uint64_t, std::shared_ptr<const Data> data) {
        answered.set_value(std::dynamic_pointer_cast<const AnalyzerRenderResultData>(data));
    });
    // Node 0 stands for the graph's own ends here: data pushed into "view" reaches the node's
    // "requests" input, and its "results" leave through the output callback.
    mGraph->AddPipe(0, "view", 0, mNode, "requests", 0);
    mGraph->AddPipe(mNode, "results", 0, 0, "answer", 0);
    mGraph->Start();
    auto request = std::make_shared<AnalyzerRenderRequestData>();
    request->mId = 3;
    request->mWidthPx = 250;
    request->mLeftEdgeTime = Varnel::Graph::Testing::TestConfiguration().mSampleZeroTime;
    // One sample per pixel, so 250 pixels show all 250 samples.
    request->mSecondsPerPx = 1.0 / Varnel::Graph::Testing::TestConfiguration().mSampleRate;
    request->mChannels = {0};
    mGraph->PushInput("view", 0, request);
    // Waits until the render is inside the plug-in's text call. The result is only stored, because
    // a fatal failure at this point would leave the render held.
    const bool held = waitForText(static_cast<int>(std::chrono::milliseconds(kDeadline).count()));

    // Asked on another thread, so a blocked call shows up as a missed deadline instead of hanging
    // the test. The future of std::async waits for its task when destroyed, so the release must
    // come before any return.
    auto snapshot = std::async(std::launch::async, [this] { return mApi->GetFramesV2Snapshot(); });
    const bool snapshotAnswered = snapshot.wait_for(kDeadline) == std::future_status::ready;
    // Release first, judge afterwards: the checks below then run with nothing left blocked.
    releaseText();
    EXPECT_TRUE(held) << "no bubble text was asked for";
    EXPECT_TRUE(snapshotAnswered) << "the snapshot waited for the render";
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    const auto result = answer.get();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->mId, 3u);
    ASSERT_EQ(result->mResult.mProtocolBubbles.count(0), 1u);
    const auto& bubbles = result->mResult.mProtocolBubbles.at(0);
    // As many bubbles as there are transitions in the data.
    ASSERT_EQ(bubbles.size(), 4u);
    const auto* first = std::get_if<AnalyzerRender::Render::SingleBubble>(&bubbles.front());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mDisplayText, std::vector<std::string>{"edge"});
    Stop();
}

// Requests a caller gets wrong, and requests that would change a running
// analyzer, fail without changing anything.
TEST_F(AnalysisRunTest, RefusedRequests)
{
    PrepareTestPlugin("edge_walker");
    LegacyAnalyzerActions::SetAnalyzerSettings unmapped;
    // Sent without a mapping, which keeps the old one of channel 0 only. The value itself is
    // valid, so the settings are accepted and it is the start that fails on channel 1.
    unmapped.mNewSettings = {ChannelValue{1}};
    Send(unmapped);
    EXPECT_THROW(
        {
            try {
                Start();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Data ID not in map: 1");
                // Thrown again so that the outer EXPECT_THROW sees the type; the inner catch is
                // there to check the text.
                throw;
            }
        },
        std::runtime_error);
    LegacyAnalyzerActions::SetAnalyzerSettings refused;
    // A text where a channel is expected makes the analyzer not ready without the request
    // throwing; the start is what throws.
    refused.mNewSettings = {TextValue{"not a channel"}};
    Send(refused);
    try {
        Start();
        ADD_FAILURE() << "a not-ready analyzer started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot start analysis if analyzer is not ready");
    }
    EXPECT_TRUE(std::holds_alternative<Analyzer::AnalyzerNotReady>(State()->mCurrentAnalyzer->mState));

    // Selects the plug-in afresh with good settings, which brings it back from the not-ready
    // state.
    PrepareTestPlugin("edge_walker");
    EndReports reports(*mApi);
    // Nothing has been written to "d0", so this run stays waiting and keeps the analyzer busy
    // while the next requests are refused.
    Start();
    EXPECT_TRUE(Ready().mIsAnalyzing);
    EXPECT_THROW(Send(LegacyAnalyzerActions::SetAnalyzerSettings{}), std::runtime_error);
    EXPECT_THROW(Send(LegacyAnalyzerActions::SelectAnalyzer{}), std::runtime_error);
    EXPECT_THROW((void)mGraph->SendRequestAsync(mNode, std::make_unique<LegacyAnalyzerActions::LoadAnalyzers>()).get(),
                 std::runtime_error);
    EXPECT_EQ(State()->mCurrentAnalyzer->mName, "Broken edge_walker");
    Stop();
    // One report only, from the stop: the three refused requests neither ended the run nor added
    // reports.
    EXPECT_EQ(reports.Wait(), std::vector<std::string>{"failed: Analysis stopped"});
}

// Every run that does not complete ends with exactly one failed report, and
// a stop never waits for a plug-in that ignores the library's stop.
TEST_F(AnalysisRunTest, RunsThatDoNotCompleteReportOneFailure)
{
    // One way to end a run early. The name also becomes part of the collection's id, so names must
    // differ.
    struct Case {
        const char* mName;
        std::string mPlugin;
        bool mWriteData;
        bool mStop;
        std::string mReport;
    };
    const std::vector<Case> cases{
        {"stopped in the start wait", "edge_walker", false, true, "failed: Analysis stopped"},
        {"stopped mid-run, the plug-in ignoring the library's stop", "edge_walker", true, true,
         "failed: Analysis stopped"},
        {"the plug-in throws", "throwing_worker", true, false,
         "failed: error inside InitialWorkerThread for Broken throwing_worker: worker failed"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        // Each case gets its own collection, so samples from an earlier case cannot reach a later
        // one. Write goes through mCollection, which is why the member is replaced.
        mCollection = mManager->FindOrCreate_Digital(DataId(std::string("c") + test.mName));
        PrepareTestPlugin(test.mPlugin);
        LegacyAnalyzerActions::SetAnalyzerSettings apply;
        apply.mNewSettings = {ChannelValue{0}};
        // PrepareTestPlugin has just mapped channel 0 to "d0"; this moves it to the collection of
        // the case.
        apply.mChannelIndexToDataId = {{0, DataId(std::string("c") + test.mName)}};
        Send(apply);
        std::promise<void> progressed;
        // Progress can be reported several times, but the promise takes one value, so only the
        // first report sets it.
        std::once_flag once;
        RegistrationHandle progress = mApi->RegisterProgressCallback(
            [&progressed, &once](GraphInterval) { std::call_once(once, [&progressed] { progressed.set_value(); }); });
        if (test.mWriteData) {
            Write({5, 5, 5}, Digital::BitState::Low);
        }
        EndReports reports(*mApi);
        Start();
        // Makes the stop land in the middle of the run and not in the start wait. The case without
        // data has no such progress to wait for.
        if (test.mWriteData && test.mStop) {
            // The walker reached the end of the data and waits for more.
            ASSERT_EQ(progressed.get_future().wait_for(kDeadline), std::future_status::ready);
        }
        if (test.mStop) {
            Stop();
        }
        EXPECT_EQ(reports.Wait(), std::vector<std::string>{test.mReport});
        // A second stop for the stopped cases and the first for the throwing one; neither may add
        // another report.
        Stop();
        EXPECT_EQ(reports.Reports().size(), 1u);
        EXPECT_FALSE(Ready().mIsAnalyzing);
    }
}

// A run without analyzed channels cannot build its channel data; a finished
// capture without a sample completes the run without frames.
TEST_F(AnalysisRunTest, RunsWithoutData)
{
    // This plug-in has no settings and therefore no channel, which makes the run fail although the
    // analyzer itself is ready.
    Prepare(kPlugins / "good_b.so", "test analyzer a", {});
    EndReports reports(*mApi);
    Start();
    EXPECT_EQ(reports.Wait(),
              std::vector<std::string>{"failed: no channels were available when CreateChannelData was called"});
    Stop();

    PrepareTestPlugin("edge_walker");
    // Sets the sampling configuration by hand, because Write would also append samples, and this
    // capture must end with none.
    mCollection->GetWriter().SetSamplingConfiguration(Varnel::Graph::Testing::TestConfiguration());
    Finish();
    std::promise<void> databaseDone;
    RegistrationHandle handle =
        mDatabaseApi->RegisterDatabaseCompletedCallback([&databaseDone] { databaseDone.set_value(); });
    EndReports empty(*mApi);
    Start();
    EXPECT_EQ(empty.Wait(), std::vector<std::string>{"complete"});
    // The database announces its end even when there is neither a path nor a frame to store.
    EXPECT_EQ(databaseDone.get_future().wait_for(kDeadline), std::future_status::ready);
    Stop();
}

// Channels whose sample-zero times differ: the later one is the run's time
// base, so the run's final progress ends at it.
TEST_F(AnalysisRunTest, TheLatestSampleZeroTimeIsTheRunsTimeBase)
{
    Prepare(kPlugins / "good_a.so", "Test Analyzer A",
            {ChannelValue{0}, NumberListValue{1.0}, IntegerValue{0}, TextValue{"a"}, BoolValue{false}, ChannelValue{1}});
    const GraphTime early(1000, 0.0);
    // Both channels hold 20 samples at 1000 Hz, or 0.02 s, so the early one ends at 1000.02, long
    // before the late one begins at 1005.
    const GraphTime late(1005, 0.0);
    for (const auto& [id, zero] : {std::pair{"early", early}, std::pair{"late", late}}) {
        auto collection = mManager->FindOrCreate_Digital(DataId(id));
        auto writer = collection->GetWriter();
        writer.SetSamplingConfiguration(SamplingConfiguration{1000.0, zero});
        writer.PushBack(Varnel::Graph::Testing::MakeDigitalData({10, 10}, Digital::BitState::Low));
        writer.SetDone();
    }
    LegacyAnalyzerActions::SetAnalyzerSettings apply;
    apply.mNewSettings = {ChannelValue{0}, NumberListValue{1.0}, IntegerValue{0},
                          TextValue{"a"}, BoolValue{false}, ChannelValue{1}};
    // Prepare mapped channel 0 to "d0" only; this mapping replaces it and gives both channels a
    // collection.
    apply.mChannelIndexToDataId = {{0, DataId("early")}, {1, DataId("late")}};
    Send(apply);
    EndReports reports(*mApi);
    LegacyAnalyzerActions::StartAnalysis start;
    // Lies before both captures: the progress interval begins at the requested time, not at the
    // first sample.
    start.mStartingTime = GraphTime(900, 0.0);
    Send(start);
    EXPECT_EQ(reports.Wait(), std::vector<std::string>{"complete"});
    ASSERT_TRUE(Varnel::Testing::WaitUntil([this] { return Ready().mAnalysisDone; }, kDeadline));
    EXPECT_EQ(Ready().mProcessedInterval, std::optional<GraphInterval>(GraphInterval{GraphTime(900, 0.0), late}));
    Stop();
}

// A channel whose data is released past the analyzer's position stops the
// run as fallen behind.
TEST_F(AnalysisRunTest, ReleasingDataPastTheAnalyzerStopsItAsFallenBehind)
{
    PrepareTestPlugin("edge_walker");
    // No Finish here, so the walker waits for more samples after the last one instead of
    // completing.
    Write({5, 5, 5}, Digital::BitState::Low);
    std::promise<void> progressed;
    std::once_flag once;
    RegistrationHandle progress = mApi->RegisterProgressCallback(
        [&progressed, &once](GraphInterval) { std::call_once(once, [&progressed] { progressed.set_value(); }); });
    EndReports reports(*mApi);
    Start();
    // Without this wait the release could come before the walker has reached its place, and the
    // position assumed below would not hold.
    ASSERT_EQ(progressed.get_future().wait_for(kDeadline), std::future_status::ready);
    // The walker stands on the transition at 10, waiting beyond 15.
    mCollection->ReleaseBeforeThisSampleNumber(10);
    // 10 is the walker's own position, so releasing what lies before it takes nothing it stands
    // on; 12 lies beyond it.
    mCollection->ReleaseBeforeThisSampleNumber(12);
    EXPECT_EQ(reports.Wait(), std::vector<std::string>{"failed: Channel 0 has fallen behind!"});
    // Unlike a completed run, one that has fallen behind leaves the analyzing state by itself,
    // without a stop.
    ASSERT_TRUE(Varnel::Testing::WaitUntil([this] { return !Ready().mIsAnalyzing; }, kDeadline));
    EXPECT_EQ(Ready().mErrorState, ErrorState::FellBehind);
    Stop();
    EXPECT_EQ(reports.Reports().size(), 1u);
}

// An analyzer that keeps asking for transitions at the end of a finished
// capture is ended after ten bounded waits without progress; the run then
// completes.
TEST_F(AnalysisRunTest, StuckAnalyzerIsEndedByTheStuckDetector)
{
    PrepareTestPlugin("stuck");
    Write({5, 5, 5}, Digital::BitState::Low);
    Finish();
    EndReports reports(*mApi);
    // Taken before the start, so the measured time includes all the waits of the run.
    const auto started = std::chrono::steady_clock::now();
    Start();
    EXPECT_EQ(reports.Wait(), std::vector<std::string>{"complete"});
    // Ten 250 ms waits at least.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    ASSERT_TRUE(Varnel::Testing::WaitUntil([this] { return Ready().mAnalysisDone; }, kDeadline));
    Stop();
}

} // namespace
} // namespace Varnel::Graph
