/*
 * Runs the export node inside a real graph and checks the files it writes and the records it
 * answers. The fixture feeds requests in as JSON, collects the responses as JSON and offers
 * databases through small source kernels, so that a test compares whole texts. Node and worker run
 * on their own threads, hence tests wait for a job's final record before they read its file. For
 * records that must arrive while a job runs, a named pipe with a controlled reader serves as the
 * output file and holds the worker in mid-write.
 */
#include "analyzer_export_node/analyzer_export_node.h"

#include "allocators/allocator_provider.h"
#include "frame_db/frame_db.h"
#include "frame_db/frame_db_api.h"
#include "graph/graph.h"
#include "graph_messages/node_actions.h"
#include "kernel_factory/kernel_factory.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/type_name.h"

#include "graph_data_testing/frame_value_cases.h"

#include "test_support/json_test_util.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::WaitUntil;

// Offers whatever database the test gives it.
class TestFrameDBApi : public FrameDBApi {
public:
    // The callbacks are dropped and never called, as the export node reads the database once when
    // it is connected.
    RegistrationHandle RegisterDatabaseChangedCallback(std::function<void()> /*callback*/) override { return {}; }
    RegistrationHandle RegisterDatabaseCompletedCallback(std::function<void()> /*callback*/) override { return {}; }
    RegistrationHandle RegisterFramesWrittenCallback(std::function<void()> /*callback*/) override { return {}; }
    int64_t GetCompletedDatabaseGeneration() override { return 1; }
    FrameDatabase GetDatabase() override
    {
        std::lock_guard lock(mMutex);
        // The database is null until SetDatabase was called. Connecting in that state makes the
        // node refuse with "upstream database not ready".
        return {1, mDatabase};
    }

    void SetDatabase(std::shared_ptr<FrameDB::FrameDB> database)
    {
        std::lock_guard lock(mMutex);
        mDatabase = std::move(database);
    }

private:
    std::mutex mMutex;
    std::shared_ptr<FrameDB::FrameDB> mDatabase;
};

// An upstream node that offers a TestFrameDBApi.
class TestFrameDBSource : public Kernel {
public:
    VARNEL_TYPE_NAME("Test::FrameDBSource")
    static std::vector<std::unique_ptr<Converter>> GetConverters() { return {}; }

    TestFrameDBSource() : Kernel(TypeName()) {}

    KernelConfiguration Initialize(DependencyInjector /*injector*/, Configuration /*configuration*/) override
    {
        KernelConfiguration configuration;
        // Starts without a database. AddSource fetches this api from the graph and fills it in.
        configuration.api = std::make_shared<TestFrameDBApi>();
        return configuration;
    }
};

// An api of another kind.
class OtherApi : public Api {};

class TestOtherApiSource : public Kernel {
public:
    VARNEL_TYPE_NAME("Test::OtherApiSource")
    static std::vector<std::unique_ptr<Converter>> GetConverters() { return {}; }

    TestOtherApiSource() : Kernel(TypeName()) {}

    KernelConfiguration Initialize(DependencyInjector /*injector*/, Configuration /*configuration*/) override
    {
        KernelConfiguration configuration;
        // Fails the node's cast to FrameDBApi, which leads to the "unexpected api type" refusal.
        configuration.api = std::make_shared<OtherApi>();
        return configuration;
    }
};

// Builds a frame by moving the fields in one by one, in the given order. That order matters to the
// export, which takes the first field that matches a column.
FrameV2Data MakeFrame(std::string type, GraphTime begin, GraphTime end, std::vector<FrameV2Field> fields)
{
    FrameV2Data frame;
    frame.mType = std::move(type);
    frame.mGraphInterval = {begin, end};
    for (auto& field : fields) {
        frame.mData.push_back(std::move(field));
    }
    return frame;
}

// The index is given and not counted, so a test can leave gaps, such as 0, 10, 11.
struct IndexedFrame {
    uint64_t mIndex;
    FrameV2Data mFrame;
};

std::string TimeJson(const GraphTime& time)
{
    // Doubled braces are literal ones to fmt, here and in the helpers below.
    return fmt::format(R"({{"unixTimeMilliseconds":{},"fractionalMilliseconds":{}}})", time.mUnixTimeMilliseconds,
                       time.mFractionalMilliseconds);
}

// A range end as the request carries it. The export compares by time, then analyzer, then index,
// not in the order in which the members stand here.
std::string BoundJson(uint64_t analyzer, const GraphTime& time, uint64_t index)
{
    return fmt::format(R"({{"analyzerId":{},"pk":{{"startTime":{},"index":{}}}}})", analyzer, TimeJson(time), index);
}

std::string RangeJson(const std::string& first, const std::string& last)
{
    return fmt::format(R"({{"first":{},"last":{}}})", first, last);
}

// Every frame of every analyzer.
std::string WholeRange()
{
    // The upper end lies in the year 2096, far beyond the times used in these tests, so its index
    // of 0 cuts nothing off.
    return RangeJson(BoundJson(0, GraphTime(0, 0.0), 0), BoundJson(UINT64_MAX, GraphTime(4000000000000, 0.0), 0));
}

// Compared as plain text with what the converters write, so the order of the members and the
// missing spaces matter.
std::string ProgressJson(uint64_t id, uint64_t frames, bool done)
{
    return fmt::format(R"({{"type":"Varnel::Graph::AnalyzerExportProgressData","id":{},"framesWritten":{},"done":{}}})",
                       id, frames, done);
}

// The message is inserted without escaping, so it must not contain quotes or backslashes.
std::string ErrorJson(uint64_t id, const std::string& message)
{
    return fmt::format(R"({{"type":"Varnel::Graph::AnalyzerExportErrorData","id":{},"message":"{}"}})", id, message);
}

// A file that cannot be opened reads as an empty text, the same as an empty file.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::size_t CountLines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The read end of a named pipe the export writes to, so that a test holds a
// job in the middle of its file.
class FifoReader {
public:
    explicit FifoReader(const std::filesystem::path& path)
    {
        // Fails when the path already exists, so each reader needs a fresh one.
        if (mkfifo(path.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        // Non-blocking, so that the writer's open finds a reader at once.
        mFd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (mFd < 0) {
            throw std::runtime_error("open of the fifo failed");
        }
    }
    ~FifoReader() { close(mFd); }
    // A copy would close the same descriptor a second time.
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Reads until `count` bytes came in all, or the deadline passed.
    std::string ReadAtLeast(std::size_t count)
    {
        // On a timeout the text is simply shorter than asked for, so callers have to check its
        // size.
        const auto deadline = std::chrono::steady_clock::now() + Testing::kDefaultWaitDeadline;
        while (mText.size() < count && std::chrono::steady_clock::now() < deadline) {
            // Zero means that no writer has the pipe open yet, and -1 that nothing has arrived.
            // Both are answered by waiting up to 50 ms and trying again.
            if (ReadSome() <= 0) {
                pollfd descriptor{mFd, POLLIN, 0};
                (void)poll(&descriptor, 1, 50);
            }
        }
        return mText;
    }

    // Reads until the writer closed its end (after having written), or the
    // deadline passed.
    std::string ReadToEnd()
    {
        const auto deadline = std::chrono::steady_clock::now() + Testing::kDefaultWaitDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd descriptor{mFd, POLLIN, 0};
            (void)poll(&descriptor, 1, 50);
            const ssize_t got = ReadSome();
            // A read also returns 0 before any writer has opened the pipe. Only after some text
            // has come does it mean that the writer is gone.
            if (got == 0 && !mText.empty()) {
                // Tells the caller a real end from a passed deadline, as the text is returned in
                // both cases.
                mEnded = true;
                break;
            }
        }
        return mText;
    }

    [[nodiscard]] bool Ended() const { return mEnded; }

private:
    // Bytes read; 0 at the end (no writer left), -1 when nothing is there yet.
    ssize_t ReadSome()
    {
        char buffer[65536];
        const ssize_t got = read(mFd, buffer, sizeof(buffer));
        if (got > 0) {
            // Added to what earlier calls read, so ReadToEnd returns the header that ReadAtLeast
            // already took as well.
            mText.append(buffer, static_cast<std::size_t>(got));
        }
        return got < 0 ? -1 : got;
    }

    int mFd = -1;
    std::string mText;
    bool mEnded = false;
};

// An analyzer export node in a graph: graph input "src" feeds its
// "requests", its "responses" feed graph output "sink", whose records the test
// keeps as JSON. Upstream analyzers are test sources offering databases the
// test writes.
class AnalyzerExportNodeTest : public ::testing::Test {
protected:
    // The order counts: the test kernels are added to the factory before its converters are
    // collected, and the factory goes into the injector before the graph is built on it. Pipes and
    // the output callback are in place before Start, so that no record is lost.
    AnalyzerExportNodeTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
        auto factory = MakeKernelFactory();
        factory->AddKernel<TestFrameDBSource>();
        factory->AddKernel<TestOtherApiSource>();
        auto converters = factory->GetConverters();
        mRegistry.AddConverters(converters);
        mInjector.Add(std::shared_ptr<KernelFactory>(std::move(factory)));
        mGraph = std::make_unique<Graph>(mInjector, nullptr, 100);
        mGraph->SetGraphOutputCallback([this](const std::string&, uint64_t, std::shared_ptr<const Data> data) {
            auto copy = std::const_pointer_cast<Data>(data);
            // Converted outside the lock, which then covers only the append. The test thread reads
            // the same list through Output.
            const std::string text = Testing::WriteMessage(mRegistry, *copy);
            std::lock_guard lock(mMutex);
            mOutput.push_back(text);
        });
        mExport = mGraph->AddNode("export", "Varnel::Graph::AnalyzerExportNode");
        // Node 0 is the graph itself: its "src" is the graph's input, and its "sink" below the
        // output.
        mGraph->AddPipe(0, "src", 0, mExport, "requests", 0);
        mGraph->AddPipe(mExport, "responses", 0, 0, "sink", 0);
        mGraph->Start();
    }

    // The output callback uses mMutex and mOutput, which are declared after mGraph and would be
    // destroyed before it. Resetting the graph first ends the callbacks while both still exist.
    ~AnalyzerExportNodeTest() override { mGraph.reset(); }

    // A database holding `frames`, offered by a new source node.
    uint64_t AddSource(const std::string& name, const std::vector<IndexedFrame>& frames)
    {
        // The name is part of the directory, so two sources of one test need different names.
        auto database = std::make_shared<FrameDB::FrameDB>(mDir.Path() / ("db-" + name), false);
        FrameDB::FrameDB::BatchWriter writer = database->BeginWrite();
        for (const IndexedFrame& frame : frames) {
            database->WriteFrame(writer, frame.mIndex, frame.mFrame);
        }
        // The frames go in as one batch, committed before the database is offered to anyone.
        database->Commit(writer);
        const uint64_t source = mGraph->AddNode(name, "Test::FrameDBSource");
        // Has to happen before the source is connected, because the export node asks for the
        // database only at that moment.
        mGraph->GetApi<TestFrameDBApi>(source)->SetDatabase(std::move(database));
        return source;
    }

    // Connects a new source with `frames` as analyzer `key`.
    void AddAnalyzer(uint64_t key, const std::vector<IndexedFrame>& frames)
    {
        // The connection index is the analyzer id: it arrives in SetApi as the map key, and jobs
        // look their databases up by it.
        mGraph->ConnectApi(AddSource(fmt::format("analyzer{}", key), frames), mExport, key);
    }

    void Push(const std::string& json)
    {
        std::unique_ptr<ConvertableObject> object = Testing::ReadMessage(mRegistry, json);
        std::shared_ptr<const Data> data(dynamic_cast<Data*>(object.release()));
        // A failed assertion leaves only this function. The test goes on and then fails while it
        // waits for an answer.
        ASSERT_TRUE(data);
        mGraph->PushInput("src", 0, std::move(data));
    }

    // Returns once the node's mailbox has handed every record pushed so far to
    // the worker.
    void Barrier() { mGraph->SendRequestSync(mExport, NodeActions::StartExecution()); }

    // A create-job record. `queries` and `radixes` are the members of the two
    // maps, `ranges` and `columns` the elements of the two lists.
    static std::string Job(uint64_t id, const std::filesystem::path& path, const std::string& queries,
                           const std::string& radixes, const std::string& ranges, const std::string& columns,
                           bool wallClock = false)
    {
        // The arguments are pasted between the braces and brackets of the record, so an empty
        // string gives an empty map or list. The path is not escaped.
        return fmt::format(R"({{"type":"Varnel::Graph::AnalyzerExportCreateJobData","id":{},"outputPath":"{}",)"
                           R"("analyzerQueries":{{{}}},"analyzerRadixes":{{{}}},"ranges":[{}],"columns":[{}],)"
                           R"("useWallClockTime":{}}})",
                           id, path.string(), queries, radixes, ranges, columns, wallClock);
    }

    // Returns a copy, so the caller can walk it while further records arrive.
    std::vector<std::string> Output()
    {
        std::lock_guard lock(mMutex);
        return mOutput;
    }

    // Waits for `json` among the records; returns all records so far.
    std::vector<std::string> WaitForRecord(const std::string& json)
    {
        // A record that never comes is a test failure, not an abort, and the records so far are
        // returned for the checks that follow.
        EXPECT_TRUE(WaitUntil([&] {
            const auto output = Output();
            return std::find(output.begin(), output.end(), json) != output.end();
        })) << "no " << json;
        return Output();
    }

    // Records from `from` on.
    std::vector<std::string> OutputFrom(std::size_t from)
    {
        const auto output = Output();
        // Capped at the size, so that a start beyond the end gives an empty list and not an
        // invalid iterator.
        return {output.begin() + static_cast<std::ptrdiff_t>(std::min(from, output.size())), output.end()};
    }

    // Declared first and thus destroyed last, after the graph whose nodes hold databases in this
    // directory.
    Testing::TempDir mDir;
    DependencyInjector mInjector;
    JsonConverterRegistry mRegistry;
    std::unique_ptr<Graph> mGraph;
    uint64_t mExport = 0;
    std::mutex mMutex;
    std::vector<std::string> mOutput;
};

const std::string kTrue = R"({"type":"True"})";

// Four frames share or follow 1002 ms, and the expected rows show each part of the order. At 1002
// ms analyzer 2 comes before analyzer 5, whose frames 0 and 2 follow by index. Frame 1 of analyzer
// 5 starts at 1002.5 ms and comes last, despite its lower index.
TEST_F(AnalyzerExportNodeTest, MergesTwoAnalyzersByTimeAnalyzerAndIndexWithEveryColumnKind)
{
    const GraphTime zero(1000, 0.0);
    // With the zero time at 1000 ms, this frame from 1000 to 1001.5 ms gives the cells 0, 0.0015
    // and 0.0015.
    AddAnalyzer(2, {{0, MakeFrame("v1frame", GraphTime(1000, 0.0), GraphTime(1001, 0.5), {{"Hexadecimal", int64_t{10}}})},
                    {1, MakeFrame("v1frame", GraphTime(1002, 0.0), GraphTime(1002, 0.25),
                                  {{"Hexadecimal", ByteString{0x00, 0x41, 0x22, 0x0A, 0x7F, 0xA9, 0xFF}}})}});
    AddAnalyzer(5, {{0, MakeFrame("data", GraphTime(1002, 0.0), GraphTime(1003, 0.0),
                                  {{"value", int64_t{-10}}, {"note", std::string("a\"b,c")}})},
                    {1, MakeFrame("data", GraphTime(1002, 0.5), GraphTime(1002, 0.5), {{"value", 0.1}})},
                    // Only a "v1frame" takes its radix-named field as "value".
                    {2, MakeFrame("data", GraphTime(1002, 0.0), GraphTime(1002, 0.0), {{"Decimal", true}})}});
    const std::filesystem::path path = mDir.Path() / "merged.csv";
    const std::string zeroJson = TimeJson(zero);
    // Analyzer 9 has no database connected: it takes no part.
    Push(Job(7, path, R"("2":{"type":"True"},"5":{"type":"True"},"9":{"type":"True"})",
             R"("2":"Hexadecimal","5":"Decimal")", WholeRange(),
             R"({"type":"AnalyzerExportFieldData","name":"value"},)"
             R"({"type":"AnalyzerExportFieldData","name":"note"},)"
             R"({"type":"AnalyzerExportFieldData","name":"missing"},)"
             R"({"type":"AnalyzerExportFieldType"},)"
             R"({"type":"AnalyzerExportFieldName","analyzerNames":{"2":"I2C"}},)"
             R"({"type":"AnalyzerExportFieldStartTime","zeroTime":)" + zeroJson + "},"
             R"({"type":"AnalyzerExportFieldEndTime","zeroTime":)" + zeroJson + "},"
             R"({"type":"AnalyzerExportFieldDuration"})"));
    const auto output = WaitForRecord(ProgressJson(7, 5, true));
    // Five quick frames reach neither progress limit, so the final record is the only one.
    EXPECT_EQ(output, std::vector<std::string>{ProgressJson(7, 5, true)});
    // "missing" is in no database and has left the header too. Analyzer 5 has no name entry, so
    // its name cells are empty. The quote inside a"b,c is doubled and the comma is kept within the
    // quotes.
    EXPECT_EQ(ReadFile(path), "\"value\",\"note\",type,name,start_time,end_time,duration\n"
                              "0x000000000000000A,,\"v1frame\",\"I2C\",0,0.0015,0.0015\n"
                              "0x0041220A7FA9FF,,\"v1frame\",\"I2C\",0.002,0.00225,0.00025\n"
                              "-10,\"a\"\"b,c\",\"data\",,0.002,0.003,0.001\n"
                              ",,\"data\",,0.002,0.002,0\n"
                              "0.1,,\"data\",,0.0025,0.0025,0\n");

    // Calendar times; with radix Binary a "v1frame" takes "value" from a
    // field named "value" or "Binary", so analyzer 2's cells stay empty.
    const std::filesystem::path wallClock = mDir.Path() / "wall.csv";
    Push(Job(8, wallClock, R"("2":{"type":"True"})", R"("2":"Binary")", WholeRange(),
             R"({"type":"AnalyzerExportFieldStartTime","zeroTime":)" + zeroJson + "},"
             R"({"type":"AnalyzerExportFieldDuration"},{"type":"AnalyzerExportFieldData","name":"value"})",
             true));
    WaitForRecord(ProgressJson(8, 2, true));
    // 1000 ms after the epoch is one second past midnight. The wall clock flag changes the start
    // time only, and the duration stays in seconds.
    EXPECT_EQ(ReadFile(wallClock), "start_time,duration,\"value\"\n"
                                   "1970-01-01T00:00:01.000000000+00:00,0.0015,\n"
                                   "1970-01-01T00:00:01.002000000+00:00,0.00025,\n");
}

// Data cells: each value kind in each radix, as the value writers' table
// has them.
TEST_F(AnalyzerExportNodeTest, WritesDataCellsByKindAndRadix)
{
    const std::vector<Testing::FrameValueCase> cases = Testing::FrameValueCases();
    std::vector<IndexedFrame> frames;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case starts one millisecond after the one before, so the rows follow the order of
        // the table.
        const GraphTime time(static_cast<int64_t>(i), 0.0);
        frames.push_back({i, MakeFrame("data", time, time, {{"value", cases[i].value}})});
    }
    AddAnalyzer(1, frames);
    // Pairs each radix name with the member that holds its expected text, so that one loop covers
    // the four columns of the table.
    const std::vector<std::pair<std::string, std::string Testing::FrameValueCase::*>> radixes = {
        {"Hexadecimal", &Testing::FrameValueCase::hexadecimal},
        {"Binary", &Testing::FrameValueCase::binary},
        {"Decimal", &Testing::FrameValueCase::decimal},
        {"Ascii", &Testing::FrameValueCase::ascii}};
    uint64_t id = 0;
    for (const auto& [radix, text] : radixes) {
        SCOPED_TRACE(radix);
        ++id;
        const std::filesystem::path path = mDir.Path() / (radix + ".csv");
        // The radix name is both the file name and the value in the request, so the jobs do not
        // overwrite each other's files.
        Push(Job(id, path, R"("1":{"type":"True"})", fmt::format(R"("1":"{}")", radix), WholeRange(),
                 R"({"type":"AnalyzerExportFieldData","name":"value"})"));
        WaitForRecord(ProgressJson(id, cases.size(), true));
        std::string expected = "\"value\"\n";
        for (const Testing::FrameValueCase& valueCase : cases) {
            expected += valueCase.*text + "\n";
        }
        EXPECT_EQ(ReadFile(path), expected);
    }
}

// Each failure answers one error record, and the worker serves the next
// record: a job after all of them completes.
TEST_F(AnalyzerExportNodeTest, FailuresAnswerOneErrorEachAndTheWorkerServesOn)
{
    // Two frames at 1 and 3 ms, with room at 2 ms for the frame of analyzer 3 in the last case.
    AddAnalyzer(1, {{0, MakeFrame("data", GraphTime(1, 0.0), GraphTime(2, 0.0), {{"value", int64_t{1}}})},
                    {1, MakeFrame("data", GraphTime(3, 0.0), GraphTime(4, 0.0), {{"value", int64_t{2}}})}});
    // Never fills the "value" column: it needs no radix.
    AddAnalyzer(3, {{0, MakeFrame("other", GraphTime(2, 0.0), GraphTime(2, 0.0), {{"note", int64_t{3}}})}});
    const std::string value = R"({"type":"AnalyzerExportFieldData","name":"value"})";
    const std::string all = R"("1":{"type":"True"})";
    // The parent directory does not exist, and the export does not create it, so the open fails.
    const std::filesystem::path noDirectory = mDir.Path() / "missing" / "out.csv";
    const std::filesystem::path noRadix = mDir.Path() / "no-radix.csv";
    struct Case {
        const char* what;
        std::string request;
        std::vector<std::string> records;
    };
    // The cases run in this order on one node, so each also shows that the worker survived the one
    // before. /dev/full can be opened but refuses data with "No space left on device". The few
    // bytes of this job sit in the stream's buffer until the flush in Close, which is why the
    // error speaks of a failed write.
    const std::vector<Case> cases = {
        {"cancel without a job", R"({"type":"Varnel::Graph::AnalyzerExportCancelJobData"})", {}},
        {"a record that is no request", ProgressJson(3, 1, false),
         {ErrorJson(0, "expected to start with create job message")}},
        {"directory missing", Job(11, noDirectory, all, R"("1":"Decimal")", WholeRange(), value),
         {ErrorJson(11, "Failed to open " + noDirectory.string() + ": No such file or directory")}},
        {"disk full", Job(12, "/dev/full", all, R"("1":"Decimal")", WholeRange(), value),
         {ErrorJson(12, "Failed to write /dev/full: No space left on device")}},
        {"radix missing", Job(13, noRadix, all, R"("2":"Decimal")", WholeRange(), value),
         {ErrorJson(13, "no radix for analyzer 1")}},
        {"query the slot refuses",
         Job(14, mDir.Path() / "refused.csv",
             R"("1":{"type":"ColumnSubstring","field":{"type":"QueryFieldType"},)"
             R"("value":{"type":"UnicodeString","substring":"x"}})",
             R"("1":"Decimal")", WholeRange(), value),
         {ErrorJson(14, "not implemented")}},
        {"a good job",
         Job(15, mDir.Path() / "good.csv", all + R"(,"3":{"type":"True"})", R"("1":"Decimal")", WholeRange(), value),
         {ProgressJson(15, 3, true)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted before the push, so that the comparison below sees only this case's records.
        const std::size_t before = Output().size();
        Push(c.request);
        if (c.records.empty()) {
            // Nothing comes: the next case's records follow directly.
            continue;
        }
        WaitForRecord(c.records.back());
        // Compares the whole list, so a second answer to the same request would fail the test.
        EXPECT_EQ(OutputFrom(before), c.records);
    }
    // The missing radix is found while the columns are resolved, before the file is opened.
    EXPECT_FALSE(std::filesystem::exists(noRadix));
    // The empty line is the frame of analyzer 3 at 2 ms: it has no "value", but it still takes a
    // row and counts among the three frames.
    EXPECT_EQ(ReadFile(mDir.Path() / "good.csv"), "\"value\"\n1\n\n2\n");
}

// 2500 frames pass the limit of 1000 twice. How many records come also depends on the half-second
// limit, so the test checks the gaps between the counts and not their number.
TEST_F(AnalyzerExportNodeTest, ReportsProgressAtLeastEveryThousandFrames)
{
    // Analyzer 1 at even, analyzer 2 at odd milliseconds.
    constexpr uint64_t kPerAnalyzer = 1250;
    for (const uint64_t key : {1u, 2u}) {
        std::vector<IndexedFrame> frames;
        for (uint64_t i = 0; i < kPerAnalyzer; ++i) {
            // Analyzer 1 gets 0, 2, 4 and so on, analyzer 2 gets 1, 3, 5, so the merge has to
            // switch cursors after every row.
            const GraphTime time(static_cast<int64_t>(2 * i + key - 1), 0.0);
            frames.push_back({i, MakeFrame("f", time, time, {})});
        }
        AddAnalyzer(key, frames);
    }
    const std::filesystem::path path = mDir.Path() / "many.csv";
    // The empty radix map is accepted, because the job asks for no data column.
    Push(Job(4, path, R"("1":{"type":"True"},"2":{"type":"True"})", "", WholeRange(),
             R"({"type":"AnalyzerExportFieldName","analyzerNames":{"1":"a","2":"b"}})"));
    const auto output = WaitForRecord(ProgressJson(4, 2 * kPerAnalyzer, true));
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back(), ProgressJson(4, 2 * kPerAnalyzer, true));
    uint64_t last = 0;
    // Looks at the records before the final one. Adding to i, instead of subtracting from the
    // size, avoids wrapping below zero.
    for (std::size_t i = 0; i + 1 < output.size(); ++i) {
        const auto record = Testing::ReadMessage(mRegistry, output[i]);
        const auto* progress = dynamic_cast<const AnalyzerExportProgressData*>(record.get());
        ASSERT_NE(progress, nullptr) << output[i];
        EXPECT_FALSE(progress->mDone);
        // Counts must grow strictly, so a repeated record fails as well.
        EXPECT_GT(progress->mFramesWritten, last);
        EXPECT_LE(progress->mFramesWritten - last, 1000u);
        last = progress->mFramesWritten;
    }
    // The stretch between the last interim record and the end keeps to the limit too.
    EXPECT_LE(2 * kPerAnalyzer - last, 1000u);

    std::string expected = "name\n";
    for (uint64_t i = 0; i < kPerAnalyzer; ++i) {
        expected += "\"a\"\n\"b\"\n";
    }
    EXPECT_EQ(ReadFile(path), expected);
}

// The label names analyzer and index, as in "5.3", so a line of the file tells which frame it came
// from.
FrameV2Data Labelled(int64_t ms, const std::string& label)
{
    return MakeFrame("f", GraphTime(ms, 0.0), GraphTime(ms, 0.0), {{"i", label}});
}

// Ranges are stretches of the merged order (time, analyzer, index), both ends
// included, written one after the other.
TEST_F(AnalyzerExportNodeTest, WritesEachRangeOfTheMergedOrder)
{
    // Three analyzers share 2000 ms, and the index gaps in analyzer 2 show that positions go by
    // index and not by count.
    AddAnalyzer(2, {{0, Labelled(1000, "2.0")}, {10, Labelled(2000, "2.10")}, {11, Labelled(3000, "2.11")}});
    AddAnalyzer(5, {{0, Labelled(1000, "5.0")},
                    {2, Labelled(2000, "5.2")},
                    {3, Labelled(2000, "5.3")},
                    {4, Labelled(2000, "5.4")},
                    {5, Labelled(3000, "5.5")}});
    // The job's query for analyzer 7 keeps only labels that contain "keep", so 7.1 is missing
    // although it lies inside the last range.
    AddAnalyzer(7, {{0, Labelled(2000, "7.0 keep")}, {1, Labelled(2000, "7.1 drop")}, {2, Labelled(3000, "7.2 keep")}});
    // From (2000 ms, 5, 3) to (2000 ms, 7, 0). It leaves out 2.10 and 5.2 at the same time, and
    // takes 5.3, 5.4 and 7.0.
    const std::string around = RangeJson(BoundJson(5, GraphTime(2000, 0.0), 3), BoundJson(7, GraphTime(2000, 0.0), 0));
    // The first stretch is asked for twice with an earlier one between, so the cursors have to go
    // back as well as forward, and frames can be written more than once.
    const std::string ranges = around + "," +
                               RangeJson(BoundJson(0, GraphTime(1000, 0.0), 0), BoundJson(5, GraphTime(2000, 0.0), 2)) +
                               "," + around + "," +
                               // Ends before it starts: nothing.
                               RangeJson(BoundJson(0, GraphTime(3000, 0.0), 0), BoundJson(0, GraphTime(1000, 0.0), 0)) +
                               "," +
                               // Ends need name no analyzer or frame.
                               RangeJson(BoundJson(6, GraphTime(2000, 0.0), 0), BoundJson(5, GraphTime(3000, 0.0), 99));
    const std::filesystem::path path = mDir.Path() / "ranges.csv";
    Push(Job(1, path,
             R"("2":{"type":"True"},"5":{"type":"True"},"7":{"type":"ColumnSubstring",)"
             R"("field":{"type":"QueryFieldAny","exclude":[]},"value":{"type":"UnicodeString","substring":"keep"}})",
             R"("2":"Ascii","5":"Ascii","7":"Ascii")", ranges, R"({"type":"AnalyzerExportFieldData","name":"i"})"));
    // Thirteen rows: 3, 4, 3, 0 and 3 for the five ranges. In the last one 7.2 is left out, since
    // analyzer 7 at 3000 ms comes after the end at analyzer 5.
    WaitForRecord(ProgressJson(1, 13, true));
    EXPECT_EQ(ReadFile(path), "\"i\"\n"
                              "\"5.3\"\n\"5.4\"\n\"7.0 keep\"\n"
                              "\"2.0\"\n\"5.0\"\n\"2.10\"\n\"5.2\"\n"
                              "\"5.3\"\n\"5.4\"\n\"7.0 keep\"\n"
                              "\"7.0 keep\"\n\"2.11\"\n\"5.5\"\n");
}

TEST_F(AnalyzerExportNodeTest, HeaderOnlyAndEmptyLineFiles)
{
    AddAnalyzer(1, {{0, Labelled(1, "a")}, {1, Labelled(2, "b")}});
    struct Case {
        const char* what;
        std::string queries, radixes, ranges, columns;
        std::string file;
        uint64_t frames;
    };
    const std::string data = R"({"type":"AnalyzerExportFieldData","name":"i"})";
    // Without columns each line is empty, but the header and the two frames still write their line
    // ends, hence three. Without a connected analyzer nothing can fill the data column, so only
    // "type" remains in the header.
    const std::vector<Case> cases = {
        {"no ranges", R"("1":{"type":"True"})", R"("1":"Hexadecimal")", "", data, "\"i\"\n", 0},
        {"no columns", R"("1":{"type":"True"})", "", WholeRange(), "", "\n\n\n", 2},
        {"no connected analyzer", R"("4":{"type":"True"})", "", WholeRange(),
         data + R"(,{"type":"AnalyzerExportFieldType"})", "type\n", 0},
    };
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        const std::filesystem::path path = mDir.Path() / fmt::format("{}.csv", id);
        // The cases share one output list, so each looks only at what came after its own start.
        const std::size_t before = Output().size();
        Push(Job(id, path, c.queries, c.radixes, c.ranges, c.columns));
        WaitForRecord(ProgressJson(id, c.frames, true));
        // Fast and short: no progress record before the final one.
        EXPECT_EQ(OutputFrom(before), std::vector<std::string>{ProgressJson(id, c.frames, true)});
        EXPECT_EQ(ReadFile(path), c.file);
    }
}

TEST_F(AnalyzerExportNodeTest, ConnectionsReplaceRefuseAndDisconnect)
{
    const std::string job = R"("1":{"type":"True"})";
    const std::string columns = R"({"type":"AnalyzerExportFieldData","name":"i"})";
    // Runs the same job under a new id and returns the file, so the results differ only by what is
    // connected as analyzer 1 at the time.
    const auto runJob = [&](uint64_t id, uint64_t frames) {
        const std::filesystem::path path = mDir.Path() / fmt::format("{}.csv", id);
        Push(Job(id, path, job, R"("1":"Ascii")", WholeRange(), columns));
        WaitForRecord(ProgressJson(id, frames, true));
        return ReadFile(path);
    };
    AddAnalyzer(1, {{0, Labelled(1, "first")}});
    EXPECT_EQ(runJob(1, 1), "\"i\"\n\"first\"\n");

    // Refused connections (a source without a database, an api of another
    // kind; the graph logs the refusal) leave the first database in place.
    {
        Testing::LogCapture log;
        // The api exists but holds no database, so the connection fails in the ConnectedDB
        // constructor. The next one fails earlier, at the cast to FrameDBApi.
        mGraph->ConnectApi(mGraph->AddNode("empty", "Test::FrameDBSource"), mExport, 1);
        mGraph->ConnectApi(mGraph->AddNode("other", "Test::OtherApiSource"), mExport, 1);
        const std::string text = log.Text();
        EXPECT_NE(text.find("upstream database not ready"), std::string::npos) << text;
        EXPECT_NE(text.find("Received unexpected api type"), std::string::npos) << text;
    }
    // Still the first database, because a refused connection raises before the node's map is
    // changed.
    EXPECT_EQ(runJob(2, 1), "\"i\"\n\"first\"\n");

    // A second connection under the same index replaces the first.
    const uint64_t connection = mGraph->ConnectApi(AddSource("second", {{0, Labelled(1, "second")}}), mExport, 1);
    EXPECT_EQ(runJob(3, 1), "\"i\"\n\"second\"\n");

    // Disconnected: analyzer 1 takes no part, its data column goes.
    mGraph->DisconnectApi(connection);
    // With no database left the only column is dropped, and the file is the bare line end of an
    // empty header.
    EXPECT_EQ(runJob(4, 0), "\n");
}

// A job held on a full named pipe: records arrive while it runs.
class AnalyzerExportHeldJobTest : public AnalyzerExportNodeTest {
protected:
    // Rows of about 20 bytes: far more than a pipe and a stream buffer hold.
    static constexpr uint64_t kFrames = 20000;
    // The start of the held file. It is compared with the text from the pipe, and its length tells
    // when the job has begun to write.
    static constexpr std::string_view kHeader = "type,start_time\n";

    // The pipe members are initialised before this body runs, so the reader is open before any job
    // can be started.
    AnalyzerExportHeldJobTest()
    {
        std::vector<IndexedFrame> frames;
        for (uint64_t i = 0; i < kFrames; ++i) {
            const GraphTime time(static_cast<int64_t>(i), 0.0);
            frames.push_back({i, MakeFrame("word", time, time, {})});
        }
        AddAnalyzer(1, frames);
    }

    // Starts job `id` writing into the pipe and waits until it has begun.
    void StartHeldJob(uint64_t id)
    {
        Push(Job(id, mFifoPath, R"("1":{"type":"True"})", "", WholeRange(),
                 R"({"type":"AnalyzerExportFieldType"},{"type":"AnalyzerExportFieldStartTime","zeroTime":)" +
                     TimeJson(GraphTime()) + "}"));
        // Once the header has come through the pipe, the job is running and has the file open.
        // Nobody reads after this, so the rows fill the pipe and the worker blocks in a write.
        ASSERT_GE(mFifo.ReadAtLeast(kHeader.size()).size(), kHeader.size());
    }

    // A job after the held one, whose final record comes after every record
    // of the held one.
    void RunLaterJob(uint64_t id)
    {
        // Both ends name the same frame, time 0 and index 0 of analyzer 1, so the job writes one
        // row. Jobs run one after the other on a single worker, so its final record also marks the
        // end of the held job's records.
        Push(Job(id, mDir.Path() / "later.csv", R"("1":{"type":"True"})", "",
                 RangeJson(BoundJson(1, GraphTime(0, 0.0), 0), BoundJson(1, GraphTime(0, 0.0), 0)),
                 R"({"type":"AnalyzerExportFieldType"})"));
        WaitForRecord(ProgressJson(id, 1, true));
    }

    // Must stand before mFifo, which is built from it.
    std::filesystem::path mFifoPath = mDir.Path() / "held.csv";
    FifoReader mFifo{mFifoPath};
};

TEST_F(AnalyzerExportHeldJobTest, CancelEndsTheJobAndAnotherCreateIsRefusedMeanwhile)
{
    StartHeldJob(1);
    // Queued before the cancel, so the running job meets this request first, refuses it and goes
    // on to the cancel at the next frame.
    Push(Job(2, mDir.Path() / "second.csv", R"("1":{"type":"True"})", "", WholeRange(), ""));
    Push(R"({"type":"Varnel::Graph::AnalyzerExportCancelJobData"})");
    // Both records must be with the worker before the pipe is drained. Otherwise the job could
    // write its remaining rows and finish before it saw the cancel.
    Barrier();
    const std::string text = mFifo.ReadToEnd();
    ASSERT_TRUE(mFifo.Ended());
    EXPECT_EQ(text.substr(0, kHeader.size()), kHeader);
    // Rows written stay; the rest never is.
    EXPECT_LT(CountLines(text), kFrames + 1);
    // The job stops between two rows and closes the file normally, so the last line is whole.
    EXPECT_EQ(text.back(), '\n');
    RunLaterJob(3);

    const auto output = Output();
    // Answered under id 2, that of the refused job, and exactly once.
    EXPECT_EQ(std::count(output.begin(), output.end(),
                         ErrorJson(2, "while a job is running, only cancel messages are expected")),
              1);
    for (const std::string& record : output) {
        // Holds in both directions: the later job's final record is the one record marked done, so
        // the cancelled job sent none.
        EXPECT_EQ(record.find(R"("done":true)") != std::string::npos, record == ProgressJson(3, 1, true))
            << record;
    }
    // A refused job is never run, so its file is not created.
    EXPECT_FALSE(std::filesystem::exists(mDir.Path() / "second.csv"));
}

TEST_F(AnalyzerExportHeldJobTest, RemovingTheNodeEndsTheRunningJobWithoutAFinalRecord)
{
    StartHeldJob(1);
    // The worker may be blocked in a write on the full pipe at this moment. Reading to the end
    // frees it, so that it sees the cleared running flag before the next frame and closes the
    // file.
    mGraph->RemoveNode(mExport);
    const std::string text = mFifo.ReadToEnd();
    ASSERT_TRUE(mFifo.Ended());
    // The header and all rows would be kFrames + 1 lines, so fewer means that the job was cut
    // short.
    EXPECT_LT(CountLines(text), kFrames + 1);
    // Waits for the node's destruction.
    mGraph.reset();
    // Read after the graph is gone, so no further record can arrive during the check.
    for (const std::string& record : Output()) {
        EXPECT_EQ(record.find(R"("done":true)"), std::string::npos) << record;
    }
}

} // namespace
} // namespace Varnel::Graph
