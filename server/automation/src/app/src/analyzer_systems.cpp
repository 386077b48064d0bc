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

void HlaSystem::RemoveHighLevelAnalyzersFedBy(AnalyzerId /*input*/) {}

} // namespace Varnel::Automation
