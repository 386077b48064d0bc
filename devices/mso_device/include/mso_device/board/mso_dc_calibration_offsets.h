#pragma once

// Field corrections of the residual DC error of an oscilloscope channel in one
// AFE configuration, kept per instrument in a JSON file under a storage root:
//   <root>/mso-dc-offsets/<sanitized serial>.json
// with the content, printed compactly,
//   {"formatVersion":1,"deviceSerial":"F0007","offsets":[{"channelIndex":0,
//    "configNumber":5,"offsetVolts":0.01}]}
// The records, their JSON forms, the file's validation, merging, crash-safe
// writing and its application to a calibration profile. The device core's
// MsoDcCalibrationStore drives them. Pure functions and plain records, apart
// from the file writing; any thread.

#include "mso_device/board/mso_calibration_profile.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel {

struct MsoDcCalibrationOffset {
    uint8_t mChannelIndex = 0;   // "/channelIndex", analog channel from 0
    uint32_t mConfigNumber = 0;  // "/configNumber", AFE configuration number 0 to 65
    double mOffsetVolts = 0.0;   // "/offsetVolts", subtracted from the measured voltage

    friend bool operator==(const MsoDcCalibrationOffset&, const MsoDcCalibrationOffset&) = default;
};

struct MsoDcCalibrationOffsetsFile {
    uint32_t mFormatVersion = 1;  // "/formatVersion", only 1 is accepted
    std::string mDeviceSerial;    // "/deviceSerial"
    std::vector<MsoDcCalibrationOffset> mOffsets;  // "/offsets"

    friend bool operator==(const MsoDcCalibrationOffsetsFile&, const MsoDcCalibrationOffsetsFile&) = default;
};

// What happened to the file when the instrument connected.
VARNEL_REFLECTED_ENUM(MsoDcCalibrationActiveStatus, uint8_t,
                      None = 0,
                      Loaded = 1,
                      LoadError = 2);

// A change since the connection that takes effect at the next one.
VARNEL_REFLECTED_ENUM(MsoDcCalibrationPendingChange, uint8_t,
                      None = 0,
                      Updated = 1,
                      Cleared = 2);

struct MsoDcCalibrationState {
    MsoDcCalibrationActiveStatus mActiveStatus = MsoDcCalibrationActiveStatus::None;    // "/activeStatus"
    MsoDcCalibrationPendingChange mPendingChange = MsoDcCalibrationPendingChange::None;  // "/pendingChange"
    std::optional<std::string> mLoadError;  // "/loadError", left out when empty; set only with LoadError

    friend bool operator==(const MsoDcCalibrationState&, const MsoDcCalibrationState&) = default;
};

// The serial with every byte outside A-Z, a-z, 0-9, "-" and "_" replaced by
// "_". An empty serial throws std::runtime_error "MSO device serial is empty".
[[nodiscard]] std::string SanitizeMsoDeviceSerial(std::string_view serial);
// root / "mso-dc-offsets" / (sanitized serial + ".json"); throws as
// SanitizeMsoDeviceSerial.
[[nodiscard]] std::filesystem::path MsoDcCalibrationOffsetsFilePath(const std::filesystem::path& root,
                                                                    std::string_view serial);

// Reads JSON text (a leading UTF-8 byte order mark is skipped) into a new
// record. Fails as the JSON transfer does; text that does not parse reads as
// a document without members ("/formatVersion" absent).
[[nodiscard]] MsoDcCalibrationOffsetsFile ParseMsoDcCalibrationOffsetsFile(const std::string& text);
// The compact JSON text. Every offset must be finite (validate first).
[[nodiscard]] std::string MsoDcCalibrationOffsetsFileToJson(const MsoDcCalibrationOffsetsFile& file);

// Throws std::runtime_error, first failure wins: "Unsupported MSO DC
// calibration offsets format version", "MSO DC calibration offsets file has
// no device serial", "MSO DC calibration offsets file has no offsets", then
// per offset in order ValidateMsoDcCalibrationOffset's failures and "MSO DC
// calibration offsets file contains a duplicate channel/configuration".
void ValidateMsoDcCalibrationOffsetsFile(const MsoDcCalibrationOffsetsFile& file, int channelCount);
// "MSO DC calibration offset has an invalid channel index" (channel >=
// channelCount), "MSO DC calibration offset has an invalid AFE configuration
// number" (above 65), "MSO DC calibration offset voltage is not finite".
void ValidateMsoDcCalibrationOffset(const MsoDcCalibrationOffset& offset, int channelCount);

// The active offsets (a later duplicate key overwrites an earlier one) plus
// the added ones, summed per (channel, configuration), ordered by channel then
// configuration, without the sums that are exactly zero; format version 1 and
// the active record's serial.
[[nodiscard]] MsoDcCalibrationOffsetsFile MergeMsoDcCalibrationOffsets(
    const MsoDcCalibrationOffsetsFile& active, const std::vector<MsoDcCalibrationOffset>& added);

// Creates the parent folders (std::filesystem::filesystem_error
// "create_directories"), writes the JSON text to "<path>.tmp" beside the
// target, syncs it and replaces the target with it (ReplaceFileAtomically).
// A failure before the rename throws std::filesystem::filesystem_error
// "Failed to write MSO DC calibration offsets file" with the temporary path,
// one of the rename or the folder's sync the error of
// ReplaceMsoDcCalibrationOffsetsFile. The temporary file, once made, is
// removed (a failure to remove it is ignored); the old file is kept.
void WriteMsoDcCalibrationOffsetsFile(const std::filesystem::path& path, const MsoDcCalibrationOffsetsFile& file);
// Renames `from` over `to`, replacing it atomically, and syncs the folder so
// the rename is on disk before returning. Throws
// std::filesystem::filesystem_error "Failed to replace MSO DC calibration
// offsets file" with both paths and the system error; a failed sync of the
// folder throws the same, with the rename already done.
void ReplaceMsoDcCalibrationOffsetsFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Subtracts each offset from the translation of its channel's and
// configuration's transform, in order. A channel above 3 or configuration
// above 65 throws std::out_of_range "invalid array<T, N> subscript" with the
// offsets before it applied.
void ApplyMsoDcCalibrationOffsets(MsoCalibrationProfile& profile, const MsoDcCalibrationOffsetsFile& file);

// "/channelIndex" travels as an unsigned integer; a value above 255 throws
// std::runtime_error "MSO DC calibration offset has an invalid channel index"
// rather than naming another channel.
template <> void Serialize<MsoDcCalibrationOffset>(MsoDcCalibrationOffset& target, SerializeData& data);
template <> void Serialize<MsoDcCalibrationOffsetsFile>(MsoDcCalibrationOffsetsFile& target, SerializeData& data);
// Enumerators by name; an empty load error is left out, null reads as empty.
template <> void Serialize<MsoDcCalibrationState>(MsoDcCalibrationState& target, SerializeData& data);

} // namespace Varnel
