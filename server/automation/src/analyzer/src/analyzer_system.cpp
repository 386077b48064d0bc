/*
 * Runs one session's analyzers as nodes of a private graph that is created with the first build
 * and replaced after the capture changes. The operations that need current data take the operation
 * lock, retire outdated runtimes and then send requests to the node; results come back through
 * three callbacks that publish frames or mark the runtime completed or failed. Configurations
 * outlive runtimes, which is how WaitForAnalyzer can rebuild them on a new capture. A runtime must
 * be stopped before its node or its frames are removed, because stopping silences the callbacks
 * and wakes the waiters.
 */
#include "automation_analyzer/analyzer_system.h"

#include "automation_analyzer/analyzer_settings.h"

#include "frame_db/analyzer_api.h"
#include "graph/graph.h"
#include "graph_messages/analyzer_node_state.h"
#include "graph_messages/legacy_analyzer_actions.h"
#include "graph_messages/node_actions.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <utility>

namespace Varnel::Automation {
namespace {

namespace LA = Graph::LegacyAnalyzer;
namespace Actions = Graph::LegacyAnalyzerActions;

constexpr const char* kAnalyzerNodeType = "Varnel::Graph::AnalyzerNode";
constexpr auto kExportPollInterval = std::chrono::milliseconds(20);

AddAnalyzerError Failure(std::string message)
{
    return AddAnalyzerError{AddAnalyzerError::kAnalyzerFailed, std::move(message)};
}

// Now plus `limitMs`, saturating instead of overflowing; now for a limit <= 0.
std::chrono::steady_clock::time_point DeadlineAfter(int64_t limitMs)
{
    const auto now = std::chrono::steady_clock::now();
    if (limitMs <= 0) {
        return now;
    }
    // The time left on the clock, in whole milliseconds. Comparing against it avoids the overflow
    // that adding a limit near INT64_MAX would cause; such a limit gives time_point::max().
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    if (std::chrono::milliseconds(limitMs) >= room) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + std::chrono::milliseconds(limitMs);
}

} // namespace

// Shared between mRuntimes and the threads working with it, so a waiter can keep using a runtime
// that has left the map. The callbacks hold it weakly. Once stopped, it is not activated again; a
// rebuild makes a new one.
struct AnalyzerSystem::Runtime {
    // Guards every member below; waiters for the analyzer's end sleep on mEnded.
    std::mutex mMutex;
    std::condition_variable mEnded;
    AnalyzerDescription mDescription;
    // Zero until AddNode has returned; the cleanup paths take zero as no node to remove.
    uint64_t mNodeId = 0;
    std::shared_ptr<Graph::AnalyzerApi> mApi;
    // Declared after mApi: destroyed first, so the callbacks go before the Api.
    std::vector<Graph::RegistrationHandle> mRegistrations;
    // False once stopped; callbacks arriving later do nothing.
    bool mActive = true;
};

// Owns the private graph: built and started on construction, stopped and
// destroyed on destruction. Nobody follows its state updates, so it has no
// state callback (and no poll thread).
class AnalyzerSystem::GraphHolder {
public:
    explicit GraphHolder(DependencyInjector injector)
        : mGraph(std::move(injector), nullptr)
    {
        mGraph.Start();
    }

    ~GraphHolder()
    {
        try {
            mGraph.Stop();
        } catch (const std::exception& error) {
            VARNEL_LOG_ERROR(Loggers::analyzer, "Stopping an analyzer graph failed: {}", error.what());
        }
    }

    GraphHolder(const GraphHolder&) = delete;
    GraphHolder& operator=(const GraphHolder&) = delete;

    Graph::Graph& Get() { return mGraph; }

private:
    Graph::Graph mGraph;
};

namespace {

// Null when the node's state is of another type, so callers test the result before they look at
// mCurrentAnalyzer.
std::shared_ptr<const Graph::AnalyzerNodeState> GetAnalyzerNodeState(Graph::Graph& graph, uint64_t nodeId)
{
    return std::dynamic_pointer_cast<const Graph::AnalyzerNodeState>(graph.GetNodeState(nodeId).state);
}

} // namespace

AnalyzerSystem::AnalyzerSystem(DependencyInjector injector, std::vector<std::filesystem::path> analyzerPaths,
                               std::shared_ptr<AnalyzerIdAllocator> ids)
    : mInjector(std::move(injector))
    , mAnalyzerPaths(std::move(analyzerPaths))
    , mIdAllocator(std::move(ids))
{
    auto provider = mInjector.Get<Graph::TaskExecutorProvider>();
    mTeardownExecutor = provider->GetMemoryDeleterExecutor();
}

// No operation may still be running, as for any object being destroyed, so mGraphHolder is touched
// without the operation lock. Stopping the runtimes first keeps callbacks from publishing while
// the graph shuts down.
AnalyzerSystem::~AnalyzerSystem()
{
    for (const RuntimePtr& runtime : TakeRuntimes()) {
        StopRuntime(runtime);
    }
    mGraphHolder.reset();
}

// Takes just the state lock, so it does not wait for an operation in progress. Old runtimes keep
// publishing into their own capture until an operation retires them.
void AnalyzerSystem::PointAtCapture(std::shared_ptr<DataCollectionManager> dataCollections,
                                    std::vector<DataId> channelDataIds, bool resolveChannelIndexes)
{
    std::lock_guard state(mStateMutex);
    mDataCollections = std::move(dataCollections);
    mChannelDataIds = std::move(channelDataIds);
    mResolveChannelIndexes = resolveChannelIndexes;
    // Counts calls, not differences: pointing at the same data again also makes the next check
    // retire everything.
    ++mCaptureGeneration;
}

Result<AnalyzerId, AddAnalyzerError> AnalyzerSystem::AddAnalyzer(std::string type, std::string name)
{
    AnalyzerConfiguration configuration;
    configuration.mType = std::move(type);
    configuration.mName = std::move(name);
    return AddAnalyzer(std::move(configuration));
}

Result<AnalyzerId, AddAnalyzerError> AnalyzerSystem::AddAnalyzer(AnalyzerConfiguration configuration)
{
    std::lock_guard operation(mOperationMutex);
    {
        // The operation lock held above keeps the count from growing between this check and the
        // insertion at the end, although the state lock is released in between.
        std::lock_guard state(mStateMutex);
        if (mConfigurations.size() >= kMaxCaptureAnalyzers) {
            return AddAnalyzerError{
                AddAnalyzerError::kTooManyAnalyzers,
                fmt::format("A capture holds at most {} analyzers; remove one before adding another.",
                            kMaxCaptureAnalyzers)};
        }
    }
    // Has to precede the build, or the new node would join the graph of the previous capture.
    RetireIfCaptureChanged();
    const AnalyzerId id = mIdAllocator->Allocate();
    auto built = BuildAnalyzer(id, configuration);
    if (!built.HasValue()) {
        return built.Error();
    }
    // The configuration is recorded only after a successful build, so WaitForAnalyzer does not
    // retry an analyzer whose id the caller never received.
    std::lock_guard state(mStateMutex);
    mConfigurations.insert_or_assign(id, std::move(configuration));
    return id;
}

// Needs a built analyzer. After a capture change the retirement empties mRuntimes, and a
// configured id is reported as unknown here until WaitForAnalyzer has rebuilt it.
Result<void, AddAnalyzerError> AnalyzerSystem::ApplyAnalyzerSettings(AnalyzerId id, AnalyzerSettingsMap settings)
{
    std::lock_guard operation(mOperationMutex);
    RetireIfCaptureChanged();
    const RuntimePtr runtime = FindRuntime(id);
    if (!runtime) {
        return Failure(fmt::format("Unknown analyzer id {}.", id));
    }
    auto configured = ConfigureAnalyzer(runtime, settings);
    if (!configured.HasValue()) {
        return configured;
    }
    std::lock_guard state(mStateMutex);
    const auto entry = mConfigurations.find(id);
    if (entry != mConfigurations.end()) {
        // Kept for the rebuild on a later capture; after a failed attempt the earlier settings
        // remain.
        entry->second.mSettings = std::move(settings);
    }
    return {};
}

// Creates the node, selects the plugin, hooks up the callbacks and, if there are settings, starts
// the analysis. Storing the configuration is left to the caller. A failure after the node exists
// tries to remove the node and leaves no entry in mRuntimes, so the same id can be built again.
Result<void, AddAnalyzerError> AnalyzerSystem::BuildAnalyzer(AnalyzerId id, const AnalyzerConfiguration& configuration)
{
    std::shared_ptr<DataCollectionManager> dataCollections;
    {
        std::lock_guard state(mStateMutex);
        // One copy serves the graph and the frames callback, so a PointAtCapture in the middle of
        // the build cannot split them between two captures.
        dataCollections = mDataCollections;
    }
    if (!dataCollections) {
        return Failure("The session has no data collections.");
    }
    if (!mGraphHolder) {
        DependencyInjector injector = mInjector.Clone();
        injector.Add(dataCollections);
        injector.Add(Graph::MakeKernelFactory());
        mGraphHolder = std::make_unique<GraphHolder>(std::move(injector));
    }
    Graph::Graph& graph = mGraphHolder->Get();

    auto runtime = std::make_shared<Runtime>();
    runtime->mDescription.mId = id;
    runtime->mDescription.mTypeName = configuration.mType;
    runtime->mDescription.mLabel = configuration.mName;
    runtime->mDescription.mCollectionName = AnalyzerNodeName(id);

    try {
        runtime->mNodeId = graph.AddNode(configuration.mName, kAnalyzerNodeType);
        graph.SendRequestSync(runtime->mNodeId, Graph::NodeActions::StartExecution());

        auto load = std::make_unique<Actions::LoadAnalyzers>();
        load->mPaths = mAnalyzerPaths;
        const auto loaded = std::dynamic_pointer_cast<const Actions::LoadAnalyzersResult>(
            graph.SendRequestAsync(runtime->mNodeId, std::move(load)).get());
        if (!loaded) {
            throw std::runtime_error("The analyzer node did not list its analyzers.");
        }
        const auto& plugins = loaded->mAnalyzerPlugins;
        const auto match = std::find_if(plugins.begin(), plugins.end(), [&](const LA::AnalyzerPlugin& plugin) {
            return plugin.mName == configuration.mType;
        });
        if (match == plugins.end()) {
            std::vector<std::string> names;
            for (const LA::AnalyzerPlugin& plugin : plugins) {
                names.push_back(plugin.mName);
            }
            std::sort(names.begin(), names.end());
            // This path returns without passing the catch block and so drops the node itself. The
            // runtime is not in mRuntimes yet, hence no EraseRuntime.
            DropRuntime(runtime);
            return AddAnalyzerError{AddAnalyzerError::kUnknownAnalyzer,
                                    fmt::format("There is no analyzer called \"{}\". Available analyzers: {}",
                                                Utilities::EchoedText(configuration.mType), fmt::join(names, ", "))};
        }

        Actions::SelectAnalyzer select;
        select.mAnalyzerPlugin = *match;
        select.mAnalyzerId = std::to_string(id);
        graph.SendRequestSync(runtime->mNodeId, select);

        const auto nodeState = GetAnalyzerNodeState(graph, runtime->mNodeId);
        if (!nodeState || !nodeState->mCurrentAnalyzer) {
            throw std::runtime_error(fmt::format("The analyzer \"{}\" could not be created.",
                                                 Utilities::EchoedText(configuration.mType)));
        }

        auto api = graph.GetApi<Graph::AnalyzerApi>(runtime->mNodeId);
        // Weak, because the runtime holds the Api and the registrations of the callbacks: strong
        // references from the callbacks back to either could keep all of them alive.
        std::weak_ptr<Runtime> weakRuntime = runtime;
        std::weak_ptr<Graph::AnalyzerApi> weakApi = api;
        // Publishes the latest frames under the analyzer's collection name. The activity check and
        // Set_Analyzer share one hold of the runtime's mutex, so once StopRuntime has cleared
        // mActive nothing more is published. `dataCollections` is the build's copy, so frames of
        // an old run cannot reach a newer capture.
        auto framesChanged = [weakRuntime, weakApi, dataCollections]() {
            const auto source = weakApi.lock();
            if (!source) {
                return;
            }
            Graph::FramesV2Snapshot frames = source->GetFramesV2Snapshot();
            if (!frames.mFrames) {
                return;
            }
            const auto owner = weakRuntime.lock();
            if (!owner) {
                return;
            }
            std::lock_guard lock(owner->mMutex);
            if (owner->mActive) {
                dataCollections->Set_Analyzer(owner->mDescription.mCollectionName,
                                              static_cast<uint64_t>(frames.mGeneration), std::move(frames.mFrames));
            }
        };
        auto completed = [weakRuntime]() {
            const auto owner = weakRuntime.lock();
            if (!owner) {
                return;
            }
            {
                std::lock_guard lock(owner->mMutex);
                if (!owner->mActive) {
                    return;
                }
                owner->mDescription.mRunState = AnalyzerDescription::kCompleted;
            }
            owner->mEnded.notify_all();
        };
        auto failed = [weakRuntime](std::string reason) {
            const auto owner = weakRuntime.lock();
            if (!owner) {
                return;
            }
            {
                std::lock_guard lock(owner->mMutex);
                if (!owner->mActive) {
                    return;
                }
                owner->mDescription.mRunState = AnalyzerDescription::kFailed;
                owner->mDescription.mError = std::move(reason);
            }
            owner->mEnded.notify_all();
        };
        runtime->mApi = api;
        // Registered before any analysis is started, or a short run could end unseen and leave
        // WaitForAnalyzer waiting.
        runtime->mRegistrations.push_back(api->RegisterResultsChangedCallback(std::move(framesChanged)));
        runtime->mRegistrations.push_back(api->RegisterFramesV2CompleteCallback(std::move(completed)));
        runtime->mRegistrations.push_back(api->RegisterAnalysisFailedCallback(std::move(failed)));

        {
            std::lock_guard state(mStateMutex);
            mRuntimes.emplace(id, runtime);
        }
        // An empty map still counts as settings: validation fills in the fallbacks and the
        // analysis starts. Without a map it does not.
        if (configuration.mSettings) {
            auto configured = ConfigureAnalyzer(runtime, *configuration.mSettings);
            if (!configured.HasValue()) {
                DropRuntime(runtime);
                EraseRuntime(id);
                return configured;
            }
        }
        return {};
    } catch (const std::exception& error) {
        // Stopping and erasing work at any stage of the build: an unset Api, an empty registration
        // list and an absent map entry are all accepted. A failing RemoveNode is just logged, so
        // the caller gets the error that started the cleanup.
        StopRuntime(runtime);
        if (runtime->mNodeId != 0) {
            try {
                graph.RemoveNode(runtime->mNodeId);
            } catch (const std::exception& removal) {
                VARNEL_LOG_WARN(Loggers::analyzer, "Removing the node of analyzer {} failed: {}", id, removal.what());
            }
        }
        EraseRuntime(id);
        return Failure(error.what());
    }
}

// Validates against what the node offers now, replaces the settings and starts a new run. Requires
// the operation lock and an existing graph, which a runtime found under that lock implies. A
// failure leaves the runtime in place; BuildAnalyzer then drops it, ApplyAnalyzerSettings keeps
// it.
Result<void, AddAnalyzerError> AnalyzerSystem::ConfigureAnalyzer(const RuntimePtr& runtime,
                                                                 const AnalyzerSettingsMap& settings)
{
    std::shared_ptr<DataCollectionManager> dataCollections;
    {
        std::lock_guard state(mStateMutex);
        dataCollections = mDataCollections;
    }
    if (!dataCollections) {
        return Failure("The capture has no data to analyze.");
    }
    try {
        Graph::Graph& graph = mGraphHolder->Get();
        const auto before = GetAnalyzerNodeState(graph, runtime->mNodeId);
        if (!before || !before->mCurrentAnalyzer) {
            throw std::runtime_error("The analyzer disappeared before it could be configured.");
        }
        // The lookup takes the state lock, so that lock must not be held during validation: the
        // mutex is not recursive.
        auto validated = ValidateAnalyzerSettings(before->mCurrentAnalyzer->mSettings, settings, dataCollections,
                                                  [this](int64_t index) { return ChannelDataIdForIndex(index); });
        if (!validated.HasValue()) {
            return validated.Error();
        }
        // The node takes new settings only while no run exists; stopping
        // also delivers the old run's end report before the new run starts.
        graph.SendRequestSync(runtime->mNodeId, Actions::StopAnalysis());
        graph.SendRequestSync(runtime->mNodeId, validated.Value());

        const auto after = GetAnalyzerNodeState(graph, runtime->mNodeId);
        if (!after || !after->mCurrentAnalyzer) {
            throw std::runtime_error("The analyzer disappeared while being configured.");
        }
        const LA::Analyzer& analyzer = *after->mCurrentAnalyzer;
        if (analyzer.mSettings.mSettingsChangeFailedString) {
            return AddAnalyzerError{AddAnalyzerError::kInvalidSetting, *analyzer.mSettings.mSettingsChangeFailedString};
        }
        if (!std::holds_alternative<LA::Analyzer::AnalyzerReady>(analyzer.mState)) {
            throw std::runtime_error("The analyzer is not ready after being configured.");
        }
        {
            // Reset after the old run's end and before the new start. Any later, a short run might
            // complete first and have its kCompleted overwritten, and a wait without a limit would
            // not end.
            std::lock_guard lock(runtime->mMutex);
            runtime->mDescription.mRunState = AnalyzerDescription::kNotCompleted;
            runtime->mDescription.mError.reset();
        }
        Actions::StartAnalysis start;
        start.mPublishFramesV2 = true;
        graph.SendRequestSync(runtime->mNodeId, start);
        return {};
    } catch (const std::exception& error) {
        return Failure(error.what());
    }
}

// Works in two phases: missing runtimes are built under the operation lock, then the waiting is
// done without it, so an analyzer can be removed or reconfigured meanwhile. The configurations are
// copied once; analyzers added later are not waited for.
Result<void, AddAnalyzerError> AnalyzerSystem::WaitForAnalyzer(std::optional<int64_t> timeLimitMs)
{
    std::vector<std::pair<AnalyzerId, AnalyzerConfiguration>> configured;
    {
        std::lock_guard operation(mOperationMutex);
        RetireIfCaptureChanged();
        {
            std::lock_guard state(mStateMutex);
            configured.assign(mConfigurations.begin(), mConfigurations.end());
        }
        for (const auto& [id, configuration] : configured) {
            if (FindRuntime(id)) {
                continue;
            }
            auto built = BuildAnalyzer(id, configuration);
            if (!built.HasValue()) {
                return built;
            }
        }
    }

    for (const auto& [id, configuration] : configured) {
        const RuntimePtr runtime = FindRuntime(id);
        if (!runtime) {
            continue;
        }
        std::unique_lock lock(runtime->mMutex);
        // Also true for a stopped runtime, whose callbacks no longer change the state and which
        // could otherwise hold the waiter forever.
        auto ended = [&] {
            return runtime->mDescription.mRunState != AnalyzerDescription::kNotCompleted || !runtime->mActive;
        };
        // The deadline is computed when an analyzer's turn comes: a limit of 1000 and three
        // analyzers can add up to about 3000 ms. A zero or negative limit just checks the state.
        if (timeLimitMs) {
            runtime->mEnded.wait_until(lock, DeadlineAfter(*timeLimitMs), ended);
        } else {
            runtime->mEnded.wait(lock, ended);
        }
        // Copied so the mutex can be released before IsConfigured takes the state lock.
        const int32_t runState = runtime->mDescription.mRunState;
        const bool active = runtime->mActive;
        const std::optional<std::string> error = runtime->mDescription.mError;
        lock.unlock();

        // Tested before the activity flag, so a run that completed and was then stopped still
        // counts as completed.
        if (runState == AnalyzerDescription::kCompleted) {
            continue;
        }
        if (runState == AnalyzerDescription::kFailed) {
            return Failure(error.value_or("The analyzer failed."));
        }
        if (!active) {
            if (!IsConfigured(id)) {
                continue;  // removed while we waited
            }
            return Failure("The analyzer failed.");
        }
        return Failure(
            fmt::format("Timed out waiting for analyzer \"{}\".", Utilities::EchoedText(configuration.mName)));
    }
    return {};
}

// Starts the export under the operation lock, then polls the node's state, taking the lock anew
// for each look so other operations can run in between. The loop ends when the node reports the
// file ready or an error, or when the runtime is gone.
Result<void, AddAnalyzerError> AnalyzerSystem::ExportAnalyzer(AnalyzerId id, const std::filesystem::path& filePath,
                                                              int32_t displayRadix, Graph::GraphTime triggerTime)
{
    {
        std::lock_guard operation(mOperationMutex);
        RetireIfCaptureChanged();
        const RuntimePtr runtime = FindRuntime(id);
        if (!runtime || !mGraphHolder) {
            return AddAnalyzerError{AddAnalyzerError::kUnknownAnalyzer, fmt::format("Unknown analyzer id {}.", id)};
        }
        Actions::StartExport request;
        request.mFilePath = filePath;
        // So 2 is passed on as 2, while -1, 3 and 9 become Ascii.
        request.mDisplayRadix = displayRadix >= 0 && displayRadix <= 2 ? static_cast<DisplayRadix>(displayRadix)
                                                                       : DisplayRadix::Ascii;
        request.mExportIndex = 0;
        request.mTriggerTime = triggerTime;
        try {
            mGraphHolder->Get().SendRequestSync(runtime->mNodeId, request);
        } catch (const std::exception& error) {
            return Failure(error.what());
        }
    }
    while (true) {
        bool finished = false;
        std::optional<std::string> failed;
        {
            std::lock_guard operation(mOperationMutex);
            // Looked up again in each round, since another operation may have removed or retired
            // it during the sleep. A new capture alone does not end the export, as this loop does
            // not check the generation.
            const RuntimePtr runtime = FindRuntime(id);
            if (!runtime || !mGraphHolder) {
                return Failure("The analyzer went away while it was exporting.");
            }
            const auto nodeState = GetAnalyzerNodeState(mGraphHolder->Get(), runtime->mNodeId);
            if (nodeState && nodeState->mCurrentAnalyzer) {
                if (const auto* ready = std::get_if<LA::Analyzer::AnalyzerReady>(&nodeState->mCurrentAnalyzer->mState)) {
                    finished = ready->mExportState == LA::ExportState::ExportReady;
                    failed = ready->mExportErrorMessage;
                }
            }
        }
        // Tested before `finished`, so an error message wins over a ready state.
        if (failed) {
            return AddAnalyzerError{AddAnalyzerError::kExportFailed, std::move(*failed)};
        }
        if (finished) {
            return {};
        }
        std::this_thread::sleep_for(kExportPollInterval);
    }
}

// Builds nothing: after a capture change WaitForAnalyzer must have rebuilt the runtimes, or a
// configured analyzer makes this fail. One analyzer that cannot be read fails the whole call, so a
// partial list is not returned.
Result<std::vector<PersistedAnalyzer>, AddAnalyzerError> AnalyzerSystem::PersistAnalyzers()
{
    std::lock_guard operation(mOperationMutex);
    RetireIfCaptureChanged();
    std::vector<std::pair<AnalyzerId, AnalyzerConfiguration>> configured;
    {
        std::lock_guard state(mStateMutex);
        configured.assign(mConfigurations.begin(), mConfigurations.end());
    }
    std::vector<PersistedAnalyzer> persisted;
    for (const auto& [id, configuration] : configured) {
        const RuntimePtr runtime = FindRuntime(id);
        if (!runtime || !mGraphHolder) {
            return Failure(fmt::format("Analyzer {} could not be prepared for saving.", id));
        }
        std::shared_ptr<const Graph::AnalyzerNodeState> nodeState;
        try {
            nodeState = GetAnalyzerNodeState(mGraphHolder->Get(), runtime->mNodeId);
        } catch (const std::out_of_range&) {
            nodeState.reset();
        }
        if (!nodeState || !nodeState->mCurrentAnalyzer) {
            return Failure(fmt::format("Analyzer {} disappeared while saving.", id));
        }
        PersistedAnalyzer record;
        // The AnalyzerId, not the graph's own node id in runtime->mNodeId.
        record.mNodeId = id;
        record.mConfiguration = configuration;
        for (const LA::Setting& descriptor : nodeState->mCurrentAnalyzer->mSettings.mSettings) {
            record.mSettings.push_back(PersistSetting(descriptor, configuration.mSettings));
        }
        record.mColor = configuration.mColor;
        record.mDisplayRadix = configuration.mDisplayRadix;
        record.mShowInDataTable = configuration.mShowInDataTable;
        record.mStreamToTerminal = configuration.mStreamToTerminal;
        persisted.push_back(std::move(record));
    }
    return persisted;
}

bool AnalyzerSystem::RemoveAnalyzer(AnalyzerId id)
{
    std::lock_guard operation(mOperationMutex);
    RuntimePtr runtime;
    std::shared_ptr<DataCollectionManager> dataCollections;
    {
        std::lock_guard state(mStateMutex);
        // Erased before the runtime is stopped: a waiter woken by the stop asks IsConfigured and
        // skips the analyzer only if the entry is already gone.
        const bool configured = mConfigurations.erase(id) > 0;
        const auto entry = mRuntimes.find(id);
        if (entry != mRuntimes.end()) {
            runtime = std::move(entry->second);
            mRuntimes.erase(entry);
        }
        dataCollections = mDataCollections;
        if (!configured && !runtime) {
            return false;
        }
    }
    if (runtime) {
        // Stopped first: a frames callback still running could otherwise
        // publish the frames again after they were taken away.
        DropRuntime(runtime);
        if (dataCollections) {
            dataCollections->Remove_Analyzer(runtime->mDescription.mCollectionName);
        }
    }
    return true;
}

std::optional<AnalyzerDescription> AnalyzerSystem::DescribeAnalyzer(AnalyzerId id) const
{
    const RuntimePtr runtime = FindRuntime(id);
    if (!runtime) {
        return std::nullopt;
    }
    std::lock_guard lock(runtime->mMutex);
    return runtime->mDescription;
}

std::vector<AnalyzerDescription> AnalyzerSystem::DescribeAnalyzers() const
{
    // The pointers are gathered first so the state lock is not held along with a runtime's mutex.
    // An analyzer removed in between is still described, with its last state.
    std::vector<RuntimePtr> runtimes;
    {
        std::lock_guard state(mStateMutex);
        for (const auto& [id, runtime] : mRuntimes) {
            runtimes.push_back(runtime);
        }
    }
    std::vector<AnalyzerDescription> descriptions;
    for (const RuntimePtr& runtime : runtimes) {
        std::lock_guard lock(runtime->mMutex);
        descriptions.push_back(runtime->mDescription);
    }
    return descriptions;
}

// With 8 channels, 0 to 7 resolve and -1 and 8 give nothing. With index resolution off nothing
// resolves, and ValidateAnalyzerSettings then refuses channel settings given as an index.
std::optional<DataId> AnalyzerSystem::ChannelDataIdForIndex(int64_t index) const
{
    std::lock_guard state(mStateMutex);
    if (!mResolveChannelIndexes || index < 0 || static_cast<uint64_t>(index) >= mChannelDataIds.size()) {
        return std::nullopt;
    }
    return mChannelDataIds[static_cast<size_t>(index)];
}

// Id 7 gives "analyzer-7", the key under which frames are published and removed.
DataId AnalyzerSystem::AnalyzerNodeName(AnalyzerId id)
{
    return DataId("analyzer-" + std::to_string(id));
}

std::shared_ptr<DataCollectionManager> AnalyzerSystem::GetDataCollections() const
{
    std::lock_guard state(mStateMutex);
    return mDataCollections;
}

std::vector<DataId> AnalyzerSystem::GetChannelDataIds() const
{
    std::lock_guard state(mStateMutex);
    return mChannelDataIds;
}

bool AnalyzerSystem::ResolvesChannelIndexes() const
{
    std::lock_guard state(mStateMutex);
    return mResolveChannelIndexes;
}

uint64_t AnalyzerSystem::GetCaptureGeneration() const
{
    std::lock_guard state(mStateMutex);
    return mCaptureGeneration;
}

// Compares the capture's generation with the one the graph was made for. With 2 against 1 it
// retires and stores 2; if PointAtCapture raises the count to 3 meanwhile, the stored 2 makes the
// next check retire again, so no change is lost.
void AnalyzerSystem::RetireIfCaptureChanged()
{
    uint64_t generation = 0;
    {
        std::lock_guard state(mStateMutex);
        generation = mCaptureGeneration;
    }
    if (generation == mGraphGeneration) {
        return;
    }
    RetireAsync(std::move(mGraphHolder), TakeRuntimes());
    mGraphGeneration = generation;
}

// Stops the runtimes on the calling thread, so no old callback publishes after this returns, and
// leaves the destruction of the graph to the executor.
void AnalyzerSystem::RetireAsync(std::unique_ptr<GraphHolder> holder, std::vector<RuntimePtr> runtimes)
{
    for (const RuntimePtr& runtime : runtimes) {
        StopRuntime(runtime);
    }
    if (!holder) {
        return;
    }
    std::shared_ptr<GraphHolder> shared(std::move(holder));
    mTeardownExecutor->RunAsync(
        [shared = std::move(shared), runtimes = std::move(runtimes)]() mutable {
            // Runtimes go before the graph their nodes lived in.
            runtimes.clear();
            shared.reset();
        },
        "AnalyzerTeardown", 0);
}

// Stops first, then removes the node; taking the runtime out of mRuntimes is left to the caller. A
// failed removal is logged, not reported.
void AnalyzerSystem::DropRuntime(const RuntimePtr& runtime)
{
    StopRuntime(runtime);
    if (mGraphHolder && runtime->mNodeId != 0) {
        try {
            mGraphHolder->Get().RemoveNode(runtime->mNodeId);
        } catch (const std::exception& error) {
            VARNEL_LOG_WARN(Loggers::analyzer, "Removing analyzer node {} failed: {}", runtime->mNodeId, error.what());
        }
    }
}

void AnalyzerSystem::EraseRuntime(AnalyzerId id)
{
    std::lock_guard state(mStateMutex);
    mRuntimes.erase(id);
}

// Null for an unknown id. The returned pointer keeps the runtime alive after the lock is released,
// but it may be stopped by then.
AnalyzerSystem::RuntimePtr AnalyzerSystem::FindRuntime(AnalyzerId id) const
{
    std::lock_guard state(mStateMutex);
    const auto entry = mRuntimes.find(id);
    return entry == mRuntimes.end() ? nullptr : entry->second;
}

std::vector<AnalyzerSystem::RuntimePtr> AnalyzerSystem::TakeRuntimes()
{
    std::lock_guard state(mStateMutex);
    std::vector<RuntimePtr> runtimes;
    for (auto& [id, runtime] : mRuntimes) {
        runtimes.push_back(std::move(runtime));
    }
    mRuntimes.clear();
    return runtimes;
}

bool AnalyzerSystem::IsConfigured(AnalyzerId id) const
{
    std::lock_guard state(mStateMutex);
    return mConfigurations.count(id) > 0;
}

// May be called repeatedly; a second call finds nothing left to release. Handles and Api are moved
// out under the mutex and destroyed after it: the callbacks need that mutex, so a release that
// waited for a running callback would deadlock while holding it.
void AnalyzerSystem::StopRuntime(const RuntimePtr& runtime)
{
    std::vector<Graph::RegistrationHandle> registrations;
    std::shared_ptr<Graph::AnalyzerApi> api;
    {
        std::lock_guard lock(runtime->mMutex);
        runtime->mActive = false;
        registrations = std::move(runtime->mRegistrations);
        runtime->mRegistrations.clear();
        api = std::move(runtime->mApi);
    }
    runtime->mEnded.notify_all();
    // The callbacks go before the Api they were registered with, as in the member order of
    // Runtime.
    registrations.clear();
    api.reset();
}

} // namespace Varnel::Automation
