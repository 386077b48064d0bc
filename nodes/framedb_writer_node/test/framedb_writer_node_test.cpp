/*
 * Runs the framedb writer node inside a real graph, downstream of a fake analyzer whose frames,
 * generations and completion the test sets by hand. Frames pushed into the fake's collection pass
 * through the node into a database on disk; the tests poll the node's state until it has caught
 * up, then read the stored frame indices back. Each run gets its own collection, so a test must
 * fetch the collection again after starting one. Stalls and a full disk are provoked through a
 * RocksDB options hook, which has to be set before the node opens its database.
 */
#include "framedb_writer_node/framedb_writer_node.h"

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/type_name.h"

#include "test_support/json_test_util.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

using Varnel::Testing::WaitUntil;

// Offers the frames the test puts into it; a run completes when the test says.
class FakeAnalyzerApi : public AnalyzerApi {
public:
    RegistrationHandle RegisterResultsChangedCallback(std::function<void()> callback) override
    {
        return mNewRun.RegisterCallback(std::move(callback));
    }

    FramesV2Snapshot GetFramesV2Snapshot() override
    {
        // Generation and frames are copied under one lock, so a reader cannot pair a new
        // generation with the frames of the run before.
        std::lock_guard lock(mMutex);
        return mSnapshot;
    }

    RegistrationHandle RegisterAnalysisCompleteCallback(std::function<void()> callback) override
    {
        // Nothing invokes mUnused, so the node gets a handle but no call; it can learn of
        // completion only through GetCompletedResultsGeneration.
        return mUnused.RegisterCallback(std::move(callback));
    }

    RegistrationHandle RegisterProgressCallback(std::function<void(GraphInterval)> /*callback*/) override
    {
        return {};
    }

    RegistrationHandle RegisterFramesV2CompleteCallback(std::function<void()> callback) override
    {
        return mUnused.RegisterCallback(std::move(callback));
    }

    int64_t GetCompletedResultsGeneration() override { return mCompleted.load(); }

    // Swaps in an empty collection instead of clearing the old one, so whoever still holds the
    // earlier run's frames keeps them intact.
    void StartRun(uint64_t generation)
    {
        {
            std::lock_guard lock(mMutex);
            mSnapshot = {static_cast<int64_t>(generation), std::make_shared<AnalyzerDataCollection>()};
        }
        // Invoked after the lock is released: a callback that asks for the snapshot on this thread
        // would otherwise lock the non-recursive mMutex twice.
        mNewRun.InvokeCallbacks();
    }

    // Marks the current run complete without notifying anyone. After StartRun(2) the completed
    // generation stays at 1 until this is called again.
    void Complete()
    {
        std::lock_guard lock(mMutex);
        mCompleted = static_cast<int64_t>(mSnapshot.mGeneration);
    }

    std::shared_ptr<AnalyzerDataCollection> Frames()
    {
        std::lock_guard lock(mMutex);
        return mSnapshot.mFrames;
    }

private:
    std::mutex mMutex;  // guards mSnapshot
    FramesV2Snapshot mSnapshot;
    // Below the generations used here, so run 1 reads as incomplete until Complete is called.
    std::atomic<int64_t> mCompleted{-1};
    CallbackProvider<std::function<void()>> mNewRun;
    CallbackProvider<std::function<void()>> mUnused;
};

// Does no work of its own: it only publishes the test's api object, so that the graph can connect
// it to the writer like that of a real node.
class FakeAnalyzerKernel : public Kernel {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::FakeAnalyzer")
    explicit FakeAnalyzerKernel(std::shared_ptr<FakeAnalyzerApi> api) : Kernel(TypeName()), mApi(std::move(api)) {}
    KernelConfiguration Initialize(DependencyInjector, Configuration) override
    {
        KernelConfiguration configuration;
        configuration.api = mApi;
        return configuration;
    }

private:
    std::shared_ptr<FakeAnalyzerApi> mApi;
};

// Builds a frame with the single key "value", spanning one step from `ms`: Frame(5, true) runs
// from 5 to 6.
FrameV2Data Frame(int64_t ms, FrameV2Value value)
{
    FrameV2Data frame;
    frame.mType = "word";
    frame.mGraphInterval = {GraphTime(ms, 0.0), GraphTime(ms + 1, 0.0)};
    frame.mData.push_back({"value", std::move(value)});
    return frame;
}

// Takes the frame index from the second part of each primary key. The snapshot is fixed at the
// call, so frames written later do not show, and the result keeps the iterator's order, so
// comparisons check order as well as content.
std::vector<uint64_t> Indices(const std::shared_ptr<FrameDB::FrameDB>& db)
{
    std::vector<uint64_t> indices;
    for (FrameDB::FrameDB::Iterator it(db, db->GetSnapshot()); !it.HasEnded(); it.Next()) {
        indices.push_back(std::get<1>(it.CurrentPrimaryKey()));
    }
    return indices;
}

class FrameDBWriterNodeTest : public ::testing::Test {
protected:
    FrameDBWriterNodeTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
        auto factory = MakeKernelFactory();
        factory->AddRegistration(*FakeAnalyzerKernel::TypeName(),
                                 {[this] { return std::make_unique<FakeAnalyzerKernel>(mApi); }, [] {
                                      return std::vector<std::unique_ptr<Converter>>();
                                  }});
        auto converters = factory->GetConverters();
        mRegistry.AddConverters(converters);
        mInjector.Add(factory);
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        // Run 1 exists before the writer is connected, so the writer meets a valid, empty
        // collection. No callback is registered yet, so this only sets the snapshot.
        mApi->StartRun(1);
        mAnalyzer = mGraph->AddNode("analyzer", *FakeAnalyzerKernel::TypeName());
        mWriter = mGraph->AddNode("writer", "Varnel::Graph::FrameDBWriterNode");
        mGraph->ConnectApi(mAnalyzer, mWriter, 0);
        mWriterApi = std::dynamic_pointer_cast<FrameDBApi>(mGraph->GetApi(mWriter));
    }

    // Takes the graph down first, while the api objects, the injector and mEnv that its nodes may
    // use are still alive; plain member order would release mWriterApi before it.
    ~FrameDBWriterNodeTest() override { mGraph.reset(); }

    // `path` is the parent directory: each generation's database goes into a subdirectory named by
    // its number, such as "1".
    void OpenDatabase(const std::filesystem::path& path)
    {
        FrameDBWriterNodeActions::OpenDatabase action;
        action.mDatabasePath = path.string();
        mGraph->SendRequestSync(mWriter, action);
    }

    std::shared_ptr<const FrameDBWriterNodeState2> State()
    {
        return std::dynamic_pointer_cast<const FrameDBWriterNodeState2>(mGraph->GetNodeState(mWriter).state);
    }

    bool WaitForState(const std::function<bool(const FrameDBWriterNodeState2&)>& predicate)
    {
        // Fetches the state once per poll, so a predicate over several fields sees them from the
        // same state object. A null state counts as not yet.
        return WaitUntil([&] {
            auto state = State();
            return state && predicate(*state);
        });
    }

    Testing::TempDir mDir;
    // Outlives every database of the test.
    std::shared_ptr<rocksdb::Env> mEnv;
    DependencyInjector mInjector;
    JsonConverterRegistry mRegistry;
    std::shared_ptr<FakeAnalyzerApi> mApi = std::make_shared<FakeAnalyzerApi>();
    std::unique_ptr<Graph> mGraph;
    uint64_t mAnalyzer = 0;
    uint64_t mWriter = 0;
    std::shared_ptr<FrameDBApi> mWriterApi;
};

TEST_F(FrameDBWriterNodeTest, WritesEachSetOfResultsIntoItsOwnGeneration)
{
    // One frame is pushed before the database opens and one after, which covers both frames
    // already waiting and frames arriving live.
    mApi->Frames()->PushBack(Frame(0, int64_t{1}));
    EXPECT_EQ(State()->mDatabaseGeneration, 0);
    EXPECT_FALSE(mWriterApi->GetDatabase().mDatabase);

    std::atomic<int> completions{0};
    auto completed = mWriterApi->RegisterDatabaseCompletedCallback([&] { ++completions; });
    const auto path = mDir.Path() / "frames";
    OpenDatabase(path);
    mApi->Frames()->PushBack(Frame(1, std::string("two")));
    ASSERT_TRUE(WaitForState([](const auto& s) { return s.mDatabaseGeneration == 1 && s.mFramesWritten == 2; }));
    // Both frames are written, yet the generation is not complete until the analyzer says so.
    EXPECT_EQ(State()->mCompletedDatabaseGeneration, 0);
    // The key is listed twice: the two frames gave it an integer and then a text value.
    EXPECT_EQ(State()->mDataColumnsSeen, (std::vector<std::string>{"value", "value"}));
    EXPECT_TRUE(std::filesystem::is_directory(path / "1"));

    mApi->Complete();
    ASSERT_TRUE(WaitForState([](const auto& s) { return s.mCompletedDatabaseGeneration == 1; }));
    EXPECT_EQ(mWriterApi->GetCompletedDatabaseGeneration(), 1);
    EXPECT_GE(completions.load(), 1);
    const FrameDatabase first = mWriterApi->GetDatabase();
    EXPECT_EQ(first.mGeneration, 1);
    EXPECT_EQ(Indices(first.mDatabase), (std::vector<uint64_t>{0, 1}));

    mApi->StartRun(2);
    mApi->Frames()->PushBack(Frame(5, true));
    // Count and indices start over with the generation: the frame is number 0 of database 2, not
    // number 2 of a shared sequence.
    ASSERT_TRUE(WaitForState([](const auto& s) { return s.mDatabaseGeneration == 2 && s.mFramesWritten == 1; }));
    EXPECT_EQ(State()->mCompletedDatabaseGeneration, 1);
    EXPECT_FALSE(State()->mDatabaseOutOfSpace);
    EXPECT_TRUE(std::filesystem::is_directory(path / "2"));
    // The earlier database stays open for whoever holds it.
    EXPECT_EQ(Indices(first.mDatabase), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(Indices(mWriterApi->GetDatabase().mDatabase), (std::vector<uint64_t>{0}));
}

TEST_F(FrameDBWriterNodeTest, FrameWithInvalidTextIsSkippedAndLaterFramesArrive)
{
    OpenDatabase(mDir.Path());
    mApi->Frames()->PushBack(Frame(0, std::string("ok")));
    // 0xC3 opens a two-byte UTF-8 character whose second byte is missing, so this text ends in the
    // middle of a character.
    mApi->Frames()->PushBack(Frame(1, std::string("ab\xC3")));
    // The skipped frame still counts as written. Waiting for it here makes sure the next frame
    // arrives after the bad one was dealt with, not along with it.
    ASSERT_TRUE(WaitForState([](const auto& s) { return s.mFramesWritten == 2; }));
    mApi->Frames()->PushBack(Frame(2, std::string("later")));
    mApi->Complete();
    ASSERT_TRUE(WaitForState([](const auto& s) { return s.mCompletedDatabaseGeneration == 1 && s.mFramesWritten == 3; }));
    // The skipped frame keeps its index, leaving a gap: three frames counted, but only 0 and 2
    // stored.
    EXPECT_EQ(Indices(mWriterApi->GetDatabase().mDatabase), (std::vector<uint64_t>{0, 2}));
}

TEST_F(FrameDBWriterNodeTest, ReusedPathStartsEmpty)
{
    {
        // Uses the subdirectory the node will pick for generation 1. The block closes this
        // database before the node opens it, as RocksDB locks a directory in use.
        auto old = std::make_shared<FrameDB::FrameDB>(mDir.Path() / "1", false);
        // Five integer frames against one new text frame: leftovers would show as indices 1 to 4
        // or as a second column.
        for (uint64_t i = 0; i < 5; ++i) {
            old->WriteFrameNow(i, Frame(static_cast<int64_t>(i), int64_t{7}));
        }
        old->Flush();
    }
    OpenDatabase(mDir.Path());
    mApi->Frames()->PushBack(Frame(0, std::string("new")));
    mApi->Complete();
    ASSERT_TRUE(WaitForState([](const auto& s) { return s.mCompletedDatabaseGeneration == 1; }));
    const auto db = mWriterApi->GetDatabase().mDatabase;
    EXPECT_EQ(Indices(db), (std::vector<uint64_t>{0}));
    FrameDB::FrameDB::ColumnIterator columns(db, db->GetSnapshot());
    ASSERT_FALSE(columns.HasEnded());
    EXPECT_EQ(columns.CurrentColumn().mType, FrameDB::ColumnType::UnicodeString);
    columns.Next();
    EXPECT_TRUE(columns.HasEnded());
}

// Databases the node opens while it lives get these options.
class ScopedOptionsHook {
public:
    // The hook is shared by the whole process. The destructor clears it rather than restoring an
    // earlier one, so two of these must not be nested.
    explicit ScopedOptionsHook(FrameDB::FrameDB::OptionsHook hook) { FrameDB::FrameDB::SetDefaultOptionsHook(std::move(hook)); }
    ~ScopedOptionsHook() { FrameDB::FrameDB::SetDefaultOptionsHook({}); }
};

void SmallMemtables(rocksdb::Options& options)
{
    // 64 << 10 is 65536 bytes. With at most two such buffers, RocksDB stops writes once both are
    // full and wait for a flush.
    options.write_buffer_size = 64 << 10;
    options.max_write_buffer_number = 2;
}

// About 100 KB of index entries: a few frames fill the small memtables. The
// text's n-grams vary, as postings of one n-gram share an entry.
FrameV2Data BigFrame(int64_t ms)
{
    // Seeded with `ms`, so the same argument gives the same text in every run of the test.
    std::mt19937 random(static_cast<uint32_t>(ms));
    std::string text(4000, 'a');
    for (char& c : text) {
        // The remainder maps to a letter: 27 % 26 is 1, which gives 'b'.
        c = static_cast<char>('a' + random() % 26);
    }
    return Frame(ms, std::move(text));
}

// Records that RocksDB began to hold back writes.
class StallListener : public rocksdb::EventListener {
public:
    void OnStallConditionsChanged(const rocksdb::WriteStallInfo& info) override
    {
        if (info.condition.cur != rocksdb::WriteStallCondition::kNormal) {
            // Set for delayed as well as stopped writes and not cleared again, so a stall that
            // ends between two polls is still noticed.
            mStalled = true;
        }
    }
    std::atomic<bool> mStalled{false};
};

TEST_F(FrameDBWriterNodeTest, StalledBatchIsRetriedWithoutLosingFrames)
{
    auto listener = std::make_shared<StallListener>();
    ScopedOptionsHook hook([&](rocksdb::Options& options) {
        SmallMemtables(options);
        options.listeners.push_back(listener);
    });
    OpenDatabase(mDir.Path());
    mApi->Frames()->PushBack(BigFrame(0));
    // The first frame has to be in before the pause, so that the node's database exists and can be
    // fetched.
    ASSERT_TRUE(WaitForState([](const auto& s) { return s.mFramesWritten == 1; }));
    const auto db = mWriterApi->GetDatabase().mDatabase;
    // With flushes held the memtables fill and the commits stall.
    db->PauseBackgroundWork();
    constexpr int64_t kFrames = 30;
    for (int64_t i = 1; i < kFrames; ++i) {
        mApi->Frames()->PushBack(BigFrame(i));
    }
    ASSERT_TRUE(WaitUntil([&] { return listener->mStalled.load(); }));
    EXPECT_LT(State()->mFramesWritten, kFrames);
    db->ContinueBackgroundWork();
    mApi->Complete();
    ASSERT_TRUE(WaitForState([](const auto& s) { return s.mCompletedDatabaseGeneration == 1; }));
    // Expecting exactly 0 to 29 catches lost frames, and the count of 30 below catches a retried
    // batch being counted twice.
    std::vector<uint64_t> expected(kFrames);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(Indices(db), expected);
    EXPECT_EQ(State()->mFramesWritten, kFrames);
}

// New files fail for lack of space while `mFull` is set.
class FullDiskFileSystem : public rocksdb::FileSystemWrapper {
public:
    FullDiskFileSystem() : rocksdb::FileSystemWrapper(rocksdb::FileSystem::Default()) {}
    const char* Name() const override { return "FullDiskFileSystem"; }
    rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                      std::unique_ptr<rocksdb::FSWritableFile>* result,
                                      rocksdb::IODebugContext* debug) override
    {
        // Only creating a file fails; files already open can still be written. The error thus
        // appears when RocksDB needs a new file, for instance to flush a full memtable.
        if (mFull) {
            return rocksdb::IOStatus::NoSpace("disk full");
        }
        return target()->NewWritableFile(name, options, result, debug);
    }
    std::atomic<bool> mFull{false};
};

TEST_F(FrameDBWriterNodeTest, FullDiskStopsTheGenerationUntilTheNext)
{
    auto fileSystem = std::make_shared<FullDiskFileSystem>();
    mEnv = rocksdb::NewCompositeEnv(fileSystem);
    ScopedOptionsHook hook([&](rocksdb::Options& options) {
        SmallMemtables(options);
        // RocksDB takes a plain pointer and does not own the Env, so it is kept in the fixture: a
        // local would be gone before the databases close.
        options.env = mEnv.get();
    });
    OpenDatabase(mDir.Path());
    mApi->Frames()->PushBack(BigFrame(0));
    ASSERT_TRUE(WaitForState([](const auto& s) { return s.mFramesWritten == 1; }));
    fileSystem->mFull = true;
    for (int64_t i = 1; i < 30; ++i) {
        // 29 frames of about 100 KB far exceed the two 64 KB memtables, so new files are needed
        // well before the last frame.
        mApi->Frames()->PushBack(BigFrame(i));
    }
    ASSERT_TRUE(WaitForState([](const auto& s) { return s.mDatabaseOutOfSpace; }));
    const int64_t written = State()->mFramesWritten;
    EXPECT_LT(written, 30);

    // Space alone is not expected to revive generation 1. The next run must open a new database,
    // clear the flag and count from the start.
    fileSystem->mFull = false;
    mApi->StartRun(2);
    mApi->Frames()->PushBack(BigFrame(0));
    ASSERT_TRUE(WaitForState([](const auto& s) {
        return s.mDatabaseGeneration == 2 && !s.mDatabaseOutOfSpace && s.mFramesWritten == 1;
    }));
}

TEST(FrameDBWriterNodeApiTest, RefusesWrongIndexOrKindOfApi)
{
    class OtherApi : public Api {};
    struct Case {
        const char* name;
        std::shared_ptr<Api> api;
        uint64_t index;
        const char* message;
    };
    auto source = std::make_shared<FakeAnalyzerApi>();
    // Each case has one thing wrong: a valid api at a bad index, then a bad api at the valid index
    // 0. The message therefore tells which check refused it.
    const std::vector<Case> cases = {
        {"index 1", source, 1, "Received unexpected api index"},
        {"other api", std::make_shared<OtherApi>(), 0, "Received unexpected api type"},
    };
    FrameDBWriterNode node;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            node.SetApi(c.api, c.index);
            // Reached only if SetApi did not throw. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

} // namespace
} // namespace Varnel::Graph
