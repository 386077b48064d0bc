#include "automation_app/analyzer_systems.h"

#include "session/data_collection_manager.h"

#include <utility>

namespace Varnel::Automation {

uint64_t AnalyzerIdAllocator::Allocate()
{
    std::lock_guard lock(mMutex);
    return mNextId++;
}

AnalyzerSystem::AnalyzerSystem(DependencyInjector injector, std::vector<std::filesystem::path> analyzerPaths,
                               std::shared_ptr<AnalyzerIdAllocator> ids)
    : mInjector(std::move(injector))
    , mAnalyzerPaths(std::move(analyzerPaths))
    , mIds(std::move(ids))
{
}

void AnalyzerSystem::SetCaptureData(std::shared_ptr<DataCollectionManager> dataCollections,
                                    std::vector<DataId> digitalChannels, bool isKavroCapture)
{
    std::lock_guard lock(mMutex);
    mDataCollections = std::move(dataCollections);
    mDigitalChannels = std::move(digitalChannels);
    mIsKavroCapture = isKavroCapture;
    ++mCaptureDataChanges;
}

std::shared_ptr<DataCollectionManager> AnalyzerSystem::GetDataCollections() const
{
    std::lock_guard lock(mMutex);
    return mDataCollections;
}

std::vector<DataId> AnalyzerSystem::GetDigitalChannels() const
{
    std::lock_guard lock(mMutex);
    return mDigitalChannels;
}

bool AnalyzerSystem::IsKavroCapture() const
{
    std::lock_guard lock(mMutex);
    return mIsKavroCapture;
}

uint64_t AnalyzerSystem::GetCaptureDataChanges() const
{
    std::lock_guard lock(mMutex);
    return mCaptureDataChanges;
}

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

} // namespace Varnel::Automation
