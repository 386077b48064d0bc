#pragma once

// TriggerApi: the one place through which the trigger events of a capture
// reach the capture's trigger collection. Trigger sources hand in triggers
// with PushTrigger, stamped with the generation of the configuration they run
// under; triggers of an outdated generation are refused. Accepted triggers get
// their ids here and are written at once, or kept in a first-in first-out
// queue while the source that asked for more data about the first of them (an
// oscilloscope waveform) has not reported it complete with
// PendingTriggerFinished.
//
// Made by the session with std::make_shared right after its
// DataCollectionManager; found by the trigger nodes through the dependency
// injector. Every operation may be called from any thread.
//
// Locks: mPendingMutex, then mGenerationMutex (only PushTrigger holds both);
// mPendingMutex, then the trigger collection's own lock. The trigger callback
// runs with no lock held, so it may call PendingTriggerFinished or PushTrigger.

#include "task_executor/dependency_injector.h"
#include "trigger_data/trigger_data_collection.h"
#include "varnel_base/graph_time.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Varnel {
class DataCollectionManager;
}

namespace Varnel::Graph {

struct TriggerSourceGeneration {
    uint64_t mValue = 0;

    [[nodiscard]] auto operator<=>(const TriggerSourceGeneration&) const = default;
};

enum class TriggerCallbackResult : int32_t {
    // The trigger needs nothing more; PushTrigger finishes it at once.
    Finished = 0,
    // The trigger stays pending until PendingTriggerFinished names it.
    Pending = 1,
};

class TriggerApi : public DependencyInjectionBase {
public:
    using TriggerCallback = std::function<TriggerCallbackResult(uint64_t triggerId, GraphTime time)>;

    explicit TriggerApi(std::shared_ptr<DataCollectionManager> dataCollectionManager);
    ~TriggerApi() override;
    TriggerApi(const TriggerApi&) = delete;
    TriggerApi& operator=(const TriggerApi&) = delete;

    // Accepts or refuses one trigger and returns its id; empty when refused:
    // a generation below the current one, a time not later than the newest
    // trigger (queued or stored), or a collection that does not accept writes.
    // While triggers are pending every accepted trigger joins the queue behind
    // them (with its waveform state), so the ids handed out stay those the
    // collection assigns when the queue is committed. Otherwise a trigger with
    // a waveform id, or any trigger while no callback is set, is written at
    // once; else it becomes the front of the queue and the callback is called.
    [[nodiscard]] std::optional<uint64_t> PushTrigger(TriggerSourceGeneration generation,
                                                      GraphTime time, TriggerSourceType sourceType,
                                                      bool flag, std::optional<uint64_t> waveformId);

    // Completes the front pending trigger with `update` and commits the whole
    // queue. Logged and ignored when the queue is empty or the front's id is
    // not `triggerId`.
    void PendingTriggerFinished(uint64_t triggerId, std::function<void(TriggerData&)> update);

    // Replaces the callback; an empty function removes it (the queue stays).
    void SetTriggerCallback(TriggerCallback callback);
    void SetSourceGeneration(TriggerSourceGeneration generation);

    [[nodiscard]] std::shared_ptr<TriggerDataCollection> GetTriggerDataCollection() const;
    // The newest pending trigger's time, else the last stored trigger's, else
    // the zero time.
    [[nodiscard]] GraphTime GetLatestTriggerTime();

private:
    // REQUIRES: mPendingMutex held.
    [[nodiscard]] std::optional<GraphTime> LatestTriggerTimeLocked();
    // REQUIRES: mPendingMutex held. Writes the queue and empties it.
    void CommitPendingLocked();

    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
    std::shared_ptr<TriggerDataCollection> mTriggerDataCollection;
    TriggerCallback mTriggerCallback;        // guarded by mPendingMutex
    std::vector<TriggerData> mPendingTriggers;  // guarded by mPendingMutex; oldest first, consecutive ids
    std::mutex mPendingMutex;
    std::mutex mGenerationMutex;  // guards mCurrentGeneration
    TriggerSourceGeneration mCurrentGeneration;
};

} // namespace Varnel::Graph
