#pragma once

// A capture package: one zip archive with "meta.json", one data file per
// channel and the trigger store "trigger-store.bin". WriteCapturePackage
// builds it from a capture's contents; ReadCapturePackage extracts and reads
// one (format versions 4 to 22; version 22 is written). Packages are
// untrusted: every problem of a read is an error sentence for the user, never
// an exception. Both run off the App thread, on the calling thread.

#include "capture_file/capture_file_helpers.h"

#include "automation_analyzer/analyzer_records.h"
#include "automation_analyzer/hla_configuration.h"
#include "automation_app/capture_records.h"
#include "varnel_base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Varnel::Automation {

// One channel of a package.
struct VnlChannel {
    ChannelIdentity mIdentity;
    // The data collection that holds the channel's samples.
    std::optional<std::string> mDataId;
    // On save a file in the save's folder; after a read a file in the
    // extraction folder.
    std::filesystem::path mDataFile;
};

// What WriteCapturePackage takes.
struct VnlCaptureContents {
    // Everything but its markers is written.
    VnlCaptureMetadata mMetadata;
    std::vector<VnlChannel> mChannels;
    std::filesystem::path mTriggerStoreFile;
    // Seconds after the capture start.
    std::optional<double> mDigitalTriggerSeconds;
    // The markers written.
    std::vector<CaptureMarker> mMarkers;
    // (begin, end) in seconds after the capture start of the channels' data.
    std::optional<std::pair<double, double>> mDataTimeRange;
    // Oscilloscope rows get an analog scale from the scope channel settings.
    bool mUsesMsoChannelSettings = false;
    std::vector<PersistedAnalyzer> mAnalyzers;
    std::vector<PersistedHla> mHighLevelAnalyzers;
};

// What ReadCapturePackage yields. Destroying it removes the extraction folder
// with the channel files and the trigger store.
struct VnlCapturePackage {
    TemporaryDirectory mDirectory;
    std::vector<VnlChannel> mChannels;
    // Its markers are the package's.
    VnlCaptureMetadata mMetadata;
    std::optional<double> mDigitalTriggerSeconds;
    std::optional<std::filesystem::path> mTriggerStoreFile;
    std::vector<PersistedAnalyzer> mAnalyzers;
    std::vector<PersistedHla> mHighLevelAnalyzers;
};

// Bounds a read checks before it uses a count.
inline constexpr size_t kMaxPackageChannels = 512;
// Protocol analyzers, and separately high level analyzers, a package may list:
// as many as a capture holds.
inline constexpr size_t kMaxPackageAnalyzers = kMaxCaptureAnalyzers;
inline constexpr uint64_t kMaxMetadataBytes = 64ull * 1024 * 1024;

// The compact meta.json text (version 22) of the contents. A Kavro capture's
// channels must all be LegacyChannel identities (asserted).
[[nodiscard]] std::string SerializeCaptureMetadata(const VnlCaptureContents& contents);

// Writes the package to a new "<target>.partial-XXXXXX" beside the target,
// syncs it and renames it onto `target`; a failure leaves a file at `target`
// unchanged and no partial file behind. The channel files
// and the trigger store are only read.
[[nodiscard]] Result<void, std::string> WriteCapturePackage(const std::filesystem::path& target,
                                                            const VnlCaptureContents& contents);

// Extracts the package into a new temporary folder and reads its meta.json.
[[nodiscard]] Result<VnlCapturePackage, std::string> ReadCapturePackage(const std::filesystem::path& path);

// The meta.json reading of ReadCapturePackage over a folder that already
// holds the extracted package; the package takes the folder over.
[[nodiscard]] Result<VnlCapturePackage, std::string> ReadExtractedCapturePackage(TemporaryDirectory directory);

} // namespace Varnel::Automation
