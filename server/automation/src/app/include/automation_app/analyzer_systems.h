#pragma once

// A session's protocol analyzers and Python high-level analyzers.
//
// TODO: the high-level analyzer system is not in the tree yet; HlaSystem keeps
// only what the session hands it, and removes nothing. The high-level
// analyzer system replaces it when it lands.

#include "automation_analyzer/analyzer_id_allocator.h"
#include "automation_analyzer/analyzer_records.h"
#include "automation_analyzer/analyzer_system.h"
#include "capture_file/persisted_analyzers.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Varnel {
class DataCollectionManager;
} // namespace Varnel

namespace Varnel::Automation {

// Any thread; locks itself.
class HlaSystem {
public:
    explicit HlaSystem(std::shared_ptr<AnalyzerIdAllocator> ids);

    void SetCaptureData(std::shared_ptr<DataCollectionManager> dataCollections);
    [[nodiscard]] std::shared_ptr<DataCollectionManager> GetDataCollections() const;
    // Removes the high-level analyzers that read `input`'s frames, kept ones
    // included.
    void RemoveHighLevelAnalyzersFedBy(AnalyzerId input);

    // A high-level analyzer of a loaded capture that does not run but is
    // written back when the capture is saved again; its configuration names
    // its input by the input's AnalyzerId.
    void KeepSavedHighLevelAnalyzer(PersistedHla hla);
    // The saved form of every high-level analyzer, in the order kept.
    [[nodiscard]] std::vector<PersistedHla> PersistHighLevelAnalyzers() const;

private:
    std::shared_ptr<AnalyzerIdAllocator> mIds;
    mutable std::mutex mMutex;  // guards mDataCollections and mKept
    std::shared_ptr<DataCollectionManager> mDataCollections;
    std::vector<PersistedHla> mKept;
};

} // namespace Varnel::Automation
