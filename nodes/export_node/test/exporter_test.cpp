/*
 * Runs whole exports into a temporary folder and checks the files, the callback's calls and the
 * reported paths. Start constructs an Exporter, which works on its own thread; its callback
 * records each call under mMutex and fulfils mFinished at the final one. WaitForEnd waits for that
 * promise, joins through Cancel and returns the recorded calls. A promise serves one export only,
 * so a test that exports again must first replace mFinished and clear mCalls.
 */
#include "export_node/exporter.h"

#include "digital_data_testing/digital_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

using Digital::BitState;
namespace fs = std::filesystem;

// 1 kHz with sample 0 at 1 s after the epoch; sample n is n ms after `kZero`.
const GraphTime kZero(1000, 0.0);
const SamplingConfiguration kConfiguration{1000.0, kZero};

// Binary mode keeps the bytes as written. A file that cannot be opened reads as empty text, so a
// missing export shows up as a failed comparison.
std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ExporterTest : public ::testing::Test {
protected:
    struct Call {
        bool mFinished;
        std::string mError;
        double mProgress;
    };

    Exporter::DigitalChannelInfo Digital(const std::string& label, std::vector<int64_t> runs,
                                         uint8_t gapFlags = 0)
    {
        auto collection =
            std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
        {
            auto writer = collection->GetWriter();
            writer.SetSamplingConfiguration(kConfiguration);
            writer.PushBack(Testing::MakeDigitalData(runs, BitState::Low));
            // With gap flags the runs are followed by a gap of two samples and then two high
            // samples, so the gap has data on both sides.
            if (gapFlags != 0) {
                writer.PushBack(Testing::MakeDigitalData({2}, BitState::Low, gapFlags));
                writer.PushBack(Testing::MakeDigitalData({2}, BitState::High));
            }
        }
        mDigitalCollections.push_back(collection);
        return {label, mDir.Path() / (label + ".bin"), kConfiguration, collection->GetReader()};
    }

    Exporter::AnalogChannelInfo Analog(const std::string& label, std::vector<int16_t> codes)
    {
        auto collection = std::make_shared<AnalogDataCollection>();
        collection->SetSamplingConfiguration(kConfiguration);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(collection->PushBack(std::make_shared<const AnalogData>(
            std::make_shared<const std::vector<int16_t>>(std::move(codes)))));
        mAnalogCollections.push_back(collection);
        return {label, mDir.Path() / (label + ".bin"), 1.0, 0.0, kConfiguration,
                collection->GetReader()};
    }

    // Starts an export of samples [0, 10); `onProgress` runs on the export
    // thread at every progress call.
    void Start(ExportFormat format, std::vector<Exporter::DigitalChannelInfo> digital,
               std::vector<Exporter::AnalogChannelInfo> analog,
               VarnelDigitalBinaryVersion version = VarnelDigitalBinaryVersion::Current,
               std::function<void()> onProgress = nullptr)
    {
        const GraphInterval range =
            SampleIntervalToGraphInterval(SampleInterval{0, 10}, kConfiguration);
        // Nothing here creates the folder "out", so a CSV export succeeds only if the exporter
        // makes it. Binary exports use the path in each channel description instead.
        Exporter::FileSettings files{mDir.Path() / "out" / "analog.csv",
                                     mDir.Path() / "out" / "digital.csv", std::nullopt};
        // Reset before construction: the callback may run before the assignment to mExporter is
        // done, and after an earlier export in the same test the flag would still be true.
        mStarted = false;
        mExporter = std::make_unique<Exporter>(
            range, format, false, version, std::move(digital), std::move(analog),
            std::vector<Exporter::WaveformChannelInfo>{}, 0, false, kZero,
            std::move(files),
            [this, onProgress](bool finished, const std::string& error, double progress) {
                {
                    // The lock covers only the append, so it is not held while onProgress blocks.
                    std::lock_guard lock(mMutex);
                    mCalls.push_back({finished, error, progress});
                }
                if (finished) {
                    // A second final call would make set_value throw, since a promise can be
                    // fulfilled only once.
                    mFinished.set_value();
                } else if (onProgress) {
                    // mExporter is set once the constructor has returned.
                    EXPECT_TRUE(Varnel::Testing::WaitUntil([this] { return mStarted.load(); }));
                    onProgress();
                }
            });
        // Set after the assignment, so an export thread that sees true also sees the new
        // mExporter.
        mStarted = true;
    }

    // The calls after the final one arrived; fails the test on a timeout.
    std::vector<Call> WaitForEnd()
    {
        // A promise hands out its future once, so this can be called only once per export.
        auto future = mFinished.get_future();
        EXPECT_EQ(future.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);
        mExporter->Cancel();  // joins: no call can follow
        std::lock_guard lock(mMutex);
        return mCalls;
    }

    Varnel::Testing::TempDir mDir;
    std::vector<std::shared_ptr<DigitalDataCollection2>> mDigitalCollections;
    std::vector<std::shared_ptr<AnalogDataCollection>> mAnalogCollections;
    std::mutex mMutex;
    std::vector<Call> mCalls;
    std::promise<void> mFinished;
    // Members are destroyed in reverse order, so the exporter goes before the mutex, the call
    // list, the promise and the collections declared above it.
    std::unique_ptr<Exporter> mExporter;
    std::atomic<bool> mStarted{false};
};

TEST_F(ExporterTest, CsvTablesWithProgressPerFile)
{
    std::vector<Exporter::DigitalChannelInfo> digital;
    digital.push_back(Digital("D0", {3, 7}));
    std::vector<Exporter::AnalogChannelInfo> analog;
    analog.push_back(Analog("A0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    Start(ExportFormat::TextCsv, std::move(digital), std::move(analog));
    const std::vector<Call> calls = WaitForEnd();

    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().mFinished);
    EXPECT_EQ(calls.back().mError, "");
    EXPECT_EQ(calls.back().mProgress, 1.0);
    double previous = 0.0;
    bool sawAnalog = false;
    // Leaves out the last call, which is the final one checked above. Progress over both files
    // must not fall.
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_FALSE(calls[i].mFinished);
        EXPECT_GE(calls[i].mProgress, previous);
        EXPECT_LE(calls[i].mProgress, 1.0);
        // With two files each takes half of the scale, so a value from 0.5 on belongs to the
        // analog table, which is written second.
        sawAnalog = sawAnalog || calls[i].mProgress >= 0.5;
        previous = calls[i].mProgress;
    }
    EXPECT_TRUE(sawAnalog);
    EXPECT_NEAR(calls.front().mProgress, 0.15, 1e-12);  // digital transition at 3 of 10 ms, half the work

    const fs::path out = mDir.Path() / "out";
    // The paths come in the order of writing, digital before analog, although FileSettings names
    // the analog file first.
    EXPECT_EQ(mExporter->GetExportPaths(),
              (std::vector<fs::path>{out / "digital.csv", out / "analog.csv"}));
    EXPECT_EQ(ReadFile(out / "digital.csv"),
              "Time [s],D0\n0.000000000,0\n0.003000000,1\n0.010000000,1\n");
    EXPECT_TRUE(ReadFile(out / "analog.csv").starts_with("Time [s],A0\n0.000000000,1.000\n"));
}

TEST_F(ExporterTest, BinaryFilePerChannelAndNoChannels)
{
    std::vector<Exporter::DigitalChannelInfo> digital;
    digital.push_back(Digital("D0", {3, 7}));
    digital.push_back(Digital("D1", {10}));
    std::vector<Exporter::AnalogChannelInfo> analog;
    analog.push_back(Analog("A0", {1, 2, 3}));
    Start(ExportFormat::Binary, std::move(digital), std::move(analog));
    EXPECT_TRUE(WaitForEnd().back().mError.empty());
    // One file per channel, digital channels first and each group in the order given.
    const std::vector<fs::path> expected{mDir.Path() / "D0.bin", mDir.Path() / "D1.bin",
                                         mDir.Path() / "A0.bin"};
    EXPECT_EQ(mExporter->GetExportPaths(), expected);
    for (const fs::path& path : expected) {
        EXPECT_TRUE(ReadFile(path).starts_with("<VARNEL>")) << path;
    }

    // The old promise is already fulfilled and its future taken, so the next export needs a new
    // one; clearing the calls keeps the count below to this export.
    mFinished = {};
    mCalls.clear();
    Start(ExportFormat::Binary, {}, {});
    const std::vector<Call> calls = WaitForEnd();
    // Without channels there is no progress call, only the final one, and it carries no error.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mError, "");
    EXPECT_TRUE(mExporter->GetExportPaths().empty());
}

TEST_F(ExporterTest, FailuresEndThroughTheErrorPath)
{
    // The second file's path is a folder: it cannot be opened.
    {
        std::vector<Exporter::DigitalChannelInfo> digital;
        digital.push_back(Digital("D0", {3, 7}));
        digital.push_back(Digital("D1", {10}));
        // The folder takes the exact path of the second file, so the first file is written before
        // the failure occurs.
        fs::create_directory(digital[1].mPath);
        Start(ExportFormat::Binary, std::move(digital), {});
        const std::vector<Call> calls = WaitForEnd();
        // A failed export also ends with exactly one final call, and its progress is 1.0 as on
        // success.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.mFinished; }), 1);
        EXPECT_EQ(calls.back().mError, "Failed while trying to open file");
        EXPECT_EQ(calls.back().mProgress, 1.0);
        // After a failure the file already written stays on disk, but no path is reported. A
        // cancel does the reverse: the file goes and its path is still listed.
        EXPECT_TRUE(fs::is_regular_file(mDir.Path() / "D0.bin"));
        EXPECT_TRUE(mExporter->GetExportPaths().empty());
    }
    // A gap cannot be written to a version 0 file.
    {
        mFinished = {};
        mCalls.clear();
        std::vector<Exporter::DigitalChannelInfo> digital;
        // Data in samples 0 to 3, a gap at 4 and 5, then data again; the gap lies inside the
        // exported range of ten samples.
        digital.push_back(Digital("G", {3, 1}, 1));
        Start(ExportFormat::Binary, std::move(digital), {}, VarnelDigitalBinaryVersion::Initial);
        EXPECT_EQ(WaitForEnd().back().mError, "Exporter does not support gaps in legacy mode");
    }
    // A folder that cannot be made.
    {
        mFinished = {};
        mCalls.clear();
        // The temporary stream closes at the end of the statement. A regular file now stands where
        // the path below needs a folder, so "sub" cannot be created in it.
        std::ofstream(mDir.Path() / "file") << "x";
        std::vector<Exporter::DigitalChannelInfo> digital;
        digital.push_back(Digital("D0", {3, 7}));
        digital[0].mPath = mDir.Path() / "file" / "sub" / "D0.bin";
        Start(ExportFormat::Binary, std::move(digital), {});
        // Only the beginning is compared, because the text after the colon comes from outside this
        // test.
        EXPECT_TRUE(WaitForEnd().back().mError.starts_with(
            "Failed to create directory " + (mDir.Path() / "file" / "sub").string() + ": "));
    }
}

TEST_F(ExporterTest, CancelDeletesTheFilesOpened)
{
    // Enough transitions that the table is still being written when the
    // cancel arrives.
    std::vector<Exporter::DigitalChannelInfo> digital;
    digital.push_back(Digital("D0", std::vector<int64_t>(10, 1)));
    std::atomic<bool> cancelling{false};
    std::promise<void> firstProgress;
    std::atomic<bool> signalled{false};
    Start(ExportFormat::Binary, std::move(digital), {}, VarnelDigitalBinaryVersion::Current,
          [&] {
              // exchange lets only the first progress call through; a second one would fulfil
              // firstProgress again, which throws.
              if (!signalled.exchange(true)) {
                  // Paths are not available while the export runs.
                  EXPECT_THROW((void)mExporter->GetExportPaths(), std::runtime_error);
                  firstProgress.set_value();
                  // Holds the export thread inside its callback until the cancel is under way.
                  // This wait, and not the amount of data, keeps the export running until then.
                  EXPECT_TRUE(Varnel::Testing::WaitUntil([&] { return cancelling.load(); }));
              }
          });
    ASSERT_EQ(firstProgress.get_future().wait_for(Varnel::Testing::kDefaultWaitDeadline),
              std::future_status::ready);
    std::thread canceller([&] {
        // Set before Cancel, which joins the export thread: that thread is waiting for this flag,
        // so the reverse order would leave Cancel waiting until the callback's wait times out.
        cancelling = true;
        mExporter->Cancel();
    });
    canceller.join();
    // The final call has already arrived, so this returns at once; a cancelled export ends with an
    // empty error text. It also calls Cancel a second time on the same exporter.
    const std::vector<Call> calls = WaitForEnd();
    EXPECT_EQ(calls.back().mError, "");
    EXPECT_FALSE(mExporter->IsRunning());
    EXPECT_FALSE(fs::exists(mDir.Path() / "D0.bin"));
    EXPECT_EQ(mExporter->GetExportPaths(), std::vector<fs::path>{mDir.Path() / "D0.bin"});
}

// A value that names no format is refused before the export starts: nothing
// is written, as binary or otherwise.
TEST_F(ExporterTest, UnknownFormatIsRefusedBeforeAnythingIsWritten)
{
    std::vector<Exporter::DigitalChannelInfo> digital;
    digital.push_back(Digital("D0", {3, 7}));
    // Copied now, because the channel list is moved into Start and cannot be read afterwards.
    const fs::path path = digital[0].mPath;
    try {
        // The constructor throws on this thread, so the refusal reaches the catch block directly
        // and not through the callback. WaitForEnd and FAIL are reached only if the value was
        // accepted.
        Start(static_cast<ExportFormat>(2), std::move(digital), {});
        WaitForEnd();
        FAIL() << "an unknown format was exported";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unknown export format 2");
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ExporterTest, EmptyCallbackIsRefused)
{
    // The refusal comes from the constructor itself, since without a callback the export would
    // have no way to report an error.
    EXPECT_THROW(Exporter({}, ExportFormat::TextCsv, false, VarnelDigitalBinaryVersion::Current,
                          {}, {}, {}, 1, false, kZero, {}, nullptr),
                 std::invalid_argument);
}

} // namespace
} // namespace Varnel::Graph
