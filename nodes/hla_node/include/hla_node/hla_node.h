#pragma once

// The graph node "Varnel::Graph::HlaNode": hosts one Python high-level
// analyzer on the frames of an upstream analyzer node. Clients steer it with
// HlaNodeActions::LoadAnalyzer and SetSettings; the graph connects the
// upstream's AnalyzerApi with SetApi. The analyzer decodes in passes of at
// most 15 ms on the node's mailbox (a WorkRequest the node re-posts to itself
// for as long as it lives: at once while work remains, after 10 ms while only
// terminal output is on its way, after 100 ms when idle). Its frames,
// generations and completion reach downstream nodes through HlaNodeApi, its
// console text an outside reader through the terminal pipe named by the
// state's namedPipeIdentifier, and viewers' render requests on input
// "requests" are answered on the same pipe index of output "results".
//
// Threads: the constructor and Initialize run on the thread adding the node,
// everything else on the mailbox; HlaNodeApi may be called from any thread.
// mMutex guards the analyzer instance's creation and destruction and the
// analyzer generation; it is never held while a callback runs.
//
// Generations: each analyzer instance gets the next generation (from 0). The
// instance is rebuilt by LoadAnalyzer, by SetApi, by SetSettings when
// settings were given before, and when the upstream reports a new
// generation; ClearApi drops it. A failed instance (or one whose analyzer
// let an exception through) counts as complete.

#include "hla_node/high_level_analyzer.h"
#include "hla_node/hla_node_api.h"
#include "hla_node/hla_node_messages.h"

#include "frame_db/analyzer_api.h"
#include "graph_data/callback_provider.h"
#include "kernel/convenience_kernel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Python {
class PythonManager;
} // namespace Varnel::Python

namespace Varnel::Graph {

class AnalyzerRenderRequestData;
class HlaTerminalPipe;

class HlaNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // State, LoadAnalyzer, SetSettings.
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    HlaNode();
    ~HlaNode() override;

    // Throws VarnelException "Unable to obtain desired interface" without a
    // Python::PythonManager in the injector.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    std::shared_ptr<const ConvertableObject> GetState() override;
    // Throws std::runtime_error "Received unexpected api type" for an Api
    // that is not an AnalyzerApi; nothing changes then. The index is unused.
    void SetApi(std::shared_ptr<Api> api, uint64_t index) override;
    void ClearApi(uint64_t index) override;

private:
    friend class HlaNodeApi;

    void HandleLoadAnalyzer(const HlaNodeActions::LoadAnalyzer& action);
    void HandleSetSettings(const HlaNodeActions::SetSettings& action);
    void HandleWorkRequest(const WorkRequest& request);
    void HandleRenderRequest(const std::string& port, uint64_t pipeIndex,
                             std::shared_ptr<const AnalyzerRenderRequestData> request);

    // On the mailbox: the upstream announced new frames under API epoch `epoch`.
    void UpstreamFramesReplaced(uint64_t epoch);
    void UpdateAnalyzer(bool recreate);
    // REQUIRES: mMutex held.
    void DestroyAnalyzer();
    void UpdateState();
    // Work for the analyzer or for its consumers is waiting.
    [[nodiscard]] bool HasPendingWork();
    void ProcessBatch();
    void InvokePendingCallbacks();

    // The current instance exists or failed to be built.
    [[nodiscard]] bool HasInstance() const { return mAnalyzer.has_value() || mInstanceFailure.has_value(); }
    // The current instance's error kind, with the node's own record of an
    // exception out of it first.
    [[nodiscard]] HighLevelAnalyzer::ErrorType InstanceError() const;
    [[nodiscard]] std::string InstanceErrorText() const;
    // Records `what` as the current instance's failure.
    void RecordInstanceFailure(const char* what);

    std::mutex mMutex;  // guards mAnalyzer's existence and mAnalyzerGeneration
    uint64_t mUpdateCount = 0;
    uint64_t mApiEpoch = 0;
    HlaNodeState mState;
    std::shared_ptr<AnalyzerApi> mUpstreamApi;
    RegistrationHandle mUpstreamRegistration;
    std::shared_ptr<Python::PythonManager> mPythonManager;
    std::string mRootPath;  // UTF-8
    std::string mEntryPoint;
    int64_t mUpstreamGeneration = -1;
    int64_t mAnalyzerGeneration = -1;
    std::optional<HighLevelAnalyzer> mAnalyzer;
    // An exception out of building or running the current instance: the
    // instance counts as failed (ModuleLoadError when it could not be built,
    // RuntimeError otherwise). Cleared with the instance.
    std::optional<std::string> mInstanceFailure;
    CallbackProvider<std::function<void()>> mFramesReplacedCallbacks;
    CallbackProvider<std::function<void()>> mAnalysisCompleteCallbacks;
    CallbackProvider<std::function<void(GraphInterval)>> mProcessedIntervalCallbacks;
    CallbackProvider<std::function<void(std::string)>> mAnalysisFailedCallbacks;
    bool mFramesReplacedPending = false;
    bool mAnalysisCompletePending = false;
    std::optional<std::string> mAnalysisFailedPending;  // the error text
    std::atomic<int64_t> mCompletedGeneration{-1};
    std::optional<HlaSettingValues> mSettings;
    std::string mNamedPipeIdentifier;
    std::unique_ptr<HlaTerminalPipe> mNamedPipe;  // null when it could not be created
    std::shared_ptr<HlaNodeApi> mApi;
};

// The terminal pipe name of a new node: "VarnelHla-" and 1 to 5 digits from a
// per-process generator, drawn again while a live node of this process holds
// it. ReleaseHlaPipeIdentifier frees it.
[[nodiscard]] std::string DrawHlaPipeIdentifier();
void ReleaseHlaPipeIdentifier(const std::string& identifier);

} // namespace Varnel::Graph
