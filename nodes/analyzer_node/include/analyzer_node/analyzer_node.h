#pragma once

// The graph node that hosts one protocol analyzer from a plug-in library:
// LoadAnalyzers loads the plug-ins of the analyzer path, SelectAnalyzer
// creates an instance of one and publishes its settings, SetAnalyzerSettings
// applies new values and follows the digital collections of its channels.
// Every request and GetState run on the node's mailbox; the published state
// changes only there.
//
// Threads: an analysis run has a worker thread of its own, on which the
// plug-in's blocking analysis loop runs; its streams (database, FrameV2,
// terminal) are tasks of the stream pool that every node of the process
// shares (stream_passes.h) and hold no thread between passes.
//
// Lifetime of plug-in code: a selected analyzer shares ownership of the
// library that made it, so a later LoadAnalyzers never unloads code an
// instance still needs; the instance is destroyed through that library's
// DestroyAnalyzer before the library can go.

#include "analyzer_library/analyzer.h"

#include "frame_db/analyzer_api.h"
#include "frame_db/frame_db_api.h"
#include "graph_data/callback_provider.h"
#include "graph_messages/analyzer_node_state.h"
#include "graph_messages/legacy_analyzer_actions.h"
#include "graph_messages/node_actions.h"
#include "kernel/convenience_kernel.h"
#include "task_executor/task_handle.h"
#include "varnel_base/dynamic_library.h"
#include "varnel_base/ids.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Varnel {
class DataCollectionManager;
class NamedPipe;
namespace Tasks {
class TaskExecutor;
} // namespace Tasks
} // namespace Varnel

namespace Varnel::Graph {

enum class StreamStep;
class AnalyzerRenderRequestData;
class DigitalChannelData;
class DigitalDataCollection2;

class AnalyzerNode : public ConvenienceKernel, public DeviceCollection::Callbacks {
public:
    using GetAnalyzerNameFunction = const char* (*)();
    using CreateAnalyzerFunction = ::Analyzer* (*)();
    using DestroyAnalyzerFunction = void (*)(::Analyzer*);

    // One loaded plug-in library with its three exports. Movable.
    struct LoadedPlugin {
        // Throws VarnelException "Unable to load library: <path>",
        // std::runtime_error "Loaded library does not have required functions"
        // or "Loaded library did not return a valid analyzer name"; the
        // library is unloaded then.
        explicit LoadedPlugin(const std::filesystem::path& path);

        std::shared_ptr<DynamicLibrary> mLibrary;
        std::string mName;
        GetAnalyzerNameFunction mGetName = nullptr;
        CreateAnalyzerFunction mCreate = nullptr;
        DestroyAnalyzerFunction mDestroy = nullptr;
    };

    struct PluginScanResult {
        std::vector<LoadedPlugin> mPlugins;
        std::vector<LegacyAnalyzer::AnalyzerPlugin> mNames;
        std::vector<LegacyAnalyzer::FailedAnalyzerPlugin> mFailures;
    };

    static TypeId TypeName();
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    // Scans files and directories (one level deep) for plug-ins; see the
    // failure texts in the source. Throws std::filesystem::filesystem_error
    // when the status of a named path cannot be read for another reason than
    // its absence.
    [[nodiscard]] static PluginScanResult LoadAnalyzersFrom(const std::vector<std::filesystem::path>& paths);

    AnalyzerNode();
    ~AnalyzerNode() override;

    // Throws VarnelException "Unable to obtain desired interface" when the
    // injector has no DataCollectionManager.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    std::shared_ptr<const ConvertableObject> GetState() override;

    // The number of callbacks held on the collection of `dataId` (four per
    // channel mapped to it). Read it on the mailbox or between requests.
    [[nodiscard]] std::size_t CollectionCallbackCount(const std::string& dataId) const;

    // DeviceCollection::Callbacks, called on the analysis thread.
    void ResultsChanged(AnalyzerResults* results) override;
    void ReportProgress(uint64_t sample) override;

private:
    class NodeApi;
    friend class NodeApi;

    struct SelectedAnalyzer {
        LegacyAnalyzer::Analyzer mDescription;
        std::shared_ptr<DynamicLibrary> mLibrary;  // keeps mDestroy's code mapped
        DestroyAnalyzerFunction mDestroy = nullptr;
        ::Analyzer* mInstance = nullptr;
    };

    void HandleStopExecution(const NodeActions::StopExecution& request);
    void HandleSetDiscardData(const StoreActions::SetDiscardData& request);
    std::shared_ptr<const LegacyAnalyzerActions::LoadAnalyzersResult> HandleLoadAnalyzers(
        const LegacyAnalyzerActions::LoadAnalyzers& request);
    void HandleSelectAnalyzer(const LegacyAnalyzerActions::SelectAnalyzer& request);
    void HandleOpenDatabase(const LegacyAnalyzerActions::OpenDatabase& request);
    void HandleSetAnalyzerSettings(const LegacyAnalyzerActions::SetAnalyzerSettings& request);
    void HandleStartAnalysis(const LegacyAnalyzerActions::StartAnalysis& request);
    void HandleStopAnalysis(const LegacyAnalyzerActions::StopAnalysis& request);
    void HandleStartExport(const LegacyAnalyzerActions::StartExport& request);
    void HandleStopExport(const LegacyAnalyzerActions::StopExport& request);
    // Answers on the "results" pipe whose index is the request's input pipe
    // index (node_render_requests.cpp).
    void HandleRenderRequest(const std::string& port, uint64_t pipeIndex,
                             std::shared_ptr<const AnalyzerRenderRequestData> request);

    // Analyzer export (analyzer_export.cpp). StartExport and CancelExport run
    // on the mailbox. IsExportRunning: from StartExport until the export
    // thread has let go of the results (the thread may still wait to be
    // joined).
    // Refusals change nothing and throw: std::runtime_error "can't start
    // analyzer export before results are valid. Ignoring.", "can't start
    // analyzer export while an export is in progress. ignoring." or the
    // missing sampling configuration's text; std::invalid_argument "Invalid
    // display radix".
    void StartExport(const LegacyAnalyzerActions::StartExport& request);
    void ExportThread(AnalyzerResults* results, uint64_t exportNumber, std::filesystem::path path, DisplayBase base,
                      uint32_t exportIndex);
    // Asks a running export to end and joins the export thread (running or
    // ended); nothing when there is none.
    void CancelExport();
    [[nodiscard]] bool IsExportRunning() const;
    // The progress callback of export `exportNumber`, on the export thread.
    [[nodiscard]] std::function<void(double)> MakeExportProgressCallback(uint64_t exportNumber);
    // Posts the export fields of the ready analyzer's state to the mailbox;
    // they are dropped there when a later export has started meanwhile.
    void PostExportState(uint64_t exportNumber, LegacyAnalyzer::ExportState state, std::optional<double> progress,
                         std::optional<std::string> error);

    std::optional<LegacyAnalyzer::Analyzer> SelectAnalyzer(const LoadedPlugin& plugin);
    void ReleaseSelectedAnalyzer();
    void ApplySettingsChange(const std::vector<LegacyAnalyzer::SettingValue>& newSettings);
    void WakeAnalysis();
    void ReportMemory(int64_t delta);
    // Posts the channel's marker to the published state.
    void MarkerAddedOnChannel(int32_t channel);

    // The analysis run (analysis_run.cpp). StartAnalysis, StopAnalysis,
    // CancelAnalysis and CheckIfChannelIsBehind's check run on the mailbox;
    // the worker runs the rest.
    // Throws std::runtime_error when a run or export thread exists.
    void RefuseWhileRunning(const std::string& action) const;
    void StartAnalysis(const LegacyAnalyzerActions::StartAnalysis& request);
    void AnalysisWorkerThread(const std::set<int32_t>& channels);
    void CreateChannelData(const std::set<int32_t>& channels);
    [[nodiscard]] std::shared_ptr<DigitalDataCollection2> ChannelCollection(int32_t channel) const;
    bool WaitForSample(int32_t channel, int64_t sample, std::chrono::milliseconds timeout);
    // WaitForSample with the stuck detector.
    void WaitForSampleOrStuck(int32_t channel, int64_t sample, std::chrono::milliseconds timeout);
    void CheckIfChannelIsBehind(int32_t channel);
    void StopAnalysis();
    void CancelAnalysis();
    void ProgressUpdated(bool force, uint64_t sample);
    void CompleteAnalysisRun();
    [[nodiscard]] bool AnalysisComplete() const;
    // The run's one end report: complete or failed, whichever comes first.
    void ReportRunComplete(bool framesV2Streamed, bool databaseStreamed);
    void ReportRunFailed(const std::string& text);
    // Throws std::runtime_error while CreateChannelData has not cached it.
    [[nodiscard]] SamplingConfiguration GetSamplingConfiguration() const;
    [[nodiscard]] GraphTime SampleToGraphTime(int64_t sample) const;

    // The frame streams (frame_stream.cpp): one pass each, on the stream
    // pool; `position` is the stream's next frame index, kept between passes.
    // A pass writes what the collection holds now: while the run goes on, one
    // database batch (V2) or every frame (V1, FrameV2); once the run is
    // complete, everything, and then the stream ends.
    StreamStep StreamDatabase(AnalyzerResults& results, bool useFrameV2, uint64_t& position);
    StreamStep StreamDatabaseV1(AnalyzerResults& results, uint64_t& position);
    StreamStep StreamDatabaseV2(AnalyzerResults& results, uint64_t& position);
    StreamStep StreamFramesV2(AnalyzerResults& results, uint64_t& position);
    // Starts the run's streams on the stream pool; called by the worker.
    void StartStreams(AnalyzerResults* results);
    // Asks each stream of the run for a pass: frames may have been added, or
    // the run ended.
    void WakeStreams();
    // Marks the current database complete when the analysis is.
    void DeclareDatabaseComplete();
    void PostFramesWritten(int64_t framesWritten, bool useFrameV2);
    // REQUIRES: mTabularTextMutex and mResultsInUseMutex held (they keep
    // the results alive and their text producers to this thread). The
    // current results, or null.
    [[nodiscard]] AnalyzerResults* ResultsForText();
    // REQUIRES: mTabularTextMutex held.
    [[nodiscard]] std::string GetFrameTabularText(uint64_t frameIndex, DisplayBase base);

    DependencyInjector mInjector;
    std::vector<LoadedPlugin> mLoadedPlugins;
    std::optional<SelectedAnalyzer> mSelectedAnalyzer;
    std::string mAnalyzerId;
    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
    std::map<int32_t, DataId> mChannelIndexToDataId;
    std::map<std::string, std::shared_ptr<DigitalDataCollection2>> mDigitalCollections;  // by data id
    std::map<std::string, std::vector<RegistrationHandle>> mCollectionRegistrations;    // by data id
    DeviceCollection mDeviceCollection;
    Configuration mMemoryUsageCallback;

    // Held while the results object is used beyond reading the pointer
    // (bubbles and texts of a render, tabular texts): the results' text
    // producers run one at a time, and an announcement that replaces the
    // results waits until their use has ended. Lock order: mTabularTextMutex,
    // then this one, then mResultsMutex; the results' own callback lock is
    // never taken under it.
    std::mutex mResultsInUseMutex;
    // Guards mResults; held only to read or swap the pointer, so
    // GetFramesV2Snapshot never waits for a render.
    std::mutex mResultsMutex;
    AnalyzerResults* mResults = nullptr;
    std::atomic<int64_t> mResultsGeneration{-1};
    std::atomic<int64_t> mCompletedResultsGeneration{-1};
    CallbackProvider<std::function<void()>> mResultsChangedCallbacks;
    CallbackProvider<std::function<void()>> mAnalysisCompleteCallbacks;
    CallbackProvider<std::function<void(GraphInterval)>> mProgressCallbacks;
    CallbackProvider<std::function<void()>> mFramesV2CompleteCallbacks;

    // The waiting point of the analysis worker.
    std::mutex mWakeMutex;
    std::condition_variable mWakeCondition;

    // Guards nothing yet but the database pointer of the current run.
    std::mutex mDatabaseMutex;
    std::shared_ptr<FrameDB::FrameDB> mFrameDB;
    std::atomic<int64_t> mDatabaseGeneration{0};
    std::atomic<int64_t> mCompletedDatabaseGeneration{0};
    CallbackProvider<std::function<void()>> mDatabaseChangedCallbacks;
    CallbackProvider<std::function<void()>> mDatabaseCompleteCallbacks;
    CallbackProvider<std::function<void()>> mFramesWrittenCallbacks;

    // The analysis run. The thread handle changes on the mailbox.
    struct StuckDetector {
        uint64_t mSample = 0;
        int32_t mCount = 0;
    };
    mutable std::mutex mRunDataMutex;  // guards the two below
    // Owned by mDeviceCollection's channel wrappers, which the run clears.
    std::map<uint32_t, DigitalChannelData*> mChannelData;
    std::optional<SamplingConfiguration> mSamplingConfiguration;
    GraphTime mStartingTime;
    std::atomic<bool> mPublishFramesV2{false};
    std::optional<uint64_t> mLatestProgressSample;     // worker only
    std::optional<uint64_t> mPublishedProgressSample;  // worker only
    std::optional<StuckDetector> mStuckDetector;       // worker only
    std::atomic<AnalyzerResults*> mProgressResults{nullptr};
    std::atomic<bool> mStopRequested{false};
    std::atomic<bool> mRunEndReported{false};
    // Channels 0 to 63 whose first marker of the run was posted: a plug-in
    // adds markers by the million, the state needs each channel once.
    std::atomic<uint64_t> mMarkedChannels{0};
    std::atomic<int64_t> mFramesWritten{0};
    std::mutex mTabularTextMutex;  // serialises the results' tabular text
    CallbackProvider<std::function<void(std::string)>> mAnalysisFailedCallbacks;
    std::thread mAnalysisThread;

    // The shared stream pool, held from construction on.
    std::shared_ptr<Tasks::TaskExecutor> mStreamExecutor;
    // The run's streams: the worker starts them, CancelAnalysis cancels them
    // once the worker is joined; anyone may enable them meanwhile. No other
    // lock of the node is held with this one.
    std::mutex mStreamTasksMutex;  // guards the three tasks
    Tasks::TaskHandle mDatabaseTask;
    Tasks::TaskHandle mTerminalTask;
    Tasks::TaskHandle mFramesV2Task;

    std::unique_ptr<NamedPipe> mNamedPipe;

    // The export thread and the results it exports (set and read on the
    // mailbox). mExportRunning is set by StartExport before the thread starts
    // and cleared by the thread once it no longer uses the results, before
    // it posts its completion.
    std::thread mExportThread;
    AnalyzerResults* mExportResults = nullptr;
    std::atomic<bool> mExportRunning{false};
    // Counts started exports (mailbox only): reports of earlier exports that
    // arrive after a new one started are not published.
    uint64_t mExportNumber = 0;
    AnalyzerNodeState mState;
};

// The terminal pipe name of a new analyzer node: "VarnelAnalyzer-" and 1 to 5
// digits, drawn from a per-process generator and drawn again while another
// live node of this process holds it. ReleasePipeIdentifier frees it.
[[nodiscard]] std::string DrawPipeIdentifier();
void ReleasePipeIdentifier(const std::string& identifier);

} // namespace Varnel::Graph
