/*
 * Holds a shared data collection manager and a list of saved high-level analyzers behind one
 * mutex. The getters return copies, so callers work on them after the lock is gone.
 */
#include "automation_app/analyzer_systems.h"

#include "session/data_collection_manager.h"

#include <utility>

namespace Varnel::Automation {

HlaSystem::HlaSystem(std::shared_ptr<AnalyzerIdAllocator> ids)
    : mIds(std::move(ids))
{
}

void HlaSystem::SetCaptureData(std::shared_ptr<DataCollectionManager> dataCollections)
{
    std::lock_guard lock(mMutex);
    mDataCollections = std::move(dataCollections);
}

std::shared_ptr<DataCollectionManager> HlaSystem::GetDataCollections() const
{
    std::lock_guard lock(mMutex);
    return mDataCollections;
}

void HlaSystem::RemoveHighLevelAnalyzersFedBy(AnalyzerId input)
{
    std::lock_guard lock(mMutex);
    // Matches the direct input only: an entry fed by one removed here stays in the list. No match
    // leaves the list as it was.
    std::erase_if(mKept, [input](const PersistedHla& hla) { return hla.mConfiguration.mInputAnalyzerId == input; });
}

void HlaSystem::KeepSavedHighLevelAnalyzer(PersistedHla hla)
{
    std::lock_guard lock(mMutex);
    mKept.push_back(std::move(hla));
}

std::vector<PersistedHla> HlaSystem::PersistHighLevelAnalyzers() const
{
    std::lock_guard lock(mMutex);
    return mKept;
}

} // namespace Varnel::Automation
