#pragma once

// DataCollectionManager owns the sample data of one capture: its analog,
// digital and waveform collections by DataId, the analyzers' frame
// collections (registered by the analyzer systems) and the capture's single
// trigger collection. It creates sample collections on demand, frees released
// analog memory on the "MemoryDeleterTaskWorker" executor (task
// "DeleteMemory"), guards writing, trims data, saves and loads collections to
// files of their own on one thread per collection, and reports a snapshot as
// a DataCollectionManagerState.
//
// Made by the capture session with std::make_shared from a copy of its
// DependencyInjector; always held by std::shared_ptr. Every operation may be
// called from any thread.
//
// Locks: mMutex guards the maps, the write flag, the capacity and the
// save/load record. It
// is taken before any collection's own lock, never after (so save and load
// progress, reported while a collection's lock may be held, is atomic). Callbacks that
// collections call (the analog release callback) take no manager lock.
// Analyzer frame collections are trimmed only after mMutex is released.

#include "session/analyzer_frame_collection.h"
#include "session/data_collection_manager_state.h"

#include "graph_messages/serialization_target.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_handle.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Varnel {
class AllocatorProvider;
namespace Tasks {
class TaskExecutor;
}
namespace Graph {
class AnalogDataCollection;
class DigitalDataCollection2;
class WaveformDataCollection;
class TriggerDataCollection;
} // namespace Graph

class DataCollectionManager : public DependencyInjectionBase {
public:
    struct AnalyzerCollectionEntry {
        // Supplied by the analyzer system and handed back unchanged.
        uint64_t mGeneration = 0;
        std::shared_ptr<Graph::AnalyzerFrameCollection> mCollection;
    };

    // Throws VarnelException "Unable to obtain desired interface" when the
    // injector lacks an AllocatorProvider or a TaskExecutorProvider.
    explicit DataCollectionManager(DependencyInjector injector);
    // Cancels the memory sweep and joins the threads of the last save or load.
    ~DataCollectionManager() override;
    DataCollectionManager(const DataCollectionManager&) = delete;
    DataCollectionManager& operator=(const DataCollectionManager&) = delete;

    // The id's collection, created (with the current write flag) when missing.
    [[nodiscard]] std::shared_ptr<Graph::AnalogDataCollection> FindOrCreate_Analog(DataId id);
    [[nodiscard]] std::shared_ptr<Graph::DigitalDataCollection2> FindOrCreate_Digital(DataId id);
    [[nodiscard]] std::shared_ptr<Graph::WaveformDataCollection> FindOrCreate_Waveform(DataId id);

    // Empty when the id has no collection of that kind.
    [[nodiscard]] std::shared_ptr<Graph::AnalogDataCollection> Find_Analog(const DataId& id);
    [[nodiscard]] std::shared_ptr<Graph::DigitalDataCollection2> Find_Digital(const DataId& id);
    [[nodiscard]] std::shared_ptr<Graph::WaveformDataCollection> Find_Waveform(const DataId& id);
    [[nodiscard]] std::optional<AnalyzerCollectionEntry> Find_Analyzer(const DataId& id);

    // Inserts or replaces the entry.
    void Set_Analyzer(DataId id, uint64_t generation,
                      std::shared_ptr<Graph::AnalyzerFrameCollection> collection);
    void Remove_Analyzer(const DataId& id);
    // Bytes held by all registered frame collections.
    [[nodiscard]] uint64_t GetAnalyzerMemoryUsage();

    // Never empty; the same collection for the manager's life.
    [[nodiscard]] std::shared_ptr<Graph::TriggerDataCollection> GetTriggerDataCollection();

    // Snapshot of every sample collection, "triggers" and the save/load status.
    // Any thread. Virtual so that the graph engine's subscription tests can
    // stand in a state of their own.
    [[nodiscard]] virtual DataCollectionManagerState GetState();

    // Switches writing on or off in every sample and trigger collection and in
    // those made later. Frame collections are not touched.
    void SetWriteAllowed(bool allowed);

    // What TrimData does with an oscilloscope waveform that a bound lies in.
    enum class WaveformTrim {
        // Keeps it whole: a trigger window stays around its trigger.
        Whole,
        // Cuts it there (WaveformDataCollection::CutBeforeThisTime and
        // CutAtAndAfterThisTime): for free-running waveforms only.
        Cut,
    };

    // The bytes the capture's data may take, or none (the default): the
    // bytes of every sample, trigger and frame collection, as GetState and
    // GetAnalyzerMemoryUsage count them.
    void SetCapacity(std::optional<uint64_t> bytes);
    // Switches writing off (SetWriteAllowed(false)) once the collections hold
    // more than the capacity; nothing without one. Writers call it after each
    // write, holding no collection's writer: a full capture then holds its
    // capacity and at most the one write of each writer that took it over.
    // With SetCatchUpToFill, a collection behind the fill time is switched
    // off only at the first check that finds it there. `cutAt`: the writer
    // cut its write where it passed the capacity, at that time, which is
    // then the fill time.
    void CheckCapacity(std::optional<Graph::GraphTime> cutAt = std::nullopt);
    // The bytes the collections may still take before they pass the
    // capacity, counted as CheckCapacity counts them: none without a
    // capacity, 0 once they are past it or writing is off.
    [[nodiscard]] std::optional<uint64_t> CapacityLeft();
    // The collections hold more than the capacity, or CheckCapacity has
    // found them past it (FillTime) or switched writing off; false without
    // a capacity.
    [[nodiscard]] bool IsPastCapacity();
    // The bytes CheckCapacity counts.
    [[nodiscard]] uint64_t CapacityUsed();
    // For channels that are written by streams of their own, each in its own
    // slices (an MSO's instruments): once the collections pass the capacity,
    // a sample collection whose data ends before the fill time (FillTime)
    // keeps taking data until it reaches it, so that every channel can end
    // at one time; the others stop at once. Off by default: every collection
    // stops at the first check past the capacity.
    void SetCatchUpToFill(bool catchUp);
    // Where the data that passed the capacity ends: the cut of the write
    // that passed it, else the latest end of the sample collections' data
    // when CheckCapacity first found them past it; none before.
    [[nodiscard]] std::optional<Graph::GraphTime> FillTime();
    // Every sample collection has stopped taking data: none lags behind the
    // fill time. False before the capacity is passed.
    [[nodiscard]] bool IsFillSettled();

    // Releases data before `begin` and at and after `end` in every collection;
    // `triggerBegin`, when set, replaces `begin` for the trigger collection.
    // An empty optional leaves that side alone. Errors of the collections'
    // release operations reach the caller; mMutex is released.
    void TrimData(std::optional<Graph::GraphTime> begin, std::optional<Graph::GraphTime> end,
                  std::optional<Graph::GraphTime> triggerBegin, WaveformTrim waveforms = WaveformTrim::Whole);

    // Saves (loads) each target on a thread of its own and returns at once;
    // follow the operation through GetState().mSerialization. Returns false,
    // starting nothing, when the previous operation is still running or the
    // list is empty. The threads of an earlier, finished operation are joined
    // first. A load creates fresh collections and registers them under their
    // ids; without a "Trigger" target the last load task to end rebuilds the
    // triggers from the waveform collections. Targets come from outside: a
    // missing collection, an id that is already registered, or a damaged file
    // fails that target with a message.
    [[nodiscard]] bool StartSerialization(int32_t id, std::span<const SerializationTarget> targets);
    [[nodiscard]] bool StartDeserialization(int32_t id,
                                            std::span<const SerializationTarget> targets);

private:
    // A task's latest progress fraction. Atomic because the file routines
    // report it while they hold the collection's own lock, under which the
    // manager's mutex must not be taken. Copies take the current value.
    class TaskProgress {
    public:
        TaskProgress() = default;
        TaskProgress(const TaskProgress& other) : mValue(other.Load()) {}
        TaskProgress& operator=(const TaskProgress& other) {
            Store(other.Load());
            return *this;
        }
        void Store(float value) { mValue.store(value, std::memory_order_relaxed); }
        [[nodiscard]] float Load() const { return mValue.load(std::memory_order_relaxed); }

    private:
        std::atomic<float> mValue{0.0F};
    };

    struct SerializationTask {
        SerializationTarget mTarget;
        std::thread mThread;
        std::string mFilepath;
        SerializationState mState = SerializationState::Running;
        std::string mErrorMessage;
        TaskProgress mProgress;
    };

    struct InProgressSerialization {
        int32_t mId = 0;
        CollectionSerializationMode mMode = CollectionSerializationMode::Serializing;
        // Never resized while any of its threads may run.
        std::vector<SerializationTask> mTasks;

        [[nodiscard]] CollectionSerializationStatus GetStatus() const;
    };

    bool StartOperation(int32_t id, std::span<const SerializationTarget> targets,
                        CollectionSerializationMode mode);
    void RunSaveTask(SerializationTask& task);
    void RunLoadTask(SerializationTask& task, bool loadHasTriggerTarget);
    // REQUIRES: mMutex held.
    void RebuildTriggersFromWaveformsLocked();
    // REQUIRES: mMutex held.
    void SetWriteAllowedLocked(bool allowed);
    // The bytes CheckCapacity counts. REQUIRES: mMutex held.
    [[nodiscard]] uint64_t CapacityUsedLocked() const;
    // After the fill: switches writing off in every sample collection that
    // has reached the fill time, and everywhere once none lags. REQUIRES:
    // mMutex held.
    void SettleFillLocked();
    // Calls `visit(held, stopWriting)` for every sample collection: the
    // interval of the data it holds (none when it holds nothing) and a
    // function that switches its writing off. REQUIRES: mMutex held.
    template <typename Visit>
    void ForEachSampleCollectionLocked(const Visit& visit);
    void DeleteMemoryTaskBody(Tasks::TaskHandle& handle);
    // The release callback installed in the analog collections made here: it
    // enables the memory sweep without referring to the manager.
    std::function<void()> MakeAnalogReleaseCallback();

    std::mutex mStartMutex;  // serialises StartSerialization and StartDeserialization
    std::mutex mMutex;  // guards every member below except the providers and the task handle
    std::shared_ptr<Tasks::TaskExecutor> mTaskExecutor;
    std::shared_ptr<AllocatorProvider> mAllocatorProvider;
    bool mWriteAllowed = true;
    std::optional<uint64_t> mCapacity;
    bool mCatchUpToFill = false;
    std::optional<Graph::GraphTime> mFillTime;
    Tasks::TaskHandle mDeleteMemoryTask;
    std::unordered_map<DataId, std::shared_ptr<Graph::AnalogDataCollection>> mAnalogCollections;
    std::unordered_map<DataId, std::shared_ptr<Graph::DigitalDataCollection2>> mDigitalCollections;
    std::unordered_map<DataId, std::shared_ptr<Graph::WaveformDataCollection>>
        mWaveformCollections;
    std::shared_ptr<Graph::TriggerDataCollection> mTriggerCollection;
    std::unordered_map<DataId, AnalyzerCollectionEntry> mAnalyzerCollections;
    std::optional<InProgressSerialization> mInProgressSerialization;
};

} // namespace Varnel
