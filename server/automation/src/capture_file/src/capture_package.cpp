/*
 * Packs the pieces of a capture into one zip archive on disk, and unpacks such an archive for
 * reading. Writing checks the contents, puts the metadata as JSON into a temporary directory,
 * lists it with the channel files and the trigger store as archive entries, and builds the archive
 * under a temporary name that is then renamed to the target. Writers of one target take turns
 * through a table of shared locks. Reading extracts into a temporary directory and passes that on
 * to be parsed.
 */
#include "capture_file/capture_package.h"

#include "capture_file/zip_archive.h"
#include "varnel_base/replace_file.h"
#include "varnel_base/utilities.h"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace Varnel::Automation {

namespace {

// One lock per target file, so that two writes to one target in this process
// take turns between creating their temporary file and renaming it.
std::shared_ptr<std::mutex> TargetLock(const std::filesystem::path& target)
{
    static std::mutex mapMutex;  // guards locks
    // The table holds weak pointers, so a mutex lives only as long as some caller of TargetLock
    // keeps the shared pointer it was given.
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    std::error_code error;
    std::filesystem::path key = std::filesystem::absolute(target, error);
    if (error) {
        key = target;
    }
    const std::lock_guard guard(mapMutex);
    // Entries that nobody holds any more are dropped on each call, which keeps the table from
    // growing with every path ever saved to.
    for (auto it = locks.begin(); it != locks.end();) {
        it = it->second.expired() ? locks.erase(it) : std::next(it);
    }
    // Normalising makes spellings such as "/data/x/../a" and "/data/a" share one lock. It works on
    // the text alone, so symbolic links are not resolved.
    std::weak_ptr<std::mutex>& slot = locks[key.lexically_normal().string()];
    std::shared_ptr<std::mutex> lock = slot.lock();
    // The slot is empty when it was just inserted, but also when its last holder let go after the
    // sweep above, since releasing a lock does not take mapMutex.
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

} // namespace

Result<void, std::string> WriteCapturePackage(const std::filesystem::path& target, const VnlCaptureContents& contents)
{
    if (contents.mChannels.empty()) {
        return std::string("The capture has no channel data to save.");
    }
    if (contents.mTriggerStoreFile.empty()) {
        return std::string("The capture has no trigger data to save.");
    }
    const std::string shownTarget = Utilities::EchoedText(target.string());
    std::error_code error;
    // Only a regular file is replaced: a device, FIFO, socket or folder of
    // that name is left alone.
    const std::filesystem::file_status existing = std::filesystem::status(target, error);
    if (std::filesystem::exists(existing) && !std::filesystem::is_regular_file(existing)) {
        return fmt::format("The capture cannot be saved to \"{}\": it exists and is not a regular file.",
                           shownTarget);
    }
    auto buildDirectory = CreateTemporaryCaptureDirectory();
    if (!buildDirectory) {
        return std::string("A temporary directory to build the capture file in could not be created.");
    }

    const std::filesystem::path metadataFile = buildDirectory->Path() / "meta.json";
    {
        const std::string text = SerializeCaptureMetadata(contents);
        std::ofstream stream(metadataFile, std::ios::binary | std::ios::trunc);
        stream.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing before the test flushes the buffer, so that a late failure such as a full disk
        // still shows in the stream's state.
        stream.close();
        if (!stream) {
            return std::string("The capture's metadata could not be written.");
        }
    }

    std::vector<ZipEntrySource> entries;
    // Two entries come on top of the channels, the metadata and the trigger store: 8 channels make
    // 10 entries.
    entries.reserve(contents.mChannels.size() + 2);
    entries.push_back({"meta.json", metadataFile});
    for (const VnlChannel& channel : contents.mChannels) {
        entries.push_back({ChannelDataFileName(channel.mIdentity), channel.mDataFile});
    }
    entries.push_back({"trigger-store.bin", contents.mTriggerStoreFile});

    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), error);
        if (error) {
            return fmt::format("The directory to save the capture into could not be created: {}", error.message());
        }
    }

    const std::shared_ptr<std::mutex> lock = TargetLock(target);
    // The guard is declared after the shared pointer, so the mutex is unlocked before this
    // function's share of it is released.
    const std::lock_guard guard(*lock);
    ReplaceFileOptions options;
    options.mTemporarySuffix = ".partial-XXXXXX";
    const auto replaced = ReplaceFileAtomically(
        target,
        [&entries](const std::filesystem::path& partial, FileDescriptor&) { return CreateZipArchive(partial, entries); },
        options);
    if (replaced.HasValue()) {
        return {};
    }
    const ReplaceFileError& failure = replaced.Error();
    const auto notCreated = [&shownTarget](const std::string& reason) {
        return fmt::format("The capture could not be written to \"{}\". {}", shownTarget, reason);
    };
    switch (failure.mStep) {
    case ReplaceFileStep::CreateTemporary:
        return notCreated(fmt::format("The archive could not be created: {}", failure.mError.message()));
    case ReplaceFileStep::OpenForSync:
    case ReplaceFileStep::Sync:
    case ReplaceFileStep::Replace:
        return fmt::format("The capture file could not be written to {}: {}", shownTarget,
                           failure.mError.message());
    case ReplaceFileStep::Write:
        return notCreated(failure.mWriterMessage);
    case ReplaceFileStep::SyncFolder:
        // The rename lasts only once the folder is synced; a failure there
        // does not undo a complete package.
        break;
    }
    return {};
}

Result<VnlCapturePackage, std::string> ReadCapturePackage(const std::filesystem::path& path)
{
    auto directory = CreateTemporaryCaptureDirectory();
    if (!directory) {
        return std::string("A temporary directory to extract the capture into could not be created.");
    }
    ZipExtractionLimits limits;
    // The margin of 64 leaves room for entries that are not channels, of which WriteCapturePackage
    // adds two.
    limits.mMaxEntries = kMaxPackageChannels + 64;
    auto extracted = ExtractZipArchive(path, directory->Path(), limits);
    if (!extracted.HasValue()) {
        return fmt::format("\"{}\" could not be read as a capture. {}", Utilities::EchoedText(path.string()),
                           extracted.Error());
    }
    // The temporary directory is handed over by move, because the extracted files are still needed
    // after this point; it must not be used here afterwards.
    return ReadExtractedCapturePackage(std::move(*directory));
}

} // namespace Varnel::Automation
