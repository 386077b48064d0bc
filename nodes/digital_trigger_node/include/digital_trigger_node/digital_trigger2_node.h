#pragma once

// The graph node that searches a capture's recorded digital channels for a
// configured digital trigger and records every trigger it finds in the
// session's trigger registry. It has no pipes: it reads the channels from the
// session's DataCollectionManager by id and keeps itself busy with
// WorkRequests sent to its own mailbox, exactly one in flight at any time
// (at once while data is waiting, after 1 ms once caught up, after 100 ms
// while disabled or stopped). Every handler runs on the node's mailbox.
//
// Environment, read once by the constructor: VARNEL_DIGITAL_TRIGGER_OFFSET
// (seconds added to every recorded trigger; text that is no number makes the
// constructor throw std::invalid_argument "invalid stod argument", a number
// out of range std::out_of_range "stod argument out of range") and
// VARNEL_DIGITAL_TRIGGER_PROCESSING_DELAY (when set, the state reports a
// lagging processed time and never caught up).

#include "digital_trigger/digital_trigger_configuration.h"
#include "digital_trigger/digital_trigger_runner.h"
#include "graph_messages/kernel_request.h"
#include "graph_messages/node_actions.h"
#include "kernel/convenience_kernel.h"
#include "session/trigger_api.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace Varnel {
class DataCollectionManager;
}

namespace Varnel::Graph {

namespace DigitalTrigger2NodeActions {

// Replaces the node's configuration and the generation its triggers carry.
// JSON: "/type", "/configuration", "/triggerGeneration" (an integer, not
// negative).
class SetConfiguration : public KernelRequest {
public:
    static TypeId TypeName();
    SetConfiguration();
    ~SetConfiguration() override;
    SetConfiguration(const SetConfiguration&) = default;
    SetConfiguration& operator=(const SetConfiguration&) = default;

    DigitalTriggerConfiguration mConfiguration;
    TriggerSourceGeneration mTriggerGeneration;
};

} // namespace DigitalTrigger2NodeActions

// The node's published state. JSON: "/type", "/latestTimeProcessed" (left
// out while empty), "/lastWorkWasCaughtUp".
class DigitalTrigger2State : public ConvertableObject {
public:
    static TypeId TypeName();
    DigitalTrigger2State();
    ~DigitalTrigger2State() override;
    DigitalTrigger2State(const DigitalTrigger2State&) = default;
    DigitalTrigger2State& operator=(const DigitalTrigger2State&) = default;

    // How far the search has got; empty while there is no runner.
    std::optional<GraphTime> mLatestTimeProcessed;
    bool mLastWorkWasCaughtUp = true;
};

class DigitalTrigger2Node : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // DigitalTrigger2State's, then SetConfiguration's.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    DigitalTrigger2Node();
    ~DigitalTrigger2Node() override;

    // Takes the TriggerApi, then the DataCollectionManager from the injector
    // (VarnelException "Unable to obtain desired interface" when one is
    // missing) and sends the first WorkRequest, due in 100 ms.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    std::shared_ptr<const ConvertableObject> GetState() override;

private:
    // Refuses a configuration that fails CheckDigitalTriggerConfiguration with
    // a VarnelException carrying the check's message; the node keeps its
    // previous configuration and generation then.
    void HandleSetConfiguration(const DigitalTrigger2NodeActions::SetConfiguration& request);
    void HandleWorkRequest(const WorkRequest& request);
    void HandleStopExecution(const NodeActions::StopExecution& request);

    // One step of the search; true when recorded data is still waiting.
    bool ProcessTriggerWork();
    // Readers of the trigger and condition channels; empty while one of them
    // is missing or has no sampling configuration yet.
    DigitalTriggerReaders CollectReaderMap();
    void ScheduleWork(std::chrono::microseconds delay);

    DigitalTriggerConfiguration mConfig;
    std::unique_ptr<DigitalTriggerRunner> mRunner;
    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
    std::shared_ptr<TriggerApi> mTriggerApi;
    TriggerSourceGeneration mTriggerGeneration;
    bool mLastWorkWasCaughtUp = true;
    GraphTime mLatestTimeProcessed;
    double mTriggerOffsetSeconds = 0.0;
    bool mSimulateProcessingDelay = false;
    std::optional<GraphTime> mProcessingDelayReference;
    bool mStopped = false;
};

} // namespace Varnel::Graph

namespace Varnel {
template <> void Serialize<Graph::DigitalTrigger2NodeActions::SetConfiguration>(
    Graph::DigitalTrigger2NodeActions::SetConfiguration& target, SerializeData& data);
template <> void Serialize<Graph::DigitalTrigger2State>(Graph::DigitalTrigger2State& target, SerializeData& data);
} // namespace Varnel
