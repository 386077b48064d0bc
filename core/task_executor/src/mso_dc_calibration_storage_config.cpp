/*
 * Keeps an optional root path behind a mutex so threads can read and replace it concurrently.
 */
#include "task_executor/mso_dc_calibration_storage_config.h"

#include <stdexcept>
#include <utility>

namespace Varnel {

MsoDcCalibrationStorageConfig::MsoDcCalibrationStorageConfig(std::optional<std::filesystem::path> root)
    : mRoot(std::move(root))
{
}

MsoDcCalibrationStorageConfig::~MsoDcCalibrationStorageConfig() = default;

std::optional<std::filesystem::path> MsoDcCalibrationStorageConfig::GetRoot() const
{
    // Guards the copy made for the caller, which a later SetRoot cannot change.
    const std::lock_guard lock(mMutex);
    return mRoot;
}

void MsoDcCalibrationStorageConfig::SetRoot(std::filesystem::path root)
{
    // Checked before anything is modified, so a rejected call keeps the previous root.
    if (root.empty()) {
        throw std::invalid_argument("MSO DC calibration storage root cannot be empty");
    }
    const std::lock_guard lock(mMutex);
    mRoot = std::move(root);
}

} // namespace Varnel
