#pragma once

// Hands out a Kavro device's calibration: from the newest valid file of the
// device in the per-user cache, else downloaded through the fetcher, checked
// and cached. No state besides the folder and the fetcher; calls for several
// devices may run at once. Logs on the "device" category.

#include "calibration_client/calibration_error.h"
#include "calibration_client/calibration_fetcher.h"

#include "graph_data/calibration_data.h"
#include "varnel_base/device_type.h"
#include "varnel_base/ids.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Varnel::CalibrationClient {

class CalibrationProvider {
public:
    CalibrationProvider(std::filesystem::path cacheDirectory, std::shared_ptr<CalibrationFetcher> fetcher);

    // Blocks for a download when the cache has nothing usable. The fetcher's
    // and the parser's errors are returned unchanged; failing to cache a
    // downloaded calibration is only logged.
    [[nodiscard]] Result<Graph::Kavro2Device::Calibration, CalibrationError> GetCalibration(DeviceId deviceId,
                                                                                          DeviceType deviceType);

    // Empty when the folder is missing, holds no file of the device, or its
    // newest file is invalid (logged). Storage when the folder cannot be
    // listed.
    [[nodiscard]] Result<std::optional<Graph::Kavro2Device::Calibration>, CalibrationError>
    LoadNewestCachedCalibration(DeviceId deviceId, DeviceType deviceType);

private:
    std::filesystem::path mCacheDirectory;
    std::shared_ptr<CalibrationFetcher> mFetcher;
};

// <per-user application data>/KavroAutomation/calibration
[[nodiscard]] std::filesystem::path GetCalibrationCacheDirectory();

// "{deviceId}-{lastUpdated}.cal"
[[nodiscard]] std::string CalibrationCacheFileName(uint64_t deviceId, int64_t lastUpdated);

// The lastUpdated number of a cache file name "{deviceId}-{digits}.cal" of
// this device; nothing for any other name or a number beyond int64.
[[nodiscard]] std::optional<int64_t> ParseCachedCalibrationFileName(const std::filesystem::path& path,
                                                                    uint64_t deviceId);

[[nodiscard]] Result<std::string, CalibrationError> ReadCalibrationFile(const std::filesystem::path& path);

// Replaces the file atomically: a temporary file in the same folder, fsync,
// rename. On failure the old file, if any, is left as it was.
[[nodiscard]] Result<void, CalibrationError> WriteCalibrationFile(const std::filesystem::path& path,
                                                                  const FetchedCalibration& calibration);

[[nodiscard]] Result<Graph::Kavro2Device::Calibration, CalibrationError>
LoadCalibrationFile(const std::filesystem::path& path, DeviceId deviceId, DeviceType deviceType);

} // namespace Varnel::CalibrationClient
