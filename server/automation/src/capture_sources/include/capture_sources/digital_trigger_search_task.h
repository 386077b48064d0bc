#pragma once

// The session's search for its digital trigger in the data a capture is
// recording. A repeating task "DigitalTriggerSearch" runs the trigger runner
// over fresh readers of the trigger and condition channels, 15 ms a step,
// sleeps once it has caught up and is woken by the collections' data-added
// callbacks. The first trigger found in the signal (never one forced by an
// Auto time-out) goes to the handler, once, on the task's thread.
//
// Samples appended while a step runs are never left unsearched: every wake-up
// marks the search dirty before enabling the task, and a step that goes to
// sleep re-enables the task when the mark was set after the step began.
//
// Owned and destroyed on one thread; destruction unregisters the callbacks,
// then cancels the task, waiting for a running step, so the handler is never
// called after the destructor returns. Finish ends the task the same way and
// then searches what the task had not reached on the owner's thread.

#include "automation_app/capture_source.h"

#include "digital_trigger/digital_trigger_configuration.h"
#include "digital_trigger/digital_trigger_runner.h"
#include "graph_data/callback_provider.h"
#include "task_executor/task_handle.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Varnel::Tasks {
class TaskExecutor;
} // namespace Varnel::Tasks

namespace Varnel::Automation {

class DigitalTriggerSearchTask : public DigitalTriggerSearch {
public:
    // `collections` holds the trigger channel and every condition channel.
    // The configuration must be enabled and pass
    // CheckDigitalTriggerConfiguration (asserted by the runner).
    DigitalTriggerSearchTask(Tasks::TaskExecutor& executor, DigitalTriggerConfiguration config,
                             TriggerChannels collections, GraphTime start,
                             std::function<void(GraphTime)> onTrigger);
    ~DigitalTriggerSearchTask() override;
    DigitalTriggerSearchTask(const DigitalTriggerSearchTask&) = delete;
    DigitalTriggerSearchTask& operator=(const DigitalTriggerSearchTask&) = delete;

    // Schedules the first step.
    void Start() override;
    [[nodiscard]] std::optional<GraphTime> Finish() override;

private:
    void RunStep(Tasks::TaskHandle& handle);
    // Ends the task: no wake-up can enable it any more, and no step runs
    // once this returns.
    void EndTask();
    // One budgeted search over fresh readers; records the first trigger
    // found in the signal. Returns whether data is left to search.
    bool Search();
    [[nodiscard]] GraphTime ReportedTime(const DigitalTriggerReaders& readers, GraphTime eventTime) const;

    TriggerChannels mCollections;
    DataId mTriggerChannel;
    std::function<void(GraphTime)> mOnTrigger;
    bool mIsPulseTrigger = false;
    DigitalTriggerRunner mRunner;
    // The first trigger found in the signal, as reported.
    std::optional<GraphTime> mTrigger;
    // Set by every wake-up before it enables the task.
    std::atomic<bool> mDirty{false};
    Tasks::TaskHandle mTask;
    std::vector<Graph::RegistrationHandle> mRegistrations;
};

class DefaultDigitalTriggerSearchFactory : public DigitalTriggerSearchFactory {
public:
    [[nodiscard]] std::unique_ptr<DigitalTriggerSearch> CreateSearch(
        Tasks::TaskExecutor& executor, DigitalTriggerConfiguration configuration, TriggerChannels channels,
        GraphTime searchStart, std::function<void(GraphTime)> handler) override;
};

} // namespace Varnel::Automation
