#include "capture_file/capture_package.h"

#include "capture_file/zip_archive.h"
#include "varnel_base/utilities.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    std::error_code error;
    std::filesystem::path key = std::filesystem::absolute(target, error);
    if (error) {
        key = target;
    }
    const std::lock_guard guard(mapMutex);
    for (auto it = locks.begin(); it != locks.end();) {
        it = it->second.expired() ? locks.erase(it) : std::next(it);
    }
    std::weak_ptr<std::mutex>& slot = locks[key.lexically_normal().string()];
    std::shared_ptr<std::mutex> lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

// Flushes a file (or folder) to the disk; the error when it cannot.
std::error_code SyncPath(const std::filesystem::path& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return std::error_code(errno, std::generic_category());
    }
    std::error_code error;
    if (::fsync(fd) != 0) {
        error = std::error_code(errno, std::generic_category());
    }
    ::close(fd);
    return error;
}

void RemoveIgnoringErrors(const std::filesystem::path& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Creates a new, empty file "<target>.partial-XXXXXX" next to the target with
// a unique name (never an existing file); its path, or why it cannot.
Result<std::filesystem::path, std::string> CreateTemporarySibling(const std::filesystem::path& target)
{
    std::string pattern = target.string() + ".partial-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return fmt::format("The archive could not be created: {}",
                           std::error_code(errno, std::generic_category()).message());
    }
    ::close(fd);
    return std::filesystem::path(pattern);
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
        stream.close();
        if (!stream) {
            return std::string("The capture's metadata could not be written.");
        }
    }

    std::vector<ZipEntrySource> entries;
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
    const std::lock_guard guard(*lock);
    const std::string notCreated = fmt::format("The capture could not be written to \"{}\". ", shownTarget);
    auto temporary = CreateTemporarySibling(target);
    if (!temporary.HasValue()) {
        return notCreated + temporary.Error();
    }
    const std::filesystem::path& partial = temporary.Value();
    auto created = CreateZipArchive(partial, entries);
    if (!created.HasValue()) {
        RemoveIgnoringErrors(partial);
        return notCreated + created.Error();
    }
    const std::string notPlaced = fmt::format("The capture file could not be written to {}: ", shownTarget);
    if (const std::error_code synced = SyncPath(partial, O_RDONLY)) {
        RemoveIgnoringErrors(partial);
        return notPlaced + synced.message();
    }
    std::filesystem::rename(partial, target, error);
    if (error) {
        RemoveIgnoringErrors(partial);
        return notPlaced + error.message();
    }
    // The rename itself lasts only once the folder is synced; a failure here
    // does not undo a complete package.
    (void)SyncPath(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."),
                   O_RDONLY | O_DIRECTORY);
    return {};
}

Result<VnlCapturePackage, std::string> ReadCapturePackage(const std::filesystem::path& path)
{
    auto directory = CreateTemporaryCaptureDirectory();
    if (!directory) {
        return std::string("A temporary directory to extract the capture into could not be created.");
    }
    ZipExtractionLimits limits;
    limits.mMaxEntries = kMaxPackageChannels + 64;
    auto extracted = ExtractZipArchive(path, directory->Path(), limits);
    if (!extracted.HasValue()) {
        return fmt::format("\"{}\" could not be read as a capture. {}", Utilities::EchoedText(path.string()),
                           extracted.Error());
    }
    return ReadExtractedCapturePackage(std::move(*directory));
}

} // namespace Varnel::Automation
