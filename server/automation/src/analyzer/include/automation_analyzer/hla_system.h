#pragma once

// A session's Python high-level analyzers (HLAs): checked and registered with
// ids from the session's shared id source, removed alone or with the analyzer
// they read, described for the data-table export and listed for saving.
//
// Locks: the operation lock is held for the whole of adding, removing and
// saving; the state lock guards the runtime map and the data pointer and is
// taken after the operation lock. PointAtCapture and the descriptions take
// only the state lock. Any thread.
//
// TODO: runs over the input analyzer's frames (StartRun,
// RunHighLevelAnalyzers) need the host's frame processing; until then the
// HLAs stay registered and unrun.

#include "automation_analyzer/add_analyzer_error.h"
#include "automation_analyzer/analyzer_id_allocator.h"
#include "automation_analyzer/analyzer_records.h"
#include "automation_analyzer/hla_configuration.h"

#include "varnel_base/result.h"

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

private:
    struct Runtime;

    std::shared_ptr<AnalyzerIdAllocator> mIdAllocator;
    mutable std::mutex mOperationMutex;
    mutable std::mutex mStateMutex;  // guards the members below but mPython
    std::shared_ptr<DataCollectionManager> mDataCollections;
    std::map<AnalyzerId, std::shared_ptr<Runtime>> mRuntimes;
    std::vector<PersistedHla> mKept;
    std::unique_ptr<Python::PythonManager> mPython;  // under mOperationMutex
};

// The analyzer system's description of the id when it knows it, else the
// HLA system's.
class AnalyzerSystem;
[[nodiscard]] std::optional<AnalyzerDescription> FindAnalyzerDescription(
    const AnalyzerSystem& analyzers, const HlaSystem& hlas, AnalyzerId id);

} // namespace Varnel::Automation
