/*
 * Holds the capture data collections by id, one map per kind, and limits, trims, saves and loads
 * them as a whole. mMutex guards the maps, the write permission, the capacity state and the task
 * states; it is taken before a collection's own locks, and the functions ending in Locked expect
 * it to be held. Writers get a collection from FindOrCreate, and CheckCapacity stops the writing
 * once the data fills the capacity. A save or load runs one thread per target, and a load without
 * a trigger target ends by rebuilding the triggers from the waveforms.
 */
#include "session/data_collection_manager.h"

#include "collection_bodies.h"

#include "allocators/allocator_provider.h"
#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "session/collection_file.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"
#include "trigger_data/trigger_data_collection.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"
#include "waveform_data/waveform_data_collection.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

namespace Varnel {

using Graph::AnalogDataCollection;
using Graph::DigitalDataCollection2;
using Graph::GraphInterval;
using Graph::GraphTime;
using Graph::TriggerDataCollection;
using Graph::WaveformDataCollection;

namespace {

// Slab size of the allocator that the trigger collection has to itself; waveform collections get
// theirs from the allocator provider.
constexpr uint64_t kOwnSlabSize = 4'194'304;

// The collection's type picks the FileTypeOf and WriteBody overloads. Capturing it by reference is
// enough, since WriteCollectionFile runs the body before it returns.
template <typename Collection>
std::optional<CollectionFileError> SaveCollection(Collection& collection,
                                                  const std::filesystem::path& path,
                                                  const CollectionFileProgress& progress) {
    return WriteCollectionFile(
        path, CollectionBodies::FileTypeOf(collection),
        [&collection](VarnelBinaryOutputArchive& archive) {
            CollectionBodies::WriteBody(collection, archive);
        },
        progress);
}

// Nothing read is rolled back here on an error, so a new collection should be registered just
// after a load that returned none.
template <typename Collection>
std::optional<CollectionFileError> LoadCollection(Collection& collection,
                                                  const std::filesystem::path& path,
                                                  const CollectionFileProgress& progress) {
    return ReadCollectionFile(
        path, CollectionBodies::FileTypeOf(collection),
        [&collection](VarnelBinaryInputArchive& archive) {
            CollectionBodies::ReadBody(collection, archive);
        },
        progress);
}

} // namespace

// Must be called with mMutex held, as the tasks change their state and message under it. The first
// task in Error decides the whole result, even while others are still running, so an Error status
// does not mean that every thread has ended.
CollectionSerializationStatus DataCollectionManager::InProgressSerialization::GetStatus() const {
    CollectionSerializationStatus status;
    status.mId = mId;
    status.mMode = mMode;
    double sum = 0.0;
    bool anyRunning = false;
    for (const SerializationTask& task : mTasks) {
        sum += static_cast<double>(task.mProgress.Load());
        anyRunning = anyRunning || task.mState == SerializationState::Running;
        if (task.mState == SerializationState::Error) {
            status.mState = SerializationState::Error;
            status.mProgress = 1.0;
            status.mErrorMessage = task.mErrorMessage;
            return status;
        }
    }
    status.mState = anyRunning ? SerializationState::Running : SerializationState::Complete;
    // The mean over the tasks: 1.0, 0.5 and 0.0 give 0.5. Files weigh the same whatever their
    // size.
    status.mProgress = mTasks.empty() ? 1.0 : sum / static_cast<double>(mTasks.size());
    return status;
}

DataCollectionManager::DataCollectionManager(DependencyInjector injector) {
    TriggerDataCollection::Configuration triggerConfiguration;
    triggerConfiguration.mAllocator = std::make_shared<Graph::Slab::Manager>(kOwnSlabSize);
    mTriggerCollection = std::make_shared<TriggerDataCollection>(triggerConfiguration);

    mAllocatorProvider = injector.Get<AllocatorProvider>();
    mTaskExecutor = injector.Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor();
    auto memoryDeleter = injector.Get<Graph::TaskExecutorProvider>()->GetMemoryDeleterExecutor();
    // The task body holds a plain `this`, which is why the destructor has to cancel the task.
    mDeleteMemoryTask = memoryDeleter->CreateRepeatingTask(
        [this](Tasks::TaskHandle& handle) { DeleteMemoryTaskBody(handle); }, "DeleteMemory", 0, 0);
}

DataCollectionManager::~DataCollectionManager() {
    // The sweep is cancelled first, then the threads are joined. They use this object and take
    // mMutex to finish, so the lock must not be held here, and destroying a std::thread that is
    // still joinable would end the program.
    mDeleteMemoryTask.CancelTask();
    if (mInProgressSerialization) {
        for (SerializationTask& task : mInProgressSerialization->mTasks) {
            if (task.mThread.joinable()) {
                task.mThread.join();
            }
        }
    }
}

std::function<void()> DataCollectionManager::MakeAnalogReleaseCallback() {
    // Collections outlive the manager in the hands of their users, so the
    // callback keeps its own handle of the task instead of the manager:
    // once the destructor has cancelled the task, enabling it does nothing.
    return [task = mDeleteMemoryTask]() mutable { task.EnableTask(); };
}

void DataCollectionManager::DeleteMemoryTaskBody(Tasks::TaskHandle& handle) {
    // Disabled before the sweep rather than after it, so that a release callback arriving during
    // the sweep enables the task again and its data gets another run.
    handle.DisableTask();
    // The shared pointers are copied so that the sweep itself runs without mMutex, leaving the
    // manager usable meanwhile and the collections alive.
    std::vector<std::shared_ptr<AnalogDataCollection>> collections;
    {
        std::lock_guard lock(mMutex);
        collections.reserve(mAnalogCollections.size());
        for (const auto& [id, collection] : mAnalogCollections) {
            collections.push_back(collection);
        }
    }
    for (const auto& collection : collections) {
        collection->ReleaseUnneededData();
    }
}

std::shared_ptr<AnalogDataCollection> DataCollectionManager::FindOrCreate_Analog(DataId id) {
    VARNEL_LOG_DEBUG(Loggers::main, "FindOrCreate_Analog( {} )", id);
    // The search and the insertion share one lock, so two callers asking for the same new id get
    // the same collection.
    std::lock_guard lock(mMutex);
    if (const auto found = mAnalogCollections.find(id); found != mAnalogCollections.end()) {
        return found->second;
    }
    auto collection = CollectionBodies::MakeManagedAnalogCollection(MakeAnalogReleaseCallback());
    // A new collection takes over the present permission. Without this, a stream that starts after
    // writing was stopped could still store data.
    collection->SetWriteAllowed(mWriteAllowed);
    mAnalogCollections.emplace(std::move(id), collection);
    return collection;
}

std::shared_ptr<DigitalDataCollection2> DataCollectionManager::FindOrCreate_Digital(DataId id) {
    VARNEL_LOG_DEBUG(Loggers::main, "FindOrCreate_Digital( {} )", id);
    std::lock_guard lock(mMutex);
    if (const auto found = mDigitalCollections.find(id); found != mDigitalCollections.end()) {
        return found->second;
    }
    auto collection =
        std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    // As for analog, the current permission is applied before anyone else can see the collection.
    collection->GetWriter().SetWriteAllowed(mWriteAllowed);
    mDigitalCollections.emplace(std::move(id), collection);
    return collection;
}

std::shared_ptr<WaveformDataCollection> DataCollectionManager::FindOrCreate_Waveform(DataId id) {
    VARNEL_LOG_DEBUG(Loggers::main, "FindOrCreate_Waveform( {} )", id);
    std::lock_guard lock(mMutex);
    if (const auto found = mWaveformCollections.find(id); found != mWaveformCollections.end()) {
        return found->second;
    }
    auto collection = CollectionBodies::MakeWaveformCollection(mAllocatorProvider->GetSlabManager());
    collection->GetWriter().SetWriteAllowed(mWriteAllowed);
    mWaveformCollections.emplace(std::move(id), collection);
    return collection;
}

std::shared_ptr<AnalogDataCollection> DataCollectionManager::Find_Analog(const DataId& id) {
    std::lock_guard lock(mMutex);
    // An unknown id gives null and creates nothing, unlike FindOrCreate_Analog.
    const auto found = mAnalogCollections.find(id);
    return found == mAnalogCollections.end() ? nullptr : found->second;
}

std::shared_ptr<DigitalDataCollection2> DataCollectionManager::Find_Digital(const DataId& id) {
    std::lock_guard lock(mMutex);
    const auto found = mDigitalCollections.find(id);
    return found == mDigitalCollections.end() ? nullptr : found->second;
}

std::shared_ptr<WaveformDataCollection> DataCollectionManager::Find_Waveform(const DataId& id) {
    std::lock_guard lock(mMutex);
    const auto found = mWaveformCollections.find(id);
    return found == mWaveformCollections.end() ? nullptr : found->second;
}

std::optional<DataCollectionManager::AnalyzerCollectionEntry> DataCollectionManager::Find_Analyzer(
    const DataId& id) {
    std::lock_guard lock(mMutex);
    const auto found = mAnalyzerCollections.find(id);
    if (found == mAnalyzerCollections.end()) {
        return std::nullopt;
    }
    // The entry is copied out, so the caller's pointer stays valid when Set_Analyzer or
    // Remove_Analyzer changes the map afterwards.
    return found->second;
}

void DataCollectionManager::Set_Analyzer(DataId id, uint64_t generation,
                                         std::shared_ptr<Graph::AnalyzerFrameCollection> collection) {
    // Declared before the lock so that it is destroyed after the unlock: if this was the last
    // reference to the old collection, its destructor runs without mMutex. The new collection must
    // not be null, since the usage sums and TrimData dereference it.
    AnalyzerCollectionEntry replaced;
    std::lock_guard lock(mMutex);
    auto& entry = mAnalyzerCollections[std::move(id)];
    replaced = std::exchange(entry, AnalyzerCollectionEntry{generation, std::move(collection)});
}

void DataCollectionManager::Remove_Analyzer(const DataId& id) {
    std::lock_guard lock(mMutex);
    mAnalyzerCollections.erase(id);
}

uint64_t DataCollectionManager::GetAnalyzerMemoryUsage() {
    std::lock_guard lock(mMutex);
    uint64_t sum = 0;
    for (const auto& [id, entry] : mAnalyzerCollections) {
        sum += entry.mCollection->GetMemoryUsage();
    }
    return sum;
}

std::shared_ptr<TriggerDataCollection> DataCollectionManager::GetTriggerDataCollection() {
    std::lock_guard lock(mMutex);
    return mTriggerCollection;
}

// The maps are copied under mMutex and the collections described after it is released, so a slow
// description does not hold up the manager. The figures of different collections may therefore
// belong to slightly different moments. Analog and digital collections without an interval are
// left out, while waveforms and triggers are always listed.
DataCollectionManagerState DataCollectionManager::GetState() {
    DataCollectionManagerState state;
    std::unordered_map<DataId, std::shared_ptr<AnalogDataCollection>> analog;
    std::unordered_map<DataId, std::shared_ptr<DigitalDataCollection2>> digital;
    std::unordered_map<DataId, std::shared_ptr<WaveformDataCollection>> waveform;
    std::shared_ptr<TriggerDataCollection> triggers;
    std::optional<CollectionSerializationStatus> status;
    {
        std::lock_guard lock(mMutex);
        analog = mAnalogCollections;
        digital = mDigitalCollections;
        waveform = mWaveformCollections;
        triggers = mTriggerCollection;
        if (mInProgressSerialization) {
            status = mInProgressSerialization->GetStatus();
        }
    }
    for (const auto& [id, collection] : analog) {
        if (auto interval = CollectionBodies::DescribeAnalog(*collection)) {
            // The intervals share one map across the kinds, so for an id used by several kinds the
            // later one wins: digital over analog, waveform over both, and the triggers over any
            // collection of that name.
            state.mDataIntervals.insert_or_assign(id, *interval);
        }
    }
    for (const auto& [id, collection] : digital) {
        if (auto interval = CollectionBodies::DescribeDigital(*collection)) {
            state.mDataIntervals.insert_or_assign(id, *interval);
        }
    }
    for (const auto& [id, collection] : waveform) {
        auto [interval, ids] = CollectionBodies::DescribeWaveform(*collection);
        state.mDataIntervals.insert_or_assign(id, interval);
        state.mWaveformIdIntervals.insert_or_assign(id, ids);
    }
    state.mDataIntervals.insert_or_assign(DataId("triggers"),
                                          CollectionBodies::DescribeTriggers(*triggers));
    state.mSerialization = status;
    return state;
}

void DataCollectionManager::SetWriteAllowed(bool allowed) {
    VARNEL_LOG_INFO(Loggers::main, "Called SetWriteAllowed( {} )", allowed);
    std::lock_guard lock(mMutex);
    SetWriteAllowedLocked(allowed);
}

void DataCollectionManager::SetCapacity(std::optional<uint64_t> bytes) {
    std::lock_guard lock(mMutex);
    mCapacity = bytes;
}

// Calls `visit` with the interval held and a function that stops writing to that collection alone.
// This function refers to the loop's variables and is valid just during the visit. The trigger
// collection is not visited.
template <typename Visit>
void DataCollectionManager::ForEachSampleCollectionLocked(const Visit& visit) {
    // The interval of the data held, none when it holds nothing.
    const auto held = [](const std::optional<DataCollectionManagerState::DataInterval>& interval) {
        return interval && interval->mGraphInterval.mBegin < interval->mGraphInterval.mEnd
                   ? std::optional<GraphInterval>(interval->mGraphInterval)
                   : std::nullopt;
    };
    for (const auto& [id, collection] : mAnalogCollections) {
        visit(held(CollectionBodies::DescribeAnalog(*collection)), [&] { collection->SetWriteAllowed(false); });
    }
    for (const auto& [id, collection] : mDigitalCollections) {
        visit(held(CollectionBodies::DescribeDigital(*collection)),
              [&] { collection->GetWriter().SetWriteAllowed(false); });
    }
    for (const auto& [id, collection] : mWaveformCollections) {
        visit(held(CollectionBodies::DescribeWaveform(*collection).first),
              [&] { collection->GetWriter().SetWriteAllowed(false); });
    }
}

// To be called after writes, with `cutAt` set when a writer had to shorten its write. With a
// capacity of 1000, a use of 1000 changes nothing, 1001 counts as full, and 990 counts as full if
// `cutAt` is given.
void DataCollectionManager::CheckCapacity(std::optional<GraphTime> cutAt) {
    std::lock_guard lock(mMutex);
    if (!mCapacity || !mWriteAllowed) {
        return;
    }
    // Once the fill time is set it does not move here; later calls just look at which collections
    // have reached it.
    if (mFillTime) {
        SettleFillLocked();
        return;
    }
    const uint64_t used = CapacityUsedLocked();
    // A writer that cut its write to the room left has filled the buffer
    // where it cut, also when what it stored counts a little under the room
    // it reckoned with: the rest of what it cut never comes, and data after
    // it would leave a gap in that channel.
    if (used <= *mCapacity && !cutAt) {
        return;
    }
    std::optional<GraphTime> latest;
    // The fill time is the furthest end of the data held, so that the other collections can catch
    // up to it. A cut overrides it below.
    ForEachSampleCollectionLocked([&latest](const std::optional<GraphInterval>& held, const auto&) {
        if (held && (!latest || *latest < held->mEnd)) {
            latest = held->mEnd;
        }
    });
    if (cutAt) {
        latest = cutAt;
    }
    mFillTime = latest.value_or(GraphTime{});
    VARNEL_LOG_INFO(Loggers::main, "Capture data of {} bytes fills its capacity of {} at {}: writing stops", used,
                    *mCapacity, *mFillTime);
    // Without any data and without a cut there is no time to catch up to, so the default fill time
    // just marks the buffer as full and all writing stops at once.
    if (mCatchUpToFill && latest) {
        SettleFillLocked();
    } else {
        SetWriteAllowedLocked(false);
    }
}

// Needs mFillTime set and mMutex held. With a fill time of 5.0 s, a collection reaching 5.0 s is
// stopped while one at 4.2 s goes on, and repeated calls through CheckCapacity stop the rest as
// they arrive.
void DataCollectionManager::SettleFillLocked() {
    const GraphTime fill = *mFillTime;
    bool lagging = false;
    // A collection without data lags as well: its stream has yet to start.
    ForEachSampleCollectionLocked([&](const std::optional<GraphInterval>& held, const auto& stopWriting) {
        if (held && !(held->mEnd < fill)) {
            stopWriting();
        } else {
            lagging = true;
        }
    });
    // The triggers go on with the waveforms that lag.
    if (!lagging) {
        // Reached when no collection lags. This also stops the triggers, and clears mWriteAllowed,
        // which makes CheckCapacity return early and IsFillSettled true.
        SetWriteAllowedLocked(false);
    }
}

void DataCollectionManager::SetCatchUpToFill(bool catchUp) {
    std::lock_guard lock(mMutex);
    // Read when the buffer is first found full. A later change does not affect a fill already
    // being settled, since CheckCapacity then goes by mFillTime.
    mCatchUpToFill = catchUp;
}

std::optional<GraphTime> DataCollectionManager::FillTime() {
    std::lock_guard lock(mMutex);
    return mFillTime;
}

bool DataCollectionManager::IsFillSettled() {
    std::lock_guard lock(mMutex);
    // Between the fill and this point, lagging collections may still be writing.
    return mFillTime && !mWriteAllowed;
}

uint64_t DataCollectionManager::CapacityUsed() {
    std::lock_guard lock(mMutex);
    return CapacityUsedLocked();
}

// No value means no limit, while 0 means that nothing more may be written, either because writing
// is stopped or because the room is used up.
std::optional<uint64_t> DataCollectionManager::CapacityLeft() {
    std::lock_guard lock(mMutex);
    if (!mCapacity) {
        return std::nullopt;
    }
    if (!mWriteAllowed) {
        return 0;
    }
    const uint64_t used = CapacityUsedLocked();
    // The comparison guards the unsigned subtraction: 700 used of 1000 leaves 300, but 1100 used
    // would wrap around instead of giving 0.
    return used < *mCapacity ? *mCapacity - used : 0;
}

bool DataCollectionManager::IsPastCapacity() {
    std::lock_guard lock(mMutex);
    // With a capacity set, stopped writing counts as past it whatever stopped it, SetWriteAllowed
    // included. Use exactly equal to the capacity does not.
    return mCapacity && (mFillTime || !mWriteAllowed || CapacityUsedLocked() > *mCapacity);
}

// Triggers and analyzer frames take up capacity as well, although they have no part in setting the
// fill time.
uint64_t DataCollectionManager::CapacityUsedLocked() const {
    uint64_t used = 0;
    for (const auto& [id, collection] : mAnalogCollections) {
        used += CollectionBodies::MemoryBytesOf(*collection);
    }
    for (const auto& [id, collection] : mDigitalCollections) {
        used += CollectionBodies::MemoryBytesOf(*collection);
    }
    for (const auto& [id, collection] : mWaveformCollections) {
        used += collection->GetMemoryUsageBytes();
    }
    used += mTriggerCollection->GetMemoryUsageBytes();
    for (const auto& [id, entry] : mAnalyzerCollections) {
        used += entry.mCollection->GetMemoryUsage();
    }
    return used;
}

void DataCollectionManager::SetWriteAllowedLocked(bool allowed) {
    // The flag is kept besides being passed on, because collections created later start from it.
    // Analyzer collections are not touched by it.
    mWriteAllowed = allowed;
    for (const auto& [id, collection] : mAnalogCollections) {
        collection->SetWriteAllowed(allowed);
    }
    for (const auto& [id, collection] : mDigitalCollections) {
        collection->GetWriter().SetWriteAllowed(allowed);
    }
    for (const auto& [id, collection] : mWaveformCollections) {
        collection->GetWriter().SetWriteAllowed(allowed);
    }
    mTriggerCollection->GetWriter().SetWriteAllowed(allowed);
}

void DataCollectionManager::TrimData(std::optional<GraphTime> begin, std::optional<GraphTime> end,
                                     std::optional<GraphTime> triggerBegin, WaveformTrim waveforms) {
    VARNEL_LOG_INFO(Loggers::main, "Called TrimData({}, {}, trigger_begin={})", begin, end,
                    triggerBegin);
    // Frame collections are gathered under mMutex but trimmed after it is released, because their
    // release calls run the owner's callback on this thread.
    std::vector<std::shared_ptr<Graph::AnalyzerFrameCollection>> frameCollections;
    {
        std::lock_guard lock(mMutex);
        for (const auto& [id, collection] : mAnalogCollections) {
            CollectionBodies::TrimAnalog(*collection, begin, end);
        }
        for (const auto& [id, collection] : mDigitalCollections) {
            CollectionBodies::TrimDigital(*collection, begin, end);
        }
        for (const auto& [id, collection] : mWaveformCollections) {
            CollectionBodies::TrimWaveform(*collection, begin, end, waveforms == WaveformTrim::Cut);
        }
        // The triggers may have a begin of their own; without one they follow the samples.
        CollectionBodies::TrimTriggers(*mTriggerCollection, triggerBegin ? triggerBegin : begin,
                                       end);
        frameCollections.reserve(mAnalyzerCollections.size());
        for (const auto& [id, entry] : mAnalyzerCollections) {
            frameCollections.push_back(entry.mCollection);
        }
    }
    for (const auto& collection : frameCollections) {
        // The reader holds its range while the searches run, so the frame indexes they probe stay
        // retained. When it goes at the end of the round, its unregistering notifies the owner
        // again if it held back any edge, and the released frames can then be freed.
        Graph::AnalyzerFrameReader reader(collection);
        if (begin) {
            // A frame that reaches across the bound is kept. With frames ending at 4, 9 and 12 and
            // a begin of 10, the last one to go is index 1, so everything before index 2 is
            // released.
            if (const auto last = Graph::FindLastFrameEndingNotAfter(reader, *begin)) {
                collection->ReleaseBefore(*last + 1);
            }
        }
        if (end) {
            // Again a frame across the bound stays, as just those starting at or after the end are
            // released. If there is none, no end bound is set.
            if (const auto first = Graph::FindFirstFrameStartingNotBefore(reader, *end)) {
                collection->ReleaseAtAndAfter(*first);
            }
        }
    }
}

bool DataCollectionManager::StartSerialization(int32_t id,
                                               std::span<const SerializationTarget> targets) {
    return StartOperation(id, targets, CollectionSerializationMode::Serializing);
}

bool DataCollectionManager::StartDeserialization(int32_t id,
                                                 std::span<const SerializationTarget> targets) {
    return StartOperation(id, targets, CollectionSerializationMode::Deserializing);
}

// Returns false when an operation is still running or there are no targets, and throws
// std::system_error if a thread cannot be started. On true the threads have been started, and
// their outcome shows in GetState.
bool DataCollectionManager::StartOperation(int32_t id, std::span<const SerializationTarget> targets,
                                           CollectionSerializationMode mode) {
    const bool loading = mode == CollectionSerializationMode::Deserializing;
    // One start call at a time: the join below runs without mMutex.
    std::lock_guard startLock(mStartMutex);
    {
        std::lock_guard lock(mMutex);
        if (mInProgressSerialization &&
            mInProgressSerialization->GetStatus().mState == SerializationState::Running) {
            VARNEL_LOG_WARN(Loggers::main,
                            "Refusing to start {} {}: operation {} is still running",
                            loading ? "deserialization" : "serialization", id,
                            mInProgressSerialization->mId);
            return false;
        }
    }
    if (targets.empty()) {
        VARNEL_LOG_ERROR(Loggers::main, "Refusing to start {} {}: no targets",
                         loading ? "deserialization" : "serialization", id);
        return false;
    }
    if (loading) {
        VARNEL_LOG_INFO(Loggers::main, "Starting deserialization for {}", id);
    } else {
        VARNEL_LOG_INFO(Loggers::main, "Starting serialization for {}", id);
    }
    if (loading) {
        for (const SerializationTarget& target : targets) {
            VARNEL_LOG_INFO(Loggers::main, "  Target: id={} type={} path={}", target.mDataId,
                            target.mDataType, target.mFilepath);
        }
    }
    // The old tasks take mMutex to finish, so they are joined without it.
    if (mInProgressSerialization) {
        // An operation whose status is Error passes the check above even if some of its threads
        // are still at work. This join waits for them, so the call can block until they are done.
        // It must come before the record is replaced, since the threads refer to its tasks.
        for (SerializationTask& task : mInProgressSerialization->mTasks) {
            if (task.mThread.joinable()) {
                task.mThread.join();
            }
        }
    }
    bool hasTriggerTarget = false;
    {
        std::lock_guard lock(mMutex);
        InProgressSerialization record;
        record.mId = id;
        record.mMode = mode;
        record.mTasks.reserve(targets.size());
        for (const SerializationTarget& target : targets) {
            SerializationTask& task = record.mTasks.emplace_back();
            task.mTarget = target;
            task.mFilepath = target.mFilepath;
            hasTriggerTarget = hasTriggerTarget || target.mDataType == DataCollectionType::Trigger;
        }
        // The complete list is in place before any thread starts: each thread keeps a reference to
        // its own task, and a load task also looks through all the others.
        mInProgressSerialization = std::move(record);
    }
    auto& tasks = mInProgressSerialization->mTasks;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        SerializationTask& task = tasks[i];
        VARNEL_LOG_INFO(Loggers::main, "Starting task for id={}, type={}, path={}",
                        task.mTarget.mDataId, task.mTarget.mDataType, task.mTarget.mFilepath);
        try {
            if (loading) {
                // Whether the load brings its own triggers is worked out over all targets
                // beforehand, because any of the tasks may turn out to be the last.
                task.mThread = std::thread(
                    [this, &task, hasTriggerTarget] { RunLoadTask(task, hasTriggerTarget); });
            } else {
                task.mThread = std::thread([this, &task] { RunSaveTask(task); });
            }
        } catch (const std::system_error& error) {
            // Tasks without a thread must not stay Running.
            std::lock_guard lock(mMutex);
            // If the third of four threads fails to start, tasks 2 and 3 are marked here while 0
            // and 1 carry on. They are joined by the next start or by the destructor.
            for (std::size_t j = i; j < tasks.size(); ++j) {
                tasks[j].mState = SerializationState::Error;
                tasks[j].mErrorMessage = error.what();
                tasks[j].mProgress.Store(1.0F);
            }
            throw;
        }
    }
    return true;
}

// Takes mMutex for the lookup and for the final state, but not while the file is written, so the
// manager stays usable during a long save. Progress goes straight into the task, without the lock.
void DataCollectionManager::RunSaveTask(SerializationTask& task) {
    const CollectionFileProgress progress = [&task](double fraction) {
        task.mProgress.Store(static_cast<float>(fraction));
    };
    const std::filesystem::path path(task.mFilepath);
    const DataId& id = task.mTarget.mDataId;
    std::optional<CollectionFileError> error;
    try {
        std::shared_ptr<AnalogDataCollection> analog;
        std::shared_ptr<DigitalDataCollection2> digital;
        std::shared_ptr<WaveformDataCollection> waveform;
        std::shared_ptr<TriggerDataCollection> trigger;
        {
            std::lock_guard lock(mMutex);
            // At most one of the four pointers gets set. It keeps the collection alive for the
            // save, and an id that is not found leaves them all null, which becomes an error
            // below.
            switch (task.mTarget.mDataType) {
            case DataCollectionType::Analog:
                if (auto found = mAnalogCollections.find(id); found != mAnalogCollections.end()) {
                    analog = found->second;
                }
                break;
            case DataCollectionType::Digital:
                if (auto found = mDigitalCollections.find(id); found != mDigitalCollections.end()) {
                    digital = found->second;
                }
                break;
            case DataCollectionType::Waveform:
                if (auto found = mWaveformCollections.find(id);
                    found != mWaveformCollections.end()) {
                    waveform = found->second;
                }
                break;
            case DataCollectionType::Trigger:
                trigger = mTriggerCollection;
                break;
            }
        }
        if (analog) {
            error = SaveCollection(*analog, path, progress);
        } else if (digital) {
            error = SaveCollection(*digital, path, progress);
        } else if (waveform) {
            error = SaveCollection(*waveform, path, progress);
        } else if (trigger) {
            error = SaveCollection(*trigger, path, progress);
        } else {
            error = CollectionFileError{fmt::format("No {} collection with id {}",
                                                    task.mTarget.mDataType, id)};
        }
    } catch (const std::exception& exception) {
        error = CollectionFileError{fmt::format("Exception: {}", ExceptionMessage(exception))};
    }
    // State and message change together under the lock that GetStatus readers hold. Progress ends
    // at 1.0 on failure too, matching what GetStatus reports for an error.
    std::lock_guard lock(mMutex);
    task.mProgress.Store(1.0F);
    if (error) {
        task.mState = SerializationState::Error;
        task.mErrorMessage = error->mMessage;
    } else {
        task.mState = SerializationState::Complete;
    }
}

// Fills a new collection that nobody else can see and registers it after the whole file was read,
// so a failed load leaves the maps as they were. Triggers differ: they are read straight into the
// manager's own collection.
void DataCollectionManager::RunLoadTask(SerializationTask& task, bool loadHasTriggerTarget) {
    const CollectionFileProgress progress = [&task](double fraction) {
        task.mProgress.Store(static_cast<float>(fraction));
    };
    const std::filesystem::path path(task.mFilepath);
    const DataId& id = task.mTarget.mDataId;
    const auto alreadyRegistered = [&id] {
        return CollectionFileError{fmt::format("A collection with id {} is already loaded", id)};
    };

    std::optional<CollectionFileError> error;
    try {
        switch (task.mTarget.mDataType) {
        case DataCollectionType::Analog: {
            // Counted and swept like the collections FindOrCreate_Analog makes,
            // so loaded data shows in the memory figures.
            auto collection =
                CollectionBodies::MakeManagedAnalogCollection(MakeAnalogReleaseCallback());
            error = LoadCollection(*collection, path, progress);
            if (!error) {
                std::lock_guard lock(mMutex);
                // emplace does not overwrite. If the id is taken, the existing collection stays,
                // the loaded one is dropped and the task ends in Error.
                if (!mAnalogCollections.emplace(id, std::move(collection)).second) {
                    error = alreadyRegistered();
                }
            }
            break;
        }
        case DataCollectionType::Digital: {
            auto collection = std::make_shared<DigitalDataCollection2>(
                DigitalDataCollection2::DefaultConfiguration());
            error = LoadCollection(*collection, path, progress);
            // Runs after a failed load as well, and before the collection is registered, so others
            // do not find it unfinished.
            CollectionBodies::FinishDigitalLoad(*collection);
            if (!error) {
                std::lock_guard lock(mMutex);
                if (!mDigitalCollections.emplace(id, std::move(collection)).second) {
                    error = alreadyRegistered();
                }
            }
            break;
        }
        case DataCollectionType::Waveform: {
            auto collection =
                CollectionBodies::MakeWaveformCollection(mAllocatorProvider->GetSlabManager());
            error = LoadCollection(*collection, path, progress);
            if (!error) {
                std::lock_guard lock(mMutex);
                if (!mWaveformCollections.emplace(id, std::move(collection)).second) {
                    error = alreadyRegistered();
                }
            }
            break;
        }
        case DataCollectionType::Trigger: {
            // This getter takes mMutex itself, so the lock must not be held here.
            std::shared_ptr<TriggerDataCollection> triggers = GetTriggerDataCollection();
            error = LoadCollection(*triggers, path, progress);
            break;
        }
        }
    } catch (const std::exception& exception) {
        error = CollectionFileError{fmt::format("Exception: {}", ExceptionMessage(exception))};
    }

    // The own state change and the look at the other tasks happen under one lock. If two tasks
    // finish together, the first still sees the second as Running, and the second sees none and
    // does the rebuild.
    std::lock_guard lock(mMutex);
    task.mProgress.Store(1.0F);
    if (error) {
        task.mState = SerializationState::Error;
        task.mErrorMessage = error->mMessage;
    } else {
        task.mState = SerializationState::Complete;
    }
    VARNEL_ASSERT(mInProgressSerialization.has_value());
    bool anyRunning = false;
    for (const SerializationTask& other : mInProgressSerialization->mTasks) {
        anyRunning = anyRunning || other.mState == SerializationState::Running;
    }
    // Failed tasks count as finished, so the rebuild still covers whatever waveforms did load.
    // With a trigger target the triggers come from the file and are left alone.
    if (!anyRunning && !loadHasTriggerTarget) {
        try {
            RebuildTriggersFromWaveformsLocked();
        } catch (const std::exception& exception) {
            // A failed rebuild is logged and does not change the tasks' states. Letting the
            // exception leave the thread would end the program.
            VARNEL_LOG_ERROR(Loggers::main, "Rebuilding triggers failed: {}", ExceptionMessage(exception));
        }
    }
}

void DataCollectionManager::RebuildTriggersFromWaveformsLocked() {
    VARNEL_LOG_INFO(Loggers::main, "Task work done, populating trigger collection ");
    std::vector<std::shared_ptr<WaveformDataCollection>> collections;
    collections.reserve(mWaveformCollections.size());
    // Takes in every registered waveform collection, including those that were there before this
    // load.
    for (const auto& [id, collection] : mWaveformCollections) {
        collections.push_back(collection);
    }
    CollectionBodies::RebuildTriggers(*mTriggerCollection, collections);
}

} // namespace Varnel
