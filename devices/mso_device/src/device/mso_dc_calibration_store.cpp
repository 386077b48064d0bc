/*
 * Keeps DC calibration offsets in one file per device serial under a storage root. Loading applies
 * a file's offsets to a calibration profile and remembers them as the applied set. Storing merges
 * new offsets into that set and writes the file, but leaves the profile alone, so a change shows
 * up as pending until the device reconnects. One mutex covers the applied set and the reported
 * state through load, store, clear and the state query.
 */
#include "mso_device/device/mso_dc_calibration_store.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Varnel {

namespace {

std::shared_ptr<MsoDcCalibrationStorageConfig> FindStorageConfig(const DependencyInjector& injector)
{
    if (!injector.Has<MsoDcCalibrationStorageConfig>()) {
        return nullptr;
    }
    return injector.Get<MsoDcCalibrationStorageConfig>();
}

// A root from the configuration wins over the environment variable. With neither there is no root,
// which loading accepts and storing or clearing reports as an error.
std::optional<std::filesystem::path> FallbackRoot(const std::shared_ptr<MsoDcCalibrationStorageConfig>& config)
{
    if (config) {
        if (auto root = config->GetRoot()) {
            return root;
        }
    }
    if (const auto text = Utilities::GetEnvironmentVariable("VARNEL_MSO_DC_OFFSET_PATH")) {
        // Going through u8string makes the path read the text as UTF-8 instead of the platform's
        // narrow encoding.
        return std::filesystem::path(std::u8string(text->begin(), text->end()));
    }
    return std::nullopt;
}

void RemoveFile(const std::filesystem::path& path)
{
    std::error_code error;
    // A file that does not exist is no error for remove, so clearing offsets that were never
    // stored succeeds.
    std::filesystem::remove(path, error);
    if (error) {
        throw std::filesystem::filesystem_error("remove", path, error);
    }
}

bool FileExists(const std::filesystem::path& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    // status() may also set the error code for a missing file, which is an ordinary answer here.
    // Other failures, such as a denied directory, must not pass for "no file" and are thrown.
    if (error && status.type() != std::filesystem::file_type::not_found) {
        throw std::filesystem::filesystem_error("exists", path, error);
    }
    return std::filesystem::exists(status);
}

std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream stream;
    // Set before open, so that a file that cannot be opened throws instead of reading as empty
    // text. The buffer iterators below do not set failbit at the end of the file, so a normal read
    // does not throw.
    stream.exceptions(std::ios::failbit | std::ios::badbit);
    stream.open(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The text clients see: the first line of the message, without the stack
// trace our own exceptions append to what().
std::string LoadErrorText(const std::exception& error)
{
    const auto* ours = dynamic_cast<const VarnelException*>(&error);
    const std::string text = ours != nullptr ? ours->message() : std::string(error.what());
    // Without a line break find returns npos, and substr then keeps the whole text.
    return text.substr(0, text.find('\n'));
}

} // namespace

// The root is computed from the config member, not from the injector, so the class must declare
// the config before the root.
MsoDcCalibrationStore::MsoDcCalibrationStore(const DependencyInjector& injector)
    : mDcCalibrationStorageConfig(FindStorageConfig(injector))
    , mDcCalibrationStorageRoot(FallbackRoot(mDcCalibrationStorageConfig))
{
}

// The configuration is asked on every call, so a root set after construction is picked up; the
// root found at construction is the fallback.
std::optional<std::filesystem::path> MsoDcCalibrationStore::CurrentRoot() const
{
    if (mDcCalibrationStorageConfig) {
        if (auto root = mDcCalibrationStorageConfig->GetRoot()) {
            return root;
        }
    }
    return mDcCalibrationStorageRoot;
}

std::filesystem::path MsoDcCalibrationStore::GetMsoDcCalibrationOffsetsFilePath(const std::string& serial) const
{
    const std::optional<std::filesystem::path> root = CurrentRoot();
    if (!root) {
        throw std::runtime_error("MSO DC calibration offsets storage root is not configured");
    }
    return MsoDcCalibrationOffsetsFilePath(*root, serial);
}

void MsoDcCalibrationStore::LoadAndApplyMsoDcCalibrationOffsets(MsoCalibrationProfile& profile,
                                                                const std::string& serial, int channelCount)
{
    const std::lock_guard lock(mDcCalibrationStateMutex);
    // Both are reset before the first return, so nothing from an earlier load remains when there
    // is no root, no file or a bad file. The empty set already carries the serial and is a valid
    // base for a later store.
    mAppliedDcCalibrationOffsets = MsoDcCalibrationOffsetsFile{1, serial, {}};
    mDcCalibrationState = MsoDcCalibrationState{};
    if (!CurrentRoot()) {
        return;
    }
    std::filesystem::path path;
    try {
        path = GetMsoDcCalibrationOffsetsFilePath(serial);
        if (!FileExists(path)) {
            return;
        }
        MsoDcCalibrationOffsetsFile file = ParseMsoDcCalibrationOffsetsFile(ReadWholeFile(path));
        ValidateMsoDcCalibrationOffsetsFile(file, channelCount);
        if (file.mDeviceSerial != serial) {
            throw std::runtime_error("MSO DC calibration offsets file serial does not match the connected device");
        }
        // Applied to a copy so that a failure leaves the profile as it was.
        MsoCalibrationProfile corrected = profile;
        ApplyMsoDcCalibrationOffsets(corrected, file);
        profile = corrected;
        VARNEL_LOG_INFO(Loggers::mso, "Loaded {} MSO DC calibration offsets from {}", file.mOffsets.size(),
                        path.string());
        // Set only once the profile holds the corrected values, so the applied set and the Loaded
        // status describe what is really in use. The move comes after the log line that still
        // reads the size.
        mAppliedDcCalibrationOffsets = std::move(file);
        mDcCalibrationState.mActiveStatus = MsoDcCalibrationActiveStatus::Loaded;
    } catch (const std::exception& error) {
        // A failed load is recorded, not passed on, so the caller goes on with the uncorrected
        // profile. The state gets the short text, the log the full one; the logged path is empty
        // if building it was what failed.
        mDcCalibrationState.mActiveStatus = MsoDcCalibrationActiveStatus::LoadError;
        mDcCalibrationState.mLoadError = LoadErrorText(error);
        VARNEL_LOG_ERROR(Loggers::mso, "Failed to load MSO DC calibration offsets from {}: {}", path.string(),
                         error.what());
    }
}

void MsoDcCalibrationStore::StoreMsoDcCalibrationOffsets(const std::vector<MsoDcCalibrationOffset>& offsets,
                                                         const std::string& serial, int channelCount)
{
    const std::lock_guard lock(mDcCalibrationStateMutex);
    if (offsets.empty()) {
        throw std::runtime_error("No MSO DC calibration offsets were provided");
    }
    // The new offsets are checked on their own first, so a bad entry is refused before it is
    // merged or touches the disk.
    ValidateMsoDcCalibrationOffsetsFile(MsoDcCalibrationOffsetsFile{1, serial, offsets}, channelCount);
    MsoDcCalibrationOffsetsFile merged = MergeMsoDcCalibrationOffsets(mAppliedDcCalibrationOffsets, offsets);
    merged.mDeviceSerial = serial;
    const std::filesystem::path path = GetMsoDcCalibrationOffsetsFilePath(serial);
    // Merging can leave no offsets at all; the file is then removed rather than written empty, and
    // the change is reported as Cleared.
    if (merged.mOffsets.empty()) {
        RemoveFile(path);
        mDcCalibrationState.mPendingChange = MsoDcCalibrationPendingChange::Cleared;
        return;
    }
    ValidateMsoDcCalibrationOffsetsFile(merged, channelCount);
    // The pending change is set after the write, so a write that throws leaves the state as it
    // was.
    WriteMsoDcCalibrationOffsetsFile(path, merged);
    mDcCalibrationState.mPendingChange = MsoDcCalibrationPendingChange::Updated;
    VARNEL_LOG_INFO(Loggers::mso, "Stored {} MSO DC calibration offsets in {}; reconnect required",
                    merged.mOffsets.size(), path.string());
}

void MsoDcCalibrationStore::ClearMsoDcCalibrationOffsets(const std::string& serial)
{
    const std::lock_guard lock(mDcCalibrationStateMutex);
    const std::filesystem::path path = GetMsoDcCalibrationOffsetsFilePath(serial);
    RemoveFile(path);
    mDcCalibrationState.mPendingChange = MsoDcCalibrationPendingChange::Cleared;
    VARNEL_LOG_INFO(Loggers::mso, "Cleared MSO DC calibration offsets at {}; reconnect required", path.string());
}

MsoDcCalibrationState MsoDcCalibrationStore::GetDcCalibrationState() const
{
    const std::lock_guard lock(mDcCalibrationStateMutex);
    return mDcCalibrationState;
}

} // namespace Varnel
