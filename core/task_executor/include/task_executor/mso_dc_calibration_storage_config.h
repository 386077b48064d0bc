#pragma once

// Where the MSO DC calibration offset files live: a provider the embedding
// application may add to the dependency injector. The MSO device core uses
// the root current at each use, and falls back to VARNEL_MSO_DC_OFFSET_PATH
// when the provider is absent or has no root. Any thread.

#include "task_executor/dependency_injector.h"

#include <filesystem>
#include <mutex>
#include <optional>

namespace Varnel {

class MsoDcCalibrationStorageConfig : public DependencyInjectionBase {
public:
    // Keeps `root` as given, without checks.
    explicit MsoDcCalibrationStorageConfig(std::optional<std::filesystem::path> root);
    ~MsoDcCalibrationStorageConfig() override;

    MsoDcCalibrationStorageConfig(const MsoDcCalibrationStorageConfig&) = delete;
    MsoDcCalibrationStorageConfig& operator=(const MsoDcCalibrationStorageConfig&) = delete;

    [[nodiscard]] std::optional<std::filesystem::path> GetRoot() const;
    // An empty path throws std::invalid_argument "MSO DC calibration storage
    // root cannot be empty" and keeps the old root.
    void SetRoot(std::filesystem::path root);

private:
    mutable std::mutex mMutex;  // guards mRoot
    std::optional<std::filesystem::path> mRoot;
};

} // namespace Varnel
