#pragma once

// A session's protocol analyzers and Python high-level analyzers, as far as
// the session points them at its capture data.
//
// TODO: the analyzer systems are not in the tree yet; these keep only what
// SetCaptureData hands them, so that the session's calls can be checked.
// The analyzer systems replace them when they land.

#include "task_executor/dependency_injector.h"
#include "varnel_base/ids.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace Varnel {
class DataCollectionManager;
} // namespace Varnel

namespace Varnel::Automation {

// One sequence of analyzer ids shared by a session's analyzer systems.
class AnalyzerIdAllocator {
public:
    // 1 first. Any thread.
    uint64_t Allocate();

private:
    std::mutex mMutex;  // guards mNextId
    uint64_t mNextId = 1;
};

// Any thread; locks itself.
class AnalyzerSystem {
public:
    AnalyzerSystem(DependencyInjector injector, std::vector<std::filesystem::path> analyzerPaths,
                   std::shared_ptr<AnalyzerIdAllocator> ids);

    void SetCaptureData(std::shared_ptr<DataCollectionManager> dataCollections, std::vector<DataId> digitalChannels,
                        bool isKavroCapture);

    [[nodiscard]] std::shared_ptr<DataCollectionManager> GetDataCollections() const;
    [[nodiscard]] std::vector<DataId> GetDigitalChannels() const;
    [[nodiscard]] bool IsKavroCapture() const;
    [[nodiscard]] uint64_t GetCaptureDataChanges() const;
    [[nodiscard]] const std::vector<std::filesystem::path>& GetAnalyzerPaths() const { return mAnalyzerPaths; }

private:
    DependencyInjector mInjector;
    const std::vector<std::filesystem::path> mAnalyzerPaths;
    std::shared_ptr<AnalyzerIdAllocator> mIds;
    // Guards the members below.
    mutable std::mutex mMutex;
    std::shared_ptr<DataCollectionManager> mDataCollections;
    std::vector<DataId> mDigitalChannels;
    bool mIsKavroCapture = true;
    uint64_t mCaptureDataChanges = 0;
};

// Any thread; locks itself.
class HlaSystem {
public:
    explicit HlaSystem(std::shared_ptr<AnalyzerIdAllocator> ids);

    void SetCaptureData(std::shared_ptr<DataCollectionManager> dataCollections);
    [[nodiscard]] std::shared_ptr<DataCollectionManager> GetDataCollections() const;

private:
    std::shared_ptr<AnalyzerIdAllocator> mIds;
    mutable std::mutex mMutex;  // guards mDataCollections
    std::shared_ptr<DataCollectionManager> mDataCollections;
};

} // namespace Varnel::Automation
