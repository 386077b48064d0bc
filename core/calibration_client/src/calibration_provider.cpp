/*
 * Finds a device's calibration in its highest-numbered cache file, and downloads and caches a
 * document when that gives nothing. The link between writing and finding is the file name:
 * CalibrationCacheFileName builds it and ParseCachedCalibrationFileName takes it apart, so the two
 * must change together. Cached and downloaded documents pass through the same ParseCalibration
 * check. Trouble with the cache is logged and leads to a download or is passed over, while a
 * failed download or a bad downloaded document reaches the caller as an error.
 */
#include "calibration_client/calibration_provider.h"

#include "calibration_client/calibration_file.h"

#include "varnel_base/replace_file.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/core.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

namespace Varnel::CalibrationClient {
namespace {

CalibrationError StorageError(std::string message)
{
    return MakeCalibrationError(CalibrationErrorType::Storage, std::move(message));
}

} // namespace

std::filesystem::path GetCalibrationCacheDirectory()
{
    return Utilities::GetAppDataPath("KavroAutomation") / "calibration";
}

std::string CalibrationCacheFileName(uint64_t deviceId, int64_t lastUpdated)
{
    return fmt::format("{}-{}.cal", deviceId, lastUpdated);
}

std::optional<int64_t> ParseCachedCalibrationFileName(const std::filesystem::path& path, uint64_t deviceId)
{
    const std::string text = path.string();
    const std::size_t slash = text.find_last_of("/\\");
    const std::string_view name = slash == std::string::npos ? std::string_view(text)
                                                            : std::string_view(text).substr(slash + 1);
    const std::string prefix = fmt::format("{}-", deviceId);
    constexpr std::string_view kSuffix = ".cal";
    // The dash in the prefix keeps device 4 from taking files of device 42. Requiring more than
    // prefix and suffix leaves at least one character between them: "42-.cal" is refused,
    // "42-1700.cal" gives "1700".
    if (name.size() <= prefix.size() + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix)) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    // from_chars would accept a leading minus, so "42--5.cal" has to be refused here.
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits alone can still be too large: 9223372036854775808 is one past the int64_t range and
    // counts as no cache file.
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

Result<std::string, CalibrationError> ReadCalibrationFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        return StorageError(fmt::format("Failed to open calibration file: {}", path.string()));
    }
    std::ostringstream content;
    // Inserting an empty file sets a failure flag on `content`, not on `file`, so the result is an
    // empty string, which the parser refuses.
    content << file.rdbuf();
    if (file.bad()) {
        return StorageError(fmt::format("Failed to read calibration file: {}", path.string()));
    }
    return std::move(content).str();
}

Result<void, CalibrationError> WriteCalibrationFile(const std::filesystem::path& path,
                                                    const FetchedCalibration& calibration)
{
    // A temporary file beside the target, renamed over it once it is on disk:
    // readers see the old file or the complete new one, never half of one.
    // Its name does not end in ".cal", so the cache never reads it.
    ReplaceFileOptions options;
    options.mTemporarySuffix = ".XXXXXX.tmp";
    const auto written = ReplaceFileAtomically(path, calibration.content, options);
    if (written.HasValue()) {
        return {};
    }
    // Failures up to the rename are errors. There is no default case, so a compiler can point out
    // a step added to ReplaceFileStep later.
    switch (written.Error().mStep) {
    case ReplaceFileStep::CreateTemporary:
        return StorageError(fmt::format("Failed to open calibration file for writing: {}", path.string()));
    case ReplaceFileStep::Write:
    case ReplaceFileStep::OpenForSync:
    case ReplaceFileStep::Sync:
    case ReplaceFileStep::Replace:
        return StorageError(fmt::format("Failed to write calibration file: {}", path.string()));
    case ReplaceFileStep::SyncFolder:
        // The file is replaced; its folder's flush is not waited for.
        break;
    }
    return {};
}

// The file name does not settle the identity: the document's own id and type are checked as well.
// Bad content gives InvalidFile or WrongDevice, not Storage.
Result<Graph::Kavro2Device::Calibration, CalibrationError>
LoadCalibrationFile(const std::filesystem::path& path, DeviceId deviceId, DeviceType deviceType)
{
    auto bytes = ReadCalibrationFile(path);
    if (!bytes.HasValue()) {
        return bytes.Error();
    }
    return ParseCalibration(bytes.Value().data(), bytes.Value().size(), deviceId.mDeviceId, deviceType);
}

CalibrationProvider::CalibrationProvider(std::filesystem::path cacheDirectory,
                                         std::shared_ptr<CalibrationFetcher> fetcher)
    : mCacheDirectory(std::move(cacheDirectory))
    , mFetcher(std::move(fetcher))
{
}

Result<std::optional<Graph::Kavro2Device::Calibration>, CalibrationError>
CalibrationProvider::LoadNewestCachedCalibration(DeviceId deviceId, DeviceType deviceType)
{
    using Found = std::optional<Graph::Kavro2Device::Calibration>;
    auto inspectError = [this](const std::error_code& code) {
        return StorageError(fmt::format("Failed to inspect calibration cache directory {}: {}",
                                        mCacheDirectory.string(), code.message()));
    };
    std::error_code code;
    (void)std::filesystem::status(mCacheDirectory, code);
    if (code) {
        // A folder that does not exist yet is an empty cache, not a fault.
        if (code.value() == ENOENT || code.value() == ENOTDIR) {
            return Found{};
        }
        return inspectError(code);
    }
    std::filesystem::directory_iterator it(mCacheDirectory, code);
    std::optional<std::filesystem::path> newest;
    int64_t newestNumber = 0;
    // Failing to open or to advance sets `code`, which ends the loop just as the end iterator
    // does; the test after the loop tells the two apart, so a partial listing is not used.
    for (; !code && it != std::filesystem::directory_iterator(); it.increment(code)) {
        std::optional<int64_t> number = ParseCachedCalibrationFileName(it->path(), deviceId.mDeviceId);
        // Compared as numbers, so 1000 beats 999, which text order would not give. On equal
        // numbers ("42-7.cal" and "42-07.cal") the one listed first stays.
        if (number && (!newest || *number > newestNumber)) {
            newest = it->path();
            newestNumber = *number;
        }
    }
    if (code) {
        return inspectError(code);
    }
    if (!newest) {
        return Found{};
    }
    // Older files are not tried when the newest is invalid; the empty result makes GetCalibration
    // download a document.
    auto loaded = LoadCalibrationFile(*newest, deviceId, deviceType);
    if (!loaded.HasValue()) {
        VARNEL_LOG_WARN(Loggers::device, "cached calibration file {} is invalid: {}", newest->string(),
                        loaded.Error().message);
        return Found{};
    }
    return Found{std::move(loaded).Value()};
}

Result<Graph::Kavro2Device::Calibration, CalibrationError> CalibrationProvider::GetCalibration(DeviceId deviceId,
                                                                                             DeviceType deviceType)
{
    // A usable cached file ends the call without asking the service for a newer one. A cache that
    // cannot be listed is treated like an empty one.
    auto cached = LoadNewestCachedCalibration(deviceId, deviceType);
    if (!cached.HasValue()) {
        VARNEL_LOG_WARN(Loggers::device, "failed to inspect calibration cache: {}", cached.Error().message);
    } else if (cached.Value()) {
        return std::move(*std::move(cached).Value());
    }

    auto fetched = mFetcher->Fetch(deviceId.mDeviceId, static_cast<int32_t>(deviceType));
    if (!fetched.HasValue()) {
        return fetched.Error();
    }
    const FetchedCalibration& download = fetched.Value();
    // Checked before it is written, so a malformed document or one of another device does not
    // enter the cache.
    auto calibration =
        ParseCalibration(download.content.data(), download.content.size(), deviceId.mDeviceId, deviceType);
    if (!calibration.HasValue()) {
        return calibration.Error();
    }

    // A download with the lastUpdated number of an invalid cached file normally gets the same name
    // and so replaces it.
    const std::filesystem::path path =
        mCacheDirectory / CalibrationCacheFileName(deviceId.mDeviceId, download.lastUpdated);
    std::error_code code;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(mCacheDirectory, code);
    if (code) {
        VARNEL_LOG_WARN(Loggers::device, "failed to create calibration cache directory {}: {}",
                        mCacheDirectory.string(), code.message());
    } else if (auto written = WriteCalibrationFile(path, download); !written.HasValue()) {
        VARNEL_LOG_WARN(Loggers::device, "failed to cache calibration file {}: {}", path.string(),
                        written.Error().message);
    }
    return calibration;
}

} // namespace Varnel::CalibrationClient
