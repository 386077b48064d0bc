#pragma once

// Packing a list of files into one zip archive and unpacking an archive into
// a folder, over libzip. They know nothing of captures; every failure is a
// Result whose error is a ready-to-show sentence. Extraction treats the
// archive as untrusted: entry names that would land outside the folder are
// refused, files are opened without following links, and an entry whose data
// is longer or shorter than its declared size, or fails its CRC, is refused.
// Any thread; no shared state.

#include "varnel_base/result.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace Varnel::Automation {

// One entry to create: its name in the archive (UTF-8) and the file whose
// whole content becomes its data.
struct ZipEntrySource {
    std::string mName;
    std::filesystem::path mSource;
};

// Bounds that extraction checks before it writes anything.
struct ZipExtractionLimits {
    uint64_t mMaxEntries = 4096;
    // The declared sizes of all entries together; further capped by the free
    // space of the destination.
    uint64_t mMaxTotalBytes = UINT64_MAX;
};

// Writes the entries in list order, each deflated at level 1; a later entry of
// the same name replaces an earlier one. Nothing is written at `archive`
// unless the whole archive is: a failure leaves a file there unchanged.
[[nodiscard]] Result<void, std::string> CreateZipArchive(const std::filesystem::path& archive,
                                                         std::span<const ZipEntrySource> entries);

// Extracts every entry into `destination` (made with missing parents). Stops
// at the first failing entry and leaves what it wrote; the caller removes the
// folder.
[[nodiscard]] Result<void, std::string> ExtractZipArchive(const std::filesystem::path& archive,
                                                          const std::filesystem::path& destination,
                                                          const ZipExtractionLimits& limits = {});

// `base` joined with the entry name, where both '/' and '\' separate; refuses
// absolute names (a leading separator, a drive letter, "//server") and any
// ".." element.
[[nodiscard]] Result<std::filesystem::path, std::string> ResolveArchiveEntryPath(const std::filesystem::path& base,
                                                                                 std::string_view entryName);

} // namespace Varnel::Automation
