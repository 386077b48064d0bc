/*
 * Runs an AnalyzerSystem from end to end on a made-up serial capture, using real plug-ins copied
 * into a temporary folder. The fixture turns a fixed set of bytes into signal levels, writes them
 * to a finished digital channel and points the system at it. The tests then add an analyzer, wait
 * for it, and compare the decoded frames in the data collection manager with the bytes that were
 * sent. Since each test gets a fresh fixture and id allocator, its first analyzer has id 1.
 */
#include "automation_analyzer/analyzer_system.h"

#include "analyzer_test_util.h"

#include "allocators/allocator_provider.h"
#include "digital_data/digital_data_collection2.h"
#include "frame_db/frame_collections.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"

#include "digital_data_testing/digital_test_support.h"
#include "test_support/result_matchers.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace Varnel::Automation {
namespace {

namespace fs = std::filesystem;
using ::testing::SizeIs;

const fs::path kTestPlugins = ANALYZER_TEST_PLUGIN_DIR;
const fs::path kSerialPlugin = ASYNC_SERIAL_PLUGIN;

// 8N1 serial levels, idle high, as run lengths starting with the high level.
std::vector<int64_t> SerialRuns(const std::vector<uint8_t>& bytes, int64_t samplesPerBit)
{
    // Three high bits come first, so the first run is never empty and the first start bit is a
    // visible falling edge.
    std::vector<int> bits(3, 1);
    for (const uint8_t byte : bytes) {
        // A frame is a low start bit, eight data bits with the lowest first, and three high bits:
        // one stop bit and two of idle. At 10 samples per bit, the single byte 0x01 gives the runs
        // 30, 10, 10, 70, 30.
        bits.push_back(0);
        for (int bit = 0; bit < 8; ++bit) {
            bits.push_back((byte >> bit) & 1);
        }
        bits.insert(bits.end(), 3, 1);
    }
    std::vector<int64_t> runs;
    int level = 1;
    int64_t length = 0;
    for (const int bit : bits) {
        // Equal neighbours are merged, so a run ends just where the level changes. The runs
        // therefore alternate, and the first level alone is enough to rebuild the signal.
        if (bit != level) {
            runs.push_back(length);
            length = 0;
            level = bit;
        }
        length += samplesPerBit;
    }
    // The last run has no level change after it to close it, so it is added here. An empty byte
    // list still yields one high run of three bits.
    runs.push_back(length);
    return runs;
}

// A finished capture whose channel "digital-0" carries `bytes` at 100 bit/s
// (10 samples per bit of the test clock).
class AnalyzerRunTest : public ::testing::Test {
protected:
    // The channel is filled and marked done before the system is pointed at it, so the analyzers
    // added by the tests find the complete signal.
    AnalyzerRunTest()
    {
        // Copying the two plug-ins into a folder of their own limits what the system can find
        // there to exactly these.
        fs::copy_file(kSerialPlugin, mPlugins.Path() / "serial.so");
        fs::copy_file(kTestPlugins / "throwing_worker.so", mPlugins.Path() / "throwing_worker.so");
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        auto channel = mManager->FindOrCreate_Digital(DataId("digital-0"));
        auto writer = channel->GetWriter();
        writer.SetSamplingConfiguration(Graph::Testing::TestConfiguration());
        writer.PushBack(Graph::Testing::MakeDigitalData(SerialRuns(mBytes, 10), Digital::BitState::High));
        writer.SetDone();
        mSystem = std::make_unique<AnalyzerSystem>(mInjector, std::vector<fs::path>{mPlugins.Path()}, mIds);
        mSystem->PointAtCapture(mManager, {DataId("digital-0")}, true);
    }

    // The system goes first, while the manager and injector it was given still exist. Waiting for
    // the deleter executor then lets teardown work handed to it finish before the remaining
    // members are destroyed.
    ~AnalyzerRunTest() override
    {
        mSystem.reset();
        mInjector.Get<Graph::TaskExecutorProvider>()->GetMemoryDeleterExecutor()->WaitForIdle();
    }

    static std::vector<uint8_t> RandomBytes()
    {
        // The fixed seed makes the 64 bytes the same in every run, so a decoding failure can be
        // repeated. The cast keeps the low eight bits of each number.
        std::mt19937 random(11);
        std::vector<uint8_t> bytes(64);
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(random());
        }
        return bytes;
    }

    static AnalyzerConfiguration Serial()
    {
        AnalyzerConfiguration configuration;
        configuration.mType = "Async Serial";
        configuration.mName = "uart";
        // The bit rate has to agree with the 10 samples per bit that the fixture passes to
        // SerialRuns; changing one without the other makes the decoded bytes differ.
        configuration.mSettings =
            AnalyzerSettingsMap{{"Input Channel", int64_t{0}}, {"Bit Rate", int64_t{100}}, {"Bits per Frame", std::string("8 Bits")}};
        return configuration;
    }

    // The decimal field of every published frame of analyzer `id`.
    std::vector<std::string> PublishedBytes(AnalyzerId id)
    {
        const auto entry = mManager->Find_Analyzer(AnalyzerSystem::AnalyzerNodeName(id));
        if (!entry) {
            // An analyzer that published nothing gives an empty list, which fails the comparison
            // with the 64 sent bytes instead of crashing the test.
            return {};
        }
        auto frames = std::dynamic_pointer_cast<Graph::AnalyzerDataCollection>(entry->mCollection);
        EXPECT_NE(frames, nullptr);
        std::vector<std::string> values;
        const auto reader = frames->GetReader();
        for (uint64_t index = 0; index < reader.Size(); ++index) {
            // The value is read by position, and the name check below reports a plug-in whose
            // second field is no longer the decimal one.
            const Graph::FrameV2Field& field = reader[index].mData.at(1);
            EXPECT_EQ(field.mName, "Decimal");
            values.push_back(std::get<std::string>(field.mValue));
        }
        return values;
    }

    // Gives the bytes in the form the frames carry, decimal text without padding: 0x41 becomes
    // "65".
    std::vector<std::string> SentBytes() const
    {
        std::vector<std::string> values;
        for (const uint8_t byte : mBytes) {
            values.push_back(std::to_string(byte));
        }
        return values;
    }

    // Member initializers run before the constructor body, so the bytes are ready when the body
    // turns them into signal runs.
    std::vector<uint8_t> mBytes = RandomBytes();
    Testing::TempDir mPlugins;
    Testing::TempDir mFiles;
    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
    std::shared_ptr<AnalyzerIdAllocator> mIds = std::make_shared<AnalyzerIdAllocator>();
    std::unique_ptr<AnalyzerSystem> mSystem;
};

// The main road: the analyzer publishes the sent bytes under "analyzer-1",
// the wait returns once it has, exports write their file each time, and
// saving merges the configured values into the plug-in's settings.
TEST_F(AnalyzerRunTest, SerialAnalyzerPublishesWaitsExportsAndSaves)
{
    ASSERT_THAT(mSystem->AddAnalyzer(Serial()), Testing::IsOkAndHolds(1U));
    ASSERT_OK(mSystem->WaitForAnalyzer(std::nullopt));
    EXPECT_EQ(mSystem->DescribeAnalyzer(1)->mRunState, AnalyzerDescription::kCompleted);
    EXPECT_EQ(PublishedBytes(1), SentBytes());

    const fs::path file = mFiles.Path() / "uart.txt";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Deleting the file makes the second round prove a new export; otherwise the first round's
        // file would satisfy the checks.
        fs::remove(file);
        ASSERT_OK(mSystem->ExportAnalyzer(1, file, 1, Graph::GraphTime()));
        ASSERT_TRUE(fs::exists(file));
        EXPECT_GT(fs::file_size(file), 0U);
    }

    auto saved = mSystem->PersistAnalyzers();
    ASSERT_OK(saved);
    ASSERT_THAT(saved.Value(), SizeIs(1));
    const PersistedAnalyzer& record = saved.Value()[0];
    EXPECT_EQ(record.mNodeId, 1U);
    EXPECT_EQ(record.mConfiguration, Serial());
    // Three settings were configured but four are saved: the record follows the plug-in's own list
    // and not the configured map.
    ASSERT_THAT(record.mSettings, SizeIs(4));
    EXPECT_EQ(record.mSettings[0].mTitle, "Input Channel");
    EXPECT_EQ(std::get<PersistedChannelSetting>(record.mSettings[0].mSetting).mChannelNumber, 0U);
    // The limits 1 and 6000000 come from the plug-in, and the 100 is the configured bit rate.
    EXPECT_EQ(std::get<PersistedIntegerSetting>(record.mSettings[1].mSetting),
              (PersistedIntegerSetting{1, 6000000, 100}));
    // Configured by its option text "8 Bits", the setting is saved as the number behind that
    // option.
    EXPECT_EQ(std::get<PersistedNumberListSetting>(record.mSettings[2].mSetting).mValue, 8.0);
    EXPECT_EQ(record.mColor, "#7EA0F8");

    EXPECT_TRUE(mSystem->RemoveAnalyzer(1));
    // Removal also takes the published frames out of the manager, and the id is unknown to a later
    // export.
    EXPECT_FALSE(mManager->Find_Analyzer(DataId("analyzer-1")).has_value());
    EXPECT_THAT(mSystem->ExportAnalyzer(1, file, 1, Graph::GraphTime()),
                Testing::HoldsError(AddAnalyzerError{AddAnalyzerError::kUnknownAnalyzer, "Unknown analyzer id 1."}));
}

// An export file that cannot be written is an export failure with the
// analyzer's own text, and the analyzer exports again afterwards.
TEST_F(AnalyzerRunTest, ExportsThatCannotWriteTheirFileFailAsExports)
{
    ASSERT_THAT(mSystem->AddAnalyzer(Serial()), Testing::IsOkAndHolds(1U));
    ASSERT_OK(mSystem->WaitForAnalyzer(std::nullopt));
    const fs::path folder = mFiles.Path() / "folder";
    fs::create_directory(folder);
    struct Case {
        const char* mName;
        fs::path mFile;
        std::string mError;
    };
    // The rows separate two stages. Opening fails for /proc and for a folder, whereas /dev/full
    // opens normally and then refuses the written data, hence "cannot write" instead of "cannot
    // open".
    std::vector<Case> cases = {
        {"no file can be created there", "/proc/x.csv", "cannot open export file /proc/x.csv"},
        {"full device", "/dev/full", "cannot write export file /dev/full"},
        {"existing folder", folder, "cannot open export file " + folder.string()},
    };
    const fs::path readOnly = mFiles.Path() / "read-only";
    fs::create_directory(readOnly);
    // Without write permission on the folder, no new file can be created in it.
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {  // root writes into it anyway
        const fs::path file = readOnly / "x.csv";
        cases.push_back({"read-only folder", file, "cannot open export file " + file.string()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_THAT(mSystem->ExportAnalyzer(1, c.mFile, 1, Graph::GraphTime()),
                    Testing::HoldsError(AddAnalyzerError{AddAnalyzerError::kExportFailed, c.mError}));
    }
    ASSERT_OK(mSystem->ExportAnalyzer(1, mFiles.Path() / "uart.txt", 1, Graph::GraphTime()));
    EXPECT_GT(fs::file_size(mFiles.Path() / "uart.txt"), 0U);
}

// New settings for an analyzer that has run restart its analysis.
TEST_F(AnalyzerRunTest, NewSettingsRestartTheAnalysis)
{
    ASSERT_OK(mSystem->AddAnalyzer(Serial()));
    ASSERT_OK(mSystem->WaitForAnalyzer(std::nullopt));
    // The bit rate is unchanged and the frame size is left out, so the restarted analysis should
    // decode the same bytes. The exact comparison at the end would also catch frames appended to
    // the first run's output, which would give 128 values instead of 64.
    ASSERT_OK(mSystem->ApplyAnalyzerSettings(1, {{"Input Channel", int64_t{0}}, {"Bit Rate", int64_t{100}}}));
    ASSERT_OK(mSystem->WaitForAnalyzer(std::nullopt));
    EXPECT_EQ(mSystem->DescribeAnalyzer(1)->mRunState, AnalyzerDescription::kCompleted);
    EXPECT_EQ(PublishedBytes(1), SentBytes());
}

// New capture data: the wait rebuilds the analyzer from its configuration
// and analyses again; the old graph goes on the teardown executor.
TEST_F(AnalyzerRunTest, WaitRebuildsEveryConfiguredAnalyzerAfterANewCapture)
{
    ASSERT_OK(mSystem->AddAnalyzer(Serial()));
    ASSERT_OK(mSystem->WaitForAnalyzer(std::nullopt));
    // Dropping the old frames by hand means that the final comparison can pass only with frames
    // published after the second PointAtCapture.
    mManager->Remove_Analyzer(DataId("analyzer-1"));
    mSystem->PointAtCapture(mManager, {DataId("digital-0")}, true);

    ASSERT_OK(mSystem->WaitForAnalyzer(std::nullopt));
    ASSERT_THAT(mSystem->DescribeAnalyzers(), SizeIs(1));
    EXPECT_EQ(mSystem->DescribeAnalyzer(1)->mRunState, AnalyzerDescription::kCompleted);
    EXPECT_EQ(PublishedBytes(1), SentBytes());
}

// A run that fails ends the wait with its text, and the export is refused
// with the node's text; neither hangs.
TEST_F(AnalyzerRunTest, FailedRunEndsWaitAndExportWithErrors)
{
    AnalyzerConfiguration configuration;
    configuration.mType = "Broken throwing_worker";
    configuration.mName = "thrower";
    configuration.mSettings = AnalyzerSettingsMap{{"Input", int64_t{0}}};
    ASSERT_THAT(mSystem->AddAnalyzer(configuration), Testing::IsOkAndHolds(1U));

    // The wait runs on another thread so that the test can hold it against a deadline; the shared
    // deadline is used for the export below too.
    auto waited = std::async(std::launch::async, [&] { return mSystem->WaitForAnalyzer(std::nullopt); });
    ASSERT_EQ(waited.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
    const auto result = waited.get();
    // The error may be read only once the result is known to hold one, so this check stops the
    // test where the later ones merely record a failure.
    ASSERT_FALSE(result.HasValue());
    EXPECT_EQ(result.Error().mType, AddAnalyzerError::kAnalyzerFailed);
    EXPECT_THAT(result.Error().mMessage, ::testing::HasSubstr("worker failed"));
    EXPECT_EQ(mSystem->DescribeAnalyzer(1)->mRunState, AnalyzerDescription::kFailed);

    auto exported = std::async(std::launch::async,
                               [&] { return mSystem->ExportAnalyzer(1, mFiles.Path() / "x.txt", 2, Graph::GraphTime()); });
    ASSERT_EQ(exported.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
    const auto exportResult = exported.get();
    ASSERT_FALSE(exportResult.HasValue());
    // The type tells a failed analysis apart from a file problem, which the tests above expect as
    // kExportFailed.
    EXPECT_EQ(exportResult.Error().mType, AddAnalyzerError::kAnalyzerFailed);
    EXPECT_FALSE(exportResult.Error().mMessage.empty());
}

} // namespace
} // namespace Varnel::Automation
