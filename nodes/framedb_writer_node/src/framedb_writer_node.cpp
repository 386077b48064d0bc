/*
 * Copies an analyzer's frames into numbered databases in small steps, steered by comparing three
 * generation numbers. A requested number that differs from the open one calls for a new database,
 * and a completed number equal to the open one means that its results are fully stored. A pass of
 * HandleWorkRequest asks HasWork, opens a database if needed, lets WriteBatch fill mPendingWrite,
 * commits it and then tells the listeners. Each return from that handler must be preceded by one
 * ScheduleWork call: with none the node would stop, and with two it would run two chains at once.
 */
#include "framedb_writer_node/framedb_writer_node.h"

#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"

#include <utf8.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

// A soft limit: it is tested before each frame, so the last frame of a batch can go past it.
constexpr std::size_t kBatchBytes = 2 * 1024 * 1024;
// Looked at only after every 100th frame, so a batch of slow frames can take longer.
constexpr auto kBatchTime = std::chrono::milliseconds(20);
constexpr auto kIdleDelay = std::chrono::microseconds(500'000);

} // namespace

namespace FrameDBWriterNodeActions {

VARNEL_DEFINE_TYPE_NAME(OpenDatabase, "Varnel::Graph::FrameDBWriterNodeActions::OpenDatabase")

OpenDatabase::OpenDatabase() : KernelRequest(TypeName()) {}
OpenDatabase::~OpenDatabase() = default;

} // namespace FrameDBWriterNodeActions

VARNEL_DEFINE_TYPE_NAME(FrameDBWriterNodeState2, "Varnel::Graph::FrameDBWriterNodeState2")

FrameDBWriterNodeState2::FrameDBWriterNodeState2() : ConvertableObject(TypeName()) {}
FrameDBWriterNodeState2::~FrameDBWriterNodeState2() = default;

FrameDBWriterNodeApi::FrameDBWriterNodeApi() = default;
FrameDBWriterNodeApi::~FrameDBWriterNodeApi() = default;

RegistrationHandle FrameDBWriterNodeApi::RegisterDatabaseChangedCallback(std::function<void()> callback)
{
    return mDatabaseChangedCallbacks.RegisterCallback(std::move(callback));
}

RegistrationHandle FrameDBWriterNodeApi::RegisterDatabaseCompletedCallback(std::function<void()> callback)
{
    return mDatabaseCompletedCallbacks.RegisterCallback(std::move(callback));
}

RegistrationHandle FrameDBWriterNodeApi::RegisterFramesWrittenCallback(std::function<void()> callback)
{
    return mFramesWrittenCallbacks.RegisterCallback(std::move(callback));
}

int64_t FrameDBWriterNodeApi::GetCompletedDatabaseGeneration()
{
    return mCompletedDatabaseGeneration.load();
}

FrameDatabase FrameDBWriterNodeApi::GetDatabase()
{
    // OpenGeneration changes both values under this lock, so the pair returned here belongs
    // together.
    std::lock_guard lock(mDatabaseMutex);
    return {mDatabaseGeneration.load(), mDatabase};
}

VARNEL_DEFINE_TYPE_NAME(FrameDBWriterNode, "Varnel::Graph::FrameDBWriterNode")

std::vector<std::unique_ptr<Converter>> FrameDBWriterNode::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<FrameDBWriterNodeActions::OpenDatabase>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameDBWriterNodeState2>>());
    return converters;
}

FrameDBWriterNode::FrameDBWriterNode()
    : ConvenienceKernel(TypeName()), mApi(std::make_shared<FrameDBWriterNodeApi>())
{
}

// The batch goes before the database it was begun on, and the registrations go before the source
// they belong to. For the Api and the database only the node's own share ends: a holder of the
// database pointer keeps it open.
FrameDBWriterNode::~FrameDBWriterNode()
{
    mApi.reset();
    mPendingWrite.reset();
    mDatabase.reset();
    mResultsChangedRegistration.Reset();
    mAnalysisCompletedRegistration.Reset();
    mAnalyzerApi.reset();
}

KernelConfiguration FrameDBWriterNode::Initialize(DependencyInjector /*injector*/, Configuration /*configuration*/)
{
    RegisterRequestHandler(this, &FrameDBWriterNode::HandleWorkRequest);
    RegisterRequestHandler(this, &FrameDBWriterNode::HandleOpenDatabase);
    // Sent after both handlers are registered, so the first pass finds its handler.
    ScheduleWork(false);
    KernelConfiguration configuration;
    configuration.api = mApi;
    return configuration;
}

// Runs on the same mailbox as the handlers, so mDatabase and mColumnsSeen can be read without a
// lock.
std::shared_ptr<const ConvertableObject> FrameDBWriterNode::GetState()
{
    auto state = std::make_shared<FrameDBWriterNodeState2>();
    state->mDatabaseGeneration = mDatabaseGeneration.load();
    state->mCompletedDatabaseGeneration = mCompletedDatabaseGeneration.load();
    state->mFramesWritten = mFramesWritten.load();
    if (mDatabase) {
        state->mDataColumnsSeen = mColumnsSeen;
    }
    state->mDatabaseOutOfSpace = mDatabaseOutOfSpace.load();
    return state;
}

void FrameDBWriterNode::SetApi(std::shared_ptr<Api> api, uint64_t index)
{
    if (index != 0) {
        throw std::runtime_error("Received unexpected api index");
    }
    auto analyzerApi = std::dynamic_pointer_cast<AnalyzerApi>(api);
    if (!analyzerApi) {
        throw std::runtime_error("Received unexpected api type");
    }
    // Both checks are behind us, so from here on the old source can be given up.
    mResultsChangedRegistration.Reset();
    mAnalysisCompletedRegistration.Reset();
    // A fresh record per connection: a callback of an earlier source that is
    // still running changes nothing of this one.
    auto generations = std::make_shared<Generations>();
    // The step of one makes the connection itself ask for a new database: with 3 open, 4 is
    // requested. The number never goes back, so this node does not use a directory twice.
    generations->mRequestedDatabaseGeneration = mGenerations->mRequestedDatabaseGeneration.load() + 1;
    mGenerations = generations;
    mAnalyzerApi = analyzerApi;
    // The callback is handed to the source, so a strong pointer in it could keep the source alive
    // through itself.
    std::weak_ptr<AnalyzerApi> source = analyzerApi;
    mResultsChangedRegistration = analyzerApi->RegisterResultsChangedCallback([generations, source] {
        const auto api = source.lock();
        if (!api) {
            return;
        }
        const auto generation = static_cast<int64_t>(api->GetFramesV2Snapshot().mGeneration);
        // Only the first callback of a new generation counts. With 4 stored, two callbacks for
        // generation 5 raise the request once: the second finds 5 already there.
        if (generations->mLastAnalyzerGeneration.exchange(generation) != generation) {
            ++generations->mRequestedDatabaseGeneration;
        }
    });
    // Nothing to do here: HasWork asks the source for its completed generation on each idle pass.
    mAnalysisCompletedRegistration = analyzerApi->RegisterAnalysisCompleteCallback([] {});
    // The step of one above already covers the current results, so a later callback about them
    // requests no second database.
    generations->mLastAnalyzerGeneration = static_cast<int64_t>(analyzerApi->GetFramesV2Snapshot().mGeneration);
}

void FrameDBWriterNode::ClearApi(uint64_t /*index*/)
{
    mAnalyzerApi.reset();
    // The callback of the cleared source must not request generations.
    auto generations = std::make_shared<Generations>();
    // Carried over unchanged: clearing asks for no new database, and the next SetApi counts on
    // from here.
    generations->mRequestedDatabaseGeneration = mGenerations->mRequestedDatabaseGeneration.load();
    generations->mLastAnalyzerGeneration = mGenerations->mLastAnalyzerGeneration.load();
    mGenerations = generations;
}

void FrameDBWriterNode::HandleOpenDatabase(const FrameDBWriterNodeActions::OpenDatabase& request)
{
    // Only noted here. The open database stays in use, and a generation that was waiting for a
    // path is opened by the next pass.
    mDatabasePath = request.mDatabasePath;
}

void FrameDBWriterNode::ScheduleWork(bool immediately)
{
    MessageParams params;
    if (!immediately) {
        params.mDelay = kIdleDelay;
    }
    SendRequestToSelf(std::make_unique<WorkRequest>(), params);
}

// The order of the tests matters, since each one relies on those before it having failed.
bool FrameDBWriterNode::HasWork()
{
    if (!mAnalyzerApi) {
        return false;
    }
    // Comes before the test for a full disk, so that new results can lead the node out of that
    // state.
    if (mGenerations->mRequestedDatabaseGeneration.load() != mDatabaseGeneration.load()) {
        return true;
    }
    if (mDatabaseOutOfSpace.load()) {
        return false;
    }
    // A batch whose commit was refused is work even when the source has no newer frames.
    if (mPendingWrite) {
        return true;
    }
    const FramesV2Snapshot results = mAnalyzerApi->GetFramesV2Snapshot();
    // mEnd is one past the last frame and mNextFrameIndex is the next to write: with frames 0 to 9
    // stored both are 10 and nothing is left.
    if (results.mFrames && results.mFrames->GetKeptRange().mEnd > mNextFrameIndex) {
        return true;
    }
    if (mCompletedDatabaseGeneration.load() == mDatabaseGeneration.load()) {
        return false;
    }
    // All frames are stored, but the database is not yet marked complete. This lets one more pass
    // through to mark it, even though it writes nothing.
    return mAnalyzerApi->GetCompletedResultsGeneration() == static_cast<int64_t>(results.mGeneration);
}

// Needs mDatabasePath to be set, which the caller checks. All counters restart here, since frame
// indexes begin at 0 in each database.
void FrameDBWriterNode::OpenGeneration(int64_t generation)
{
    // Frames of the earlier results that were never committed are dropped, and they go before the
    // database they were meant for.
    mPendingWrite.reset();
    mDatabase.reset();
    const std::filesystem::path root(*mDatabasePath);
    std::filesystem::create_directories(root);
    const std::filesystem::path path = root / std::to_string(generation);
    // A directory left from an earlier run must not mix its frames in.
    FrameDB::FrameDB::Destroy(path);
    mDatabase = std::make_shared<FrameDB::FrameDB>(path, false);
    mDatabase->Flush();
    mDatabaseGeneration = generation;
    mNextFrameIndex = 0;
    mFramesWritten = 0;
    mDatabaseOutOfSpace = false;
    mColumnsSeen.clear();
    {
        // One lock for both values, so that GetDatabase cannot return the new number with the old
        // database.
        std::lock_guard lock(mApi->mDatabaseMutex);
        mApi->mDatabaseGeneration = generation;
        mApi->mDatabase = mDatabase;
    }
    NotifyStateChanged();
}

// Replaces the end of a pass. The idle passes go on, but HasWork finds nothing to do until a new
// generation clears the flag.
void FrameDBWriterNode::OutOfSpace()
{
    mDatabaseOutOfSpace = true;
    NotifyStateChanged();
    ScheduleWork(false);
}

// Fills mPendingWrite without committing it, and leaves it empty if there is no new frame.
void FrameDBWriterNode::WriteBatch(AnalyzerDataCollection& frames)
{
    const AnalyzerDataCollection::Reader reader = frames.GetReader();
    const uint64_t begin = reader.GetFirstIndex();
    const uint64_t end = reader.GetLastIndex();
    // The source may have dropped frames before they were written. If 5 is next but the first kept
    // frame is 8, writing goes on at 8 and 5 to 7 are left out.
    mNextFrameIndex = std::max(mNextFrameIndex, begin);
    if (mNextFrameIndex >= end) {
        return;
    }
    FrameDB::FrameDB::BatchWriter writer = mDatabase->BeginWrite();
    const auto started = std::chrono::steady_clock::now();
    uint64_t index = mNextFrameIndex;
    for (uint64_t count = 0; index != end && writer.DataSize() < kBatchBytes;) {
        // Caught for each frame, so one bad text costs one frame. The index still moves on and
        // leaves a gap: if 5 of 4, 5 and 6 is bad, the database gets 4 and 6 under their own
        // numbers.
        try {
            mDatabase->WriteFrame(writer, index, reader[index]);
        } catch (const utf8::invalid_utf8& error) {
            VARNEL_LOG_WARN(Loggers::node, "Skipping frame {} due to invalid UTF8: {}", index, error.what());
        } catch (const utf8::invalid_code_point& error) {
            VARNEL_LOG_WARN(Loggers::node, "Skipping frame {} due to invalid code point: {}", index, error.what());
        }
        ++count;
        ++index;
        if (count % 100 == 0 && std::chrono::steady_clock::now() - started > kBatchTime) {
            break;
        }
    }
    mPendingWrite.emplace(std::move(writer));
    // Moved only when the batch is complete. If the disk fills up inside the loop, the exception
    // passes this line and the index stays at the batch's start.
    mNextFrameIndex = index;
}

void FrameDBWriterNode::HandleWorkRequest(const WorkRequest& /*request*/)
{
    if (!HasWork()) {
        ScheduleWork(false);
        return;
    }
    // Read once. If the source raises it during this pass, the numbers differ again and the next
    // pass opens the newer one.
    const int64_t requested = mGenerations->mRequestedDatabaseGeneration.load();
    if (requested != mDatabaseGeneration.load()) {
        // The request stays unmet, so each idle pass comes back here until a path is given.
        if (!mDatabasePath) {
            ScheduleWork(false);
            return;
        }
        OpenGeneration(requested);
    }
    if (!mDatabase) {
        ScheduleWork(false);
        return;
    }
    const FramesV2Snapshot results = mAnalyzerApi->GetFramesV2Snapshot();
    if (!results.mFrames) {
        ScheduleWork(false);
        return;
    }
    if (mDatabaseOutOfSpace.load()) {
        ScheduleWork(false);
        return;
    }
    // A batch refused by the last commit is still here and has to go in first: a new one would
    // overwrite it, and mNextFrameIndex is already past its frames.
    if (!mPendingWrite) {
        try {
            WriteBatch(*results.mFrames);
        } catch (const FrameDB::FrameDBNoSpaceError&) {
            OutOfSpace();
            return;
        }
    }
    if (mPendingWrite) {
        bool committed = false;
        try {
            committed = mDatabase->TryCommit(*mPendingWrite);
        } catch (const FrameDB::FrameDBNoSpaceError&) {
            mPendingWrite.reset();
            OutOfSpace();
            return;
        }
        // The batch is kept and tried again in a new request, so other messages to the node get
        // their turn in between.
        if (!committed) {
            ScheduleWork(true);
            return;
        }
        mPendingWrite.reset();
        // Copied while a commit has just succeeded, so GetState need not ask the database.
        mColumnsSeen = mDatabase->GetColumnsSeen();
        mFramesWritten = static_cast<int64_t>(mNextFrameIndex);
        NotifyStateChanged();
        mApi->mFramesWrittenCallbacks.InvokeCallbacks();
    }
    // Both parts are needed: the source must be done with these very results, and all their frames
    // must be handled. Completed results with no frames pass at once, as 0 >= 0, and give an empty
    // but complete database.
    if (mAnalyzerApi->GetCompletedResultsGeneration() == static_cast<int64_t>(results.mGeneration) &&
        mNextFrameIndex >= results.mFrames->GetKeptRange().mEnd) {
        mCompletedDatabaseGeneration = mDatabaseGeneration.load();
        // Set before the callbacks, so a listener that asks for the completed generation gets this
        // one.
        mApi->mCompletedDatabaseGeneration = mDatabaseGeneration.load();
        mApi->mDatabaseCompletedCallbacks.InvokeCallbacks();
        NotifyStateChanged();
    }
    // More frames may be waiting, so the next pass follows at once. If there are none, HasWork
    // fails there and the slow rhythm returns.
    ScheduleWork(true);
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::FrameDBWriterNodeActions::OpenDatabase>(Graph::FrameDBWriterNodeActions::OpenDatabase& target,
                                                              SerializeData& data)
{
    SerializeField(target.mDatabasePath, "/databasePath", data);
}

template <>
void Serialize<Graph::FrameDBWriterNodeState2>(Graph::FrameDBWriterNodeState2& target, SerializeData& data)
{
    // These paths are the format that readers of the JSON depend on: a member can be renamed
    // freely, its path cannot.
    SerializeField(target.mDatabaseGeneration, "/databaseGeneration", data);
    SerializeField(target.mCompletedDatabaseGeneration, "/completedDatabaseGeneration", data);
    SerializeField(target.mFramesWritten, "/framesWritten", data);
    SerializeField(target.mDataColumnsSeen, "/dataColumnsSeen", data);
    SerializeField(target.mDatabaseOutOfSpace, "/databaseOutOfSpace", data);
}

} // namespace Varnel
