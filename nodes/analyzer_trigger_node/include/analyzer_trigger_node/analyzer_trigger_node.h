#pragma once

// The graph node that watches the decoded frames of one analyzer (handed to
// it as an AnalyzerApi through the graph's API connection) and sends an
// AnalyzerTriggerResultData on "results" for every frame that matches the
// query of its settings and starts at or after the end of the holdoff.
// Settings arrive as AnalyzerTriggerSettingsData on "settings".
//
// It keeps itself going with WorkRequests to its own mailbox: a pass covers
// every frame readable when it begins; the next pass follows at once after a
// pass that moved on, else after 15 ms. Every handler runs on the mailbox; the
// analyzer's new-run callback only queues a NewAnalyzerRunStarted request.

#include "analyzer_trigger_node/analyzer_api.h"

#include "graph_data/analyzer_trigger_messages.h"
#include "graph_data/frame_query_records.h"
#include "graph_messages/kernel_request.h"
#include "kernel/convenience_kernel.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Varnel::Graph {

// Queued by the analyzer's new-run callback. Never converted to JSON.
class NewAnalyzerRunStarted : public KernelRequest {
public:
    static TypeId TypeName();
    NewAnalyzerRunStarted();
    ~NewAnalyzerRunStarted() override;
};

// The node's published state. JSON: "/type", "/triggerEnabled",
// "/nextFrameId", "/triggerCount".
class AnalyzerTriggerNodeState2 : public ConvertableObject {
public:
    static TypeId TypeName();
    AnalyzerTriggerNodeState2();
    ~AnalyzerTriggerNodeState2() override;
    AnalyzerTriggerNodeState2(const AnalyzerTriggerNodeState2&) = default;
    AnalyzerTriggerNodeState2& operator=(const AnalyzerTriggerNodeState2&) = default;

    bool mTriggerEnabled = false;
    int64_t mNextFrameId = 0;
    int64_t mTriggerCount = 0;
};

class AnalyzerTriggerNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // The settings', the result's and the state's converters.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    AnalyzerTriggerNode();
    ~AnalyzerTriggerNode() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    std::shared_ptr<const ConvertableObject> GetState() override;
    // Starts over at frame 0 of the analyzer's current frames. Throws
    // std::runtime_error "Received unexpected api type" for an Api that is no
    // AnalyzerApi; nothing changes then.
    void SetApi(std::shared_ptr<Api> api, uint64_t index) override;
    // Stops reading; position, counters and settings stay.
    void ClearApi(uint64_t index) override;

private:
    void HandleSettings(const std::string& port, uint64_t pipeIndex,
                        std::shared_ptr<const AnalyzerTriggerSettingsData> settings);
    void HandleNewAnalyzerRunStarted(const NewAnalyzerRunStarted& request);
    void HandleWork(const WorkRequest& request);
    void ScheduleWork(bool immediately);

    std::shared_ptr<AnalyzerApi> mAnalyzerApi;
    RegistrationHandle mNewRunRegistration;
    int64_t mRunGeneration = -1;
    std::shared_ptr<AnalyzerDataCollection> mFrames;
    uint64_t mNextFrameId = 0;
    int64_t mTriggerCount = 0;
    GraphTime mHoldoffUntil;
    bool mEnabled = false;
    std::vector<FrameQueryFilter> mFilters;
    double mHoldoffSeconds = 0.0;
};

} // namespace Varnel::Graph

namespace Varnel {
template <> void Serialize<Graph::AnalyzerTriggerNodeState2>(Graph::AnalyzerTriggerNodeState2& target,
                                                             SerializeData& data);
} // namespace Varnel
