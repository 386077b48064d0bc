/*
 * Stores per-device DC offsets as a JSON file and applies them to a calibration profile. Parsing
 * checks little beyond the structure, so a loaded file should pass validation before it is merged
 * or applied. Merging adds new corrections to the active ones and gives a fresh file object, which
 * is written to a temporary file, synced and renamed over the old one. Applying changes the
 * profile in place and keeps no record of it, so doing it twice subtracts the offsets twice.
 * Failures are reported by exceptions throughout.
 */
#include "mso_device/mso_dc_calibration_offsets.h"

#include "json_fields.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Varnel {

namespace {

constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kMaxConfigNumber = MsoAfeMetadata::AFE_CONFIG_COUNT - 1;
constexpr const char* kInvalidChannelIndex = "MSO DC calibration offset has an invalid channel index";

bool IsFileNameCharacter(char c)
{
    // Dots and slashes are excluded, so a cleaned serial stays a single path component.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::error_code LastError()
{
    return {errno, std::generic_category()};
}

// Writes all of `text` to a new or truncated file and syncs it to disk.
void WriteSynced(const std::filesystem::path& path, const std::string& text)
{
    const auto fail = [&path](std::error_code error) {
        throw std::filesystem::filesystem_error("Failed to write MSO DC calibration offsets file", path, error);
    };
    // O_TRUNC discards what an interrupted earlier write may have left, and O_NOFOLLOW makes the
    // call fail if the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        fail(LastError());
    }
    std::size_t written = 0;
    // A write may take only part of the data, so the loop goes on from the bytes already accepted
    // and retries when a signal interrupts it.
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // The error is saved first because close may overwrite errno.
            const std::error_code error = LastError();
            ::close(fd);
            fail(error);
        }
        written += static_cast<std::size_t>(count);
    }
    if (::fsync(fd) != 0) {
        const std::error_code error = LastError();
        ::close(fd);
        fail(error);
    }
    if (::close(fd) != 0) {
        fail(LastError());
    }
}

} // namespace

// Replaces each other byte by an underscore, so the length stays the same and "AB/1" becomes
// "AB_1". An empty serial throws, as it would leave a file name without a stem.
std::string SanitizeMsoDeviceSerial(std::string_view serial)
{
    if (serial.empty()) {
        throw std::runtime_error("MSO device serial is empty");
    }
    std::string sanitized(serial);
    for (char& c : sanitized) {
        if (!IsFileNameCharacter(c)) {
            c = '_';
        }
    }
    return sanitized;
}

std::filesystem::path MsoDcCalibrationOffsetsFilePath(const std::filesystem::path& root, std::string_view serial)
{
    return root / "mso-dc-offsets" / (SanitizeMsoDeviceSerial(serial) + ".json");
}

template <>
void Serialize<MsoDcCalibrationOffset>(MsoDcCalibrationOffset& target, SerializeData& data)
{
    // Read wide and refused when too big: narrowing would name another channel.
    uint32_t channelIndex = target.mChannelIndex;
    SerializeField(channelIndex, "/channelIndex", data);
    // For example, 257 would become channel 1. When writing, the value comes from an 8-bit member
    // and cannot exceed the limit.
    if (channelIndex > UINT8_MAX) {
        throw std::runtime_error(kInvalidChannelIndex);
    }
    target.mChannelIndex = static_cast<uint8_t>(channelIndex);
    SerializeField(target.mConfigNumber, "/configNumber", data);
    SerializeField(target.mOffsetVolts, "/offsetVolts", data);
}

template <>
void Serialize<MsoDcCalibrationOffsetsFile>(MsoDcCalibrationOffsetsFile& target, SerializeData& data)
{
    SerializeField(target.mFormatVersion, "/formatVersion", data);
    SerializeField(target.mDeviceSerial, "/deviceSerial", data);
    SerializeField(target.mOffsets, "/offsets", data);
}

template <>
void Serialize<MsoDcCalibrationState>(MsoDcCalibrationState& target, SerializeData& data)
{
    SerializeField(target.mActiveStatus, "/activeStatus", data);
    SerializeField(target.mPendingChange, "/pendingChange", data);
    SerializeField(target.mLoadError, "/loadError", data);
}

MsoDcCalibrationOffsetsFile ParseMsoDcCalibrationOffsetsFile(const std::string& text)
{
    MsoDcCalibrationOffsetsFile file;
    MsoJson::ReadJsonText(text, [&file](SerializeData& data) { Serialize(file, data); });
    return file;
}

std::string MsoDcCalibrationOffsetsFileToJson(const MsoDcCalibrationOffsetsFile& file)
{
    // Serialize works in both directions and so takes a mutable reference; the copy keeps the
    // caller's object const.
    MsoDcCalibrationOffsetsFile copy = file;
    return MsoJson::WriteJsonText([&copy](SerializeData& data) { Serialize(copy, data); });
}

void ValidateMsoDcCalibrationOffset(const MsoDcCalibrationOffset& offset, int channelCount)
{
    if (static_cast<int>(offset.mChannelIndex) >= channelCount) {
        throw std::runtime_error(kInvalidChannelIndex);
    }
    if (offset.mConfigNumber > kMaxConfigNumber) {
        throw std::runtime_error("MSO DC calibration offset has an invalid AFE configuration number");
    }
    // NaN or infinity would spread through the translation into each voltage computed with it.
    if (!std::isfinite(offset.mOffsetVolts)) {
        throw std::runtime_error("MSO DC calibration offset voltage is not finite");
    }
}

void ValidateMsoDcCalibrationOffsetsFile(const MsoDcCalibrationOffsetsFile& file, int channelCount)
{
    if (file.mFormatVersion != kFormatVersion) {
        throw std::runtime_error("Unsupported MSO DC calibration offsets format version");
    }
    if (file.mDeviceSerial.empty()) {
        throw std::runtime_error("MSO DC calibration offsets file has no device serial");
    }
    if (file.mOffsets.empty()) {
        throw std::runtime_error("MSO DC calibration offsets file has no offsets");
    }
    std::set<std::pair<uint8_t, uint32_t>> seen;
    for (const MsoDcCalibrationOffset& offset : file.mOffsets) {
        ValidateMsoDcCalibrationOffset(offset, channelCount);
        // A repeated pair would be subtracted twice when applied, whereas merging would keep only
        // the last active entry.
        if (!seen.emplace(offset.mChannelIndex, offset.mConfigNumber).second) {
            throw std::runtime_error("MSO DC calibration offsets file contains a duplicate channel/configuration");
        }
    }
}

// Sums offsets per channel and configuration, with the result sorted by that pair. An active 0.5 V
// with an added 0.25 V gives 0.75 V; a pair known only from the added list starts from zero.
MsoDcCalibrationOffsetsFile MergeMsoDcCalibrationOffsets(const MsoDcCalibrationOffsetsFile& active,
                                                         const std::vector<MsoDcCalibrationOffset>& added)
{
    std::map<std::pair<uint8_t, uint32_t>, double> volts;
    for (const MsoDcCalibrationOffset& offset : active.mOffsets) {
        volts[{offset.mChannelIndex, offset.mConfigNumber}] = offset.mOffsetVolts;
    }
    for (const MsoDcCalibrationOffset& offset : added) {
        volts[{offset.mChannelIndex, offset.mConfigNumber}] += offset.mOffsetVolts;
    }
    MsoDcCalibrationOffsetsFile merged;
    merged.mFormatVersion = kFormatVersion;
    merged.mDeviceSerial = active.mDeviceSerial;
    for (const auto& [key, sum] : volts) {
        // Corrections that cancel exactly are dropped. If none remain, the result has no offsets,
        // and ValidateMsoDcCalibrationOffsetsFile refuses such a file.
        if (sum != 0.0) {
            merged.mOffsets.push_back({key.first, key.second, sum});
        }
    }
    return merged;
}

void ReplaceMsoDcCalibrationOffsetsFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    constexpr const char* kFailed = "Failed to replace MSO DC calibration offsets file";
    std::error_code error;
    // On POSIX systems the rename replaces an existing target in one step, so a reader sees either
    // the old content or the new. If syncing the folder fails afterwards, the exception is thrown
    // with the new file already in place.
    std::filesystem::rename(from, to, error);
    if (error) {
        throw std::filesystem::filesystem_error(kFailed, from, to, error);
    }
    // The rename is durable only once the folder holding it is on disk.
    std::filesystem::path folder = to.parent_path();
    // A bare file name has an empty parent path, which cannot be opened; the current directory is
    // meant.
    if (folder.empty()) {
        folder = ".";
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw std::filesystem::filesystem_error(kFailed, from, to, LastError());
    }
    if (::fsync(fd) != 0) {
        error = LastError();
        ::close(fd);
        throw std::filesystem::filesystem_error(kFailed, from, to, error);
    }
    ::close(fd);
}

void WriteMsoDcCalibrationOffsetsFile(const std::filesystem::path& path, const MsoDcCalibrationOffsetsFile& file)
{
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            throw std::filesystem::filesystem_error("create_directories", folder, error);
        }
    }
    // Placed beside the target so that both are in the same folder, since a rename cannot cross
    // file systems.
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    try {
        WriteSynced(temporary, MsoDcCalibrationOffsetsFileToJson(file));
        ReplaceMsoDcCalibrationOffsetsFile(temporary, path);
    } catch (...) {
        // Removing with an error code does not throw, so the original exception is the one passed
        // on. After a completed rename there is nothing left to remove.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

void ApplyMsoDcCalibrationOffsets(MsoCalibrationProfile& profile, const MsoDcCalibrationOffsetsFile& file)
{
    for (const MsoDcCalibrationOffset& offset : file.mOffsets) {
        // Checked per entry during the loop, so entries ahead of an invalid one have already been
        // applied when this throws.
        if (offset.mChannelIndex >= profile.mAfeChannels.size() || offset.mConfigNumber > kMaxConfigNumber) {
            throw std::out_of_range("invalid array<T, N> subscript");
        }
        // The stored value is the error to take away: an offset of 0.25 V lowers the translation
        // by 0.25, and a negative one raises it.
        profile.mAfeChannels[offset.mChannelIndex]
            .mAfeConfigCalibrations[offset.mConfigNumber]
            .mAdcToVoltageTransform.mTranslation -= offset.mOffsetVolts;
    }
}

} // namespace Varnel
