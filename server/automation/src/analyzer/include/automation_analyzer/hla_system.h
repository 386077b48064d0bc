#pragma once

// A session's Python high-level analyzers (HLAs): checked and registered with
// ids from the session's shared id source, run on demand over their input
// analyzer's frames, removed alone or with the analyzer they read, described
// for the data-table export and listed for saving.
//
// Locks: the operation lock is held for the whole of adding, removing, saving
// and running; the state lock guards the runtime map, the data pointer and
// the runs' bookkeeping and is taken after the operation lock.
// PointAtCapture, the descriptions and the cancelling of runs take only the
// state lock. Any thread.

#include "automation_analyzer/add_analyzer_error.h"
#include "automation_analyzer/analyzer_id_allocator.h"
#include "automation_analyzer/analyzer_records.h"
#include "automation_analyzer/hla_configuration.h"

#include "varnel_base/result.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Varnel {
class DataCollectionManager;
namespace Python {
class PythonManager;
}
namespace Graph {
class HighLevelAnalyzer;
}
} // namespace Varnel

namespace Varnel::Automation {

class HlaSystem {
public:
    explicit HlaSystem(std::shared_ptr<AnalyzerIdAllocator> ids);
    ~HlaSystem();
    HlaSystem(const HlaSystem&) = delete;
    HlaSystem& operator=(const HlaSystem&) = delete;

    // Resolves the extension directory, loads the class and checks the
    // settings; registers the HLA under a fresh id only when all succeed.
    [[nodiscard]] Result<AnalyzerId, AddAnalyzerError> AddHighLevelAnalyzer(
        HlaConfiguration configuration);
    // False when no HLA has the id.
    bool RemoveHighLevelAnalyzer(AnalyzerId id);
    // Removes the HLAs that read `analyzerId`, and those reading them.
    void RemoveHlasReading(AnalyzerId analyzerId);

    [[nodiscard]] std::optional<AnalyzerDescription> DescribeHla(AnalyzerId id) const;
    [[nodiscard]] std::vector<AnalyzerDescription> DescribeHlas() const;
    // Registered HLAs in ascending id order, then the kept ones of a loaded
    // capture; mLlaNodeId holds the input's AnalyzerId.
    [[nodiscard]] std::vector<PersistedHla> PersistHlas() const;

    // Runs every HLA, in ascending id order, until it has decoded all frames
    // its input analyzer holds, publishing its output under its collection
    // name. An instance is kept while its input keeps its version. The first
    // failure ends the run and is recorded in that HLA's description. With a
    // timeout, an HLA that still has frames to decode when it passes fails
    // with "Timed out waiting for high level analyzer \"{label}\".".
    [[nodiscard]] Result<void, AddAnalyzerError> RunHighLevelAnalyzers(
        std::optional<std::chrono::milliseconds> timeout);

    // Stops this system's runs for good: Python code a run executes now gets
    // the task cancel exception, and later slices fail the same way without
    // calling Python. Any thread, also while a run holds the operation lock.
    void CancelRuns();
    // CancelRuns on every system of the process, and on every one made later;
    // called at server shutdown.
    static void CancelAllRuns();

    // Takes the session's data and returns every HLA to "not run".
    void PointAtCapture(std::shared_ptr<DataCollectionManager> dataCollections);
    [[nodiscard]] std::shared_ptr<DataCollectionManager> GetDataCollections() const;

    // A high-level analyzer of a loaded capture that does not run (its code
    // is never imported) but is written back when the capture is saved again;
    // its configuration names its input by the input's AnalyzerId.
    void KeepSavedHighLevelAnalyzer(PersistedHla hla);

    // Names the session's callers used before the system was complete.
    void SetCaptureData(std::shared_ptr<DataCollectionManager> dataCollections) {
        PointAtCapture(std::move(dataCollections));
    }
    void RemoveHighLevelAnalyzersFedBy(AnalyzerId input) { RemoveHlasReading(input); }
    [[nodiscard]] std::vector<PersistedHla> PersistHighLevelAnalyzers() const {
        return PersistHlas();
    }

    // The time a run lets an instance decode before it checks its deadline.
    static constexpr int64_t kSliceMilliseconds = 15;

private:
    struct Runtime;

    // Under the operation lock: the instance to drive, bound to the input's
    // frames; built and published when there is none for the input's
    // version. The run keeps its own reference, so a reset meanwhile never
    // frees it.
    [[nodiscard]] Result<std::shared_ptr<Graph::HighLevelAnalyzer>, AddAnalyzerError> StartRun(
        const std::shared_ptr<Runtime>& runtime, DataCollectionManager& dataCollections);
    // Drives the started instance until it has caught up.
    [[nodiscard]] Result<void, AddAnalyzerError> DriveRun(
        const Runtime& runtime, const std::shared_ptr<Graph::HighLevelAnalyzer>& instance,
        const std::optional<std::chrono::steady_clock::time_point>& deadline);
    // Records the failure in the runtime's description and hands it back.
    AddAnalyzerError FailRuntime(Runtime& runtime, AddAnalyzerError error);

    std::shared_ptr<AnalyzerIdAllocator> mIdAllocator;
    mutable std::mutex mOperationMutex;
    mutable std::mutex mStateMutex;  // guards the members below but mPython
    std::shared_ptr<DataCollectionManager> mDataCollections;
    std::map<AnalyzerId, std::shared_ptr<Runtime>> mRuntimes;
    std::vector<PersistedHla> mKept;
    std::unique_ptr<Python::PythonManager> mPython;  // under mOperationMutex
    // The instance a run drives now (under the state lock), so that
    // CancelRuns can reach the Python code it runs.
    std::shared_ptr<Graph::HighLevelAnalyzer> mRunning;
    bool mCancelled = false;  // under the state lock
};

// The analyzer system's description of the id when it knows it, else the
// HLA system's.
class AnalyzerSystem;
[[nodiscard]] std::optional<AnalyzerDescription> FindAnalyzerDescription(
    const AnalyzerSystem& analyzers, const HlaSystem& hlas, AnalyzerId id);

} // namespace Varnel::Automation
