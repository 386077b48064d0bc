/*
 * Keeps voltage corrections, one per channel and AFE configuration, in a JSON file named after the
 * device serial, and subtracts them from a calibration profile in memory. Parsing does not check
 * the format version, duplicates or the device's channel count;
 * ValidateMsoDcCalibrationOffsetsFile does that as a separate call, to be made before the offsets
 * are applied. New offsets are merged into the active set by addition, and the result is written
 * through a temporary file that then takes the target's place. Validation failures throw
 * std::runtime_error, file failures std::filesystem::filesystem_error.
 */
#include "mso_device/board/mso_dc_calibration_offsets.h"

#include "board/json_fields.h"

#include "varnel_base/replace_file.h"

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Varnel {

namespace {

constexpr uint32_t kFormatVersion = 1;
// Configuration numbers start at 0, so the last usable one is the count less one.
constexpr uint32_t kMaxConfigNumber = MsoAfeMetadata::AFE_CONFIG_COUNT - 1;
constexpr const char* kInvalidChannelIndex = "MSO DC calibration offset has an invalid channel index";
constexpr const char* kReplaceFailed = "Failed to replace MSO DC calibration offsets file";

bool IsFileNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

// Works byte by byte and turns separators and dots into underscores too, so the serial stays a
// single path component: "AB/1.2" becomes "AB_1_2". Distinct serials can map to one name, as
// "AB/1" and "AB.1" do.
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
    if (channelIndex > UINT8_MAX) {
        throw std::runtime_error(kInvalidChannelIndex);
    }
    // Reached only with a value of at most 255; without the check above, 256 would turn into
    // channel 0.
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
    // Serialize takes a non-const reference because the same function also reads, so the const
    // input is copied first.
    MsoDcCalibrationOffsetsFile copy = file;
    return MsoJson::WriteJsonText([&copy](SerializeData& data) { Serialize(copy, data); });
}

// The channel limit is the caller's channelCount, not the size of the profile's array, so index 2
// is refused for a two-channel device. NaN and infinity are refused as voltages.
void ValidateMsoDcCalibrationOffset(const MsoDcCalibrationOffset& offset, int channelCount)
{
    if (static_cast<int>(offset.mChannelIndex) >= channelCount) {
        throw std::runtime_error(kInvalidChannelIndex);
    }
    if (offset.mConfigNumber > kMaxConfigNumber) {
        throw std::runtime_error("MSO DC calibration offset has an invalid AFE configuration number");
    }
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
        // emplace reports false when the pair is already in the set. A duplicate has to be refused
        // because ApplyMsoDcCalibrationOffsets would subtract both entries.
        if (!seen.emplace(offset.mChannelIndex, offset.mConfigNumber).second) {
            throw std::runtime_error("MSO DC calibration offsets file contains a duplicate channel/configuration");
        }
    }
}

// Added offsets are corrections on top of the active ones, so they are summed: 0.010 V active and
// 0.005 V added give 0.015 V. A pair that is new to the map starts from 0.0. The map also leaves
// the result sorted by channel, then by configuration number.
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
        // A sum of exactly zero corrects nothing and is left out. The merged list can therefore
        // end up empty, which ValidateMsoDcCalibrationOffsetsFile refuses.
        if (sum != 0.0) {
            merged.mOffsets.push_back({key.first, key.second, sum});
        }
    }
    return merged;
}

void ReplaceMsoDcCalibrationOffsetsFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    const auto moved = MoveFileOnto(from, to);
    if (!moved.HasValue()) {
        throw std::filesystem::filesystem_error(kReplaceFailed, from, to, moved.Error().mError);
    }
}

void WriteMsoDcCalibrationOffsetsFile(const std::filesystem::path& path, const MsoDcCalibrationOffsetsFile& file)
{
    const std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent path, and then there is no folder to create.
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            throw std::filesystem::filesystem_error("create_directories", folder, error);
        }
    }
    ReplaceFileOptions options;
    options.mTemporarySuffix = ".tmp";
    const auto written = ReplaceFileAtomically(path, MsoDcCalibrationOffsetsFileToJson(file), options);
    if (written.HasValue()) {
        return;
    }
    const ReplaceFileError& failure = written.Error();
    switch (failure.mStep) {
    // These steps concern the temporary file, so the error names that file alone; a failure in the
    // replacing steps below names both paths.
    case ReplaceFileStep::CreateTemporary:
    case ReplaceFileStep::Write:
    case ReplaceFileStep::OpenForSync:
    case ReplaceFileStep::Sync:
        throw std::filesystem::filesystem_error("Failed to write MSO DC calibration offsets file", failure.mTemporary,
                                                failure.mError);
    case ReplaceFileStep::Replace:
    case ReplaceFileStep::SyncFolder:
        throw std::filesystem::filesystem_error(kReplaceFailed, failure.mTemporary, path, failure.mError);
    }
}

// Changes the profile in place: an offset of 0.02 V turns a translation of 0.50 into 0.48.
// Applying the same file twice shifts the profile twice. A bad index throws after the entries
// before it have been applied.
void ApplyMsoDcCalibrationOffsets(MsoCalibrationProfile& profile, const MsoDcCalibrationOffsetsFile& file)
{
    for (const MsoDcCalibrationOffset& offset : file.mOffsets) {
        if (offset.mChannelIndex >= profile.mAfeChannels.size() || offset.mConfigNumber > kMaxConfigNumber) {
            throw std::out_of_range("invalid array<T, N> subscript");
        }
        profile.mAfeChannels[offset.mChannelIndex]
            .mAfeConfigCalibrations[offset.mConfigNumber]
            .mAdcToVoltageTransform.mTranslation -= offset.mOffsetVolts;
    }
}

} // namespace Varnel
