#pragma once

// A session's protocol analyzers: one private graph with one analyzer node per
// analyzer, built on the session's capture data. For every analyzer the
// system keeps its configuration (from AddAnalyzer until RemoveAnalyzer) and,
// while it is built, a runtime (its node, callbacks and description). When the
// session points the system at new capture data, the next operation that
// checks for it retires the graph and every runtime in one "AnalyzerTeardown"
// task on the memory-deleter executor; WaitForAnalyzer rebuilds a runtime for
// every configuration.
//
// Shared by the session and the callers that fetched it; every operation may
// be called from any thread (none needs the App thread), the system locks
// itself. Lock order: the operation lock, then the state lock or one
// runtime's mutex (never both), then the DataCollectionManager's lock.

#include "automation_analyzer/add_analyzer_error.h"
#include "automation_analyzer/analyzer_id_allocator.h"
#include "automation_analyzer/analyzer_records.h"

#include "task_executor/dependency_injector.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {
class DataCollectionManager;
namespace Tasks {
class TaskExecutor;
} // namespace Tasks
} // namespace Varnel

namespace Varnel::Automation {

class AnalyzerSystem {
public:
    // Throws VarnelException "Unable to obtain desired interface" when the
    // injector has no task executor provider. Creates no graph.
    AnalyzerSystem(DependencyInjector injector, std::vector<std::filesystem::path> analyzerPaths,
                   std::shared_ptr<AnalyzerIdAllocator> ids);
    // Stops every runtime, then stops and destroys the graph on this thread.
    ~AnalyzerSystem();
    AnalyzerSystem(const AnalyzerSystem&) = delete;
    AnalyzerSystem& operator=(const AnalyzerSystem&) = delete;

    // The capture the analyzers read: its data, the data id of each channel
    // by index, and whether clients may name channels by index. Takes effect
    // with the next operation that builds, configures, waits, exports or saves.
    void PointAtCapture(std::shared_ptr<DataCollectionManager> dataCollections, std::vector<DataId> channelDataIds,
                        bool resolveChannelIndexes);

    // Adds an analyzer without settings (colour "#7EA0F8", hexadecimal, both
    // flags set): selected, not analysing. A failure uses up the id too,
    // except kTooManyAnalyzers "A capture holds at most 256 analyzers; remove
    // one before adding another.", which refuses the add before anything.
    [[nodiscard]] Result<AnalyzerId, AddAnalyzerError> AddAnalyzer(std::string type, std::string name);
    // The same with a whole configuration; present settings are validated,
    // applied and the analysis started.
    [[nodiscard]] Result<AnalyzerId, AddAnalyzerError> AddAnalyzer(AnalyzerConfiguration configuration);
    // Validates, applies and starts analysis; on success the configuration
    // keeps the settings.
    [[nodiscard]] Result<void, AddAnalyzerError> ApplyAnalyzerSettings(AnalyzerId id, AnalyzerSettingsMap settings);

    // Builds every configured analyzer that has no runtime, then waits for
    // each to end its analysis. `timeLimitMs` bounds the wait for each
    // analyzer (none: no limit). A removed analyzer is skipped; a failed or
    // stopped one is an error.
    [[nodiscard]] Result<void, AddAnalyzerError> WaitForAnalyzer(std::optional<int64_t> timeLimitMs);
    // Has the analyzer write its results to `filePath` and returns once the
    // node reports the file written. Radix 0 to 2 as given, any other as 3.
    // A file the analyzer's export could not write is kExportFailed with the
    // export's own text.
    [[nodiscard]] Result<void, AddAnalyzerError> ExportAnalyzer(AnalyzerId id, const std::filesystem::path& filePath,
                                                                int32_t displayRadix, Graph::GraphTime triggerTime);
    // Every configured analyzer in ascending id, its settings merged into
    // its node's descriptors.
    [[nodiscard]] Result<std::vector<PersistedAnalyzer>, AddAnalyzerError> PersistAnalyzers();
    // True when the id had a configuration or a runtime; its frames leave the
    // capture's data.
    bool RemoveAnalyzer(AnalyzerId id);

    // Built analyzers only.
    [[nodiscard]] std::optional<AnalyzerDescription> DescribeAnalyzer(AnalyzerId id) const;
    [[nodiscard]] std::vector<AnalyzerDescription> DescribeAnalyzers() const;
    [[nodiscard]] std::optional<DataId> ChannelDataIdForIndex(int64_t index) const;
    // "analyzer-" and the decimal id.
    [[nodiscard]] static DataId AnalyzerNodeName(AnalyzerId id);

    // What the last PointAtCapture handed over.
    [[nodiscard]] std::shared_ptr<DataCollectionManager> GetDataCollections() const;
    [[nodiscard]] std::vector<DataId> GetChannelDataIds() const;
    [[nodiscard]] bool ResolvesChannelIndexes() const;
    [[nodiscard]] uint64_t GetCaptureGeneration() const;
    [[nodiscard]] const std::vector<std::filesystem::path>& GetAnalyzerPaths() const { return mAnalyzerPaths; }

private:
    struct Runtime;
    class GraphHolder;
    using RuntimePtr = std::shared_ptr<Runtime>;

    // REQUIRES: operation lock held (for all the private operations below).
    void RetireIfCaptureChanged();
    void RetireAsync(std::unique_ptr<GraphHolder> holder, std::vector<RuntimePtr> runtimes);
    [[nodiscard]] Result<void, AddAnalyzerError> BuildAnalyzer(AnalyzerId id, const AnalyzerConfiguration& configuration);
    [[nodiscard]] Result<void, AddAnalyzerError> ConfigureAnalyzer(const RuntimePtr& runtime,
                                                                    const AnalyzerSettingsMap& settings);
    void DropRuntime(const RuntimePtr& runtime);
    void EraseRuntime(AnalyzerId id);

    [[nodiscard]] RuntimePtr FindRuntime(AnalyzerId id) const;
    [[nodiscard]] std::vector<RuntimePtr> TakeRuntimes();
    [[nodiscard]] bool IsConfigured(AnalyzerId id) const;
    static void StopRuntime(const RuntimePtr& runtime);

    DependencyInjector mInjector;
    const std::vector<std::filesystem::path> mAnalyzerPaths;
    std::shared_ptr<AnalyzerIdAllocator> mIdAllocator;
    std::shared_ptr<Tasks::TaskExecutor> mTeardownExecutor;

    // The operation lock: serialises the operations; guards mGraphHolder and
    // mGraphGeneration.
    std::mutex mOperationMutex;
    std::unique_ptr<GraphHolder> mGraphHolder;
    uint64_t mGraphGeneration = 0;

    // The state lock: guards the members below it.
    mutable std::mutex mStateMutex;
    std::map<AnalyzerId, RuntimePtr> mRuntimes;
    std::shared_ptr<DataCollectionManager> mDataCollections;
    std::vector<DataId> mChannelDataIds;
    bool mResolveChannelIndexes = true;
    uint64_t mCaptureGeneration = 0;
    std::map<AnalyzerId, AnalyzerConfiguration> mConfigurations;
};

} // namespace Varnel::Automation
