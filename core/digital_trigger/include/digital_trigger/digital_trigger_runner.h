#pragma once

// The incremental search for a digital trigger in recorded, run-length coded
// digital data. Each DoWork call continues where the previous one stopped,
// works for about the given budget, and reports the triggers found in that
// step: edges or pulses on the trigger channel whose condition channels hold
// their levels, plus, in Auto mode, triggers forced by the time-outs.
//
// Used by one thread at a time (the second digital trigger node's mailbox, a
// capture's trigger search task); it holds no lock. The readers are snapshots
// of collections that may still be recording; a later call with later readers
// sees the appended data.
//
// Preconditions (assertions): the configuration is enabled and passes
// CheckDigitalTriggerConfiguration, and every DoWork gets exactly one reader
// per trigger and condition channel.

#include "digital_trigger/digital_trigger_configuration.h"

#include "digital_data/digital_data_collection2.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"

#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Varnel {

// The readers of one step, keyed by channel.
using DigitalTriggerReaders =
    std::unordered_map<DataId, std::shared_ptr<Graph::DigitalDataCollection2::Reader>>;

struct DigitalTriggerEvent {
    Graph::GraphTime mTime;
    // Forced by an Auto time-out rather than found in the signal.
    bool mFromTimeout = false;

    [[nodiscard]] bool operator==(const DigitalTriggerEvent&) const = default;
};

class DigitalTriggerKernel;

class DigitalTriggerRunner {
public:
    struct DoWorkResult {
        std::vector<DigitalTriggerEvent> mTriggers;  // in time order
        // The search stopped before the end of the data common to all readers.
        bool mMoreDataAvailable = false;
    };

    // Searches from `start` on.
    DigitalTriggerRunner(const DigitalTriggerConfiguration& config, Graph::GraphTime start);
    ~DigitalTriggerRunner();
    // Its kernel refers to the runner's own configuration.
    DigitalTriggerRunner(const DigitalTriggerRunner&) = delete;
    DigitalTriggerRunner& operator=(const DigitalTriggerRunner&) = delete;
    DigitalTriggerRunner(DigitalTriggerRunner&&) = delete;
    DigitalTriggerRunner& operator=(DigitalTriggerRunner&&) = delete;

    // One step. When the common data begins after the current time (data
    // released, or a start before any data) the search restarts there.
    // A step may overrun `budget` by up to one kernel call.
    [[nodiscard]] DoWorkResult DoWork(const DigitalTriggerReaders& readers,
                                      std::chrono::milliseconds budget);

    // How far the data has been searched; never decreases.
    [[nodiscard]] Graph::GraphTime GetCurrentTime() const { return mCurrentTime; }

private:
    // Appends the Auto triggers forced before `upTo` (strictly).
    void RunTimeouts(const Graph::DigitalDataCollection2::Reader& triggerReader, Graph::GraphTime upTo,
                     std::vector<DigitalTriggerEvent>& triggers);

    DigitalTriggerConfiguration mConfig;
    Graph::GraphTime mLastTriggerTime;
    Graph::GraphTime mCurrentTime;
    bool mLastTriggerWasTimeout = false;
    std::unique_ptr<DigitalTriggerKernel> mKernel;
};

} // namespace Varnel
