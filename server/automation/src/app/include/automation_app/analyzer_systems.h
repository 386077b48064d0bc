#pragma once

// A session's protocol analyzers and Python high-level analyzers.
//
// TODO: the high-level analyzer system is not in the tree yet; HlaSystem keeps
// only what the session hands it, and removes nothing. The high-level
// analyzer system replaces it when it lands.

#include "automation_analyzer/analyzer_id_allocator.h"
#include "automation_analyzer/analyzer_records.h"
#include "automation_analyzer/analyzer_system.h"

#include <memory>
#include <mutex>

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
    // Removes the high-level analyzers that read `input`'s frames; there are none yet.
    void RemoveHighLevelAnalyzersFedBy(AnalyzerId input);

private:
    std::shared_ptr<AnalyzerIdAllocator> mIds;
    mutable std::mutex mMutex;  // guards mDataCollections
    std::shared_ptr<DataCollectionManager> mDataCollections;
};

} // namespace Varnel::Automation
