/*
 * Replaces a file so that its name leads to the old content or the new, not to a half-written mix.
 * A temporary file is made beside the target, filled by the caller's writer, closed, opened again,
 * synced and renamed onto the target, and then the folder is synced. Content is synced before the
 * rename so that a crash does not leave the target's name on data that never reached the disk.
 * Failures are returned with the step, the error and the temporary path.
 */
#include "varnel_base/replace_file.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace Varnel {

namespace {

constexpr std::string_view kUniquePart = "XXXXXX";

// Call it straight after the failing call, before another one overwrites errno.
std::error_code LastError() { return {errno, std::generic_category()}; }

ReplaceFileError Failure(ReplaceFileStep step, std::error_code error, const std::filesystem::path& temporary)
{
    return {step, error, {}, temporary};
}

// Removes the temporary file on every way out until it is renamed.
class TemporaryFileGuard {
public:
    explicit TemporaryFileGuard(std::filesystem::path path) : mPath(std::move(path)) {}
    ~TemporaryFileGuard()
    {
        if (!mPath.empty()) {
            std::error_code ignored;
            // The overload with an error code does not throw, as a destructor needs.
            std::filesystem::remove(mPath, ignored);
        }
    }
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

    // An empty path is the mark that nothing is left to remove.
    void Release() { mPath.clear(); }

private:
    std::filesystem::path mPath;
};

// The temporary file beside `target`, open for writing, with its path; the
// path tried and the error when it cannot be made.
Result<std::pair<std::filesystem::path, FileDescriptor>, ReplaceFileError> CreateTemporary(
    const std::filesystem::path& target, const std::string& suffix)
{
    std::filesystem::path path = target;
    path += suffix;
    // For a target such as "dir/" the suffix would become the whole name of a file inside the
    // folder.
    if (target.filename().empty()) {
        return Failure(ReplaceFileStep::CreateTemporary, std::make_error_code(std::errc::invalid_argument), path);
    }
    const std::size_t unique = suffix.rfind(kUniquePart);
    if (unique == std::string::npos) {
        // Without the unique part the name is just target plus suffix. All permissions less the
        // execute bits leaves mode 0666.
        auto opened = OpenFile(path, FileOpenMode::WriteTruncate,
                               std::filesystem::perms::all & ~(std::filesystem::perms::owner_exec |
                                                               std::filesystem::perms::group_exec |
                                                               std::filesystem::perms::others_exec));
        if (!opened.HasValue()) {
            return Failure(ReplaceFileStep::CreateTemporary, opened.Error(), path);
        }
        return std::pair(std::move(path), std::move(opened).Value());
    }
    std::string name = path.string();
    // The count of characters after the unique part, which mkostemps must be told: ".XXXXXX.tmp"
    // has 11, so 11 - 1 - 6 = 4.
    const auto suffixLength = static_cast<int>(suffix.size() - unique - kUniquePart.size());
    // mkostemps writes the characters it chose into `name`, so from here `name` and not `path` is
    // the real file.
    const int fd = ::mkostemps(name.data(), suffixLength, O_CLOEXEC);
    if (fd < 0) {
        return Failure(ReplaceFileStep::CreateTemporary, LastError(), path);
    }
    return std::pair(std::filesystem::path(name), FileDescriptor(fd));
}

} // namespace

Result<void, ReplaceFileError> ReplaceFileAtomically(const std::filesystem::path& target,
                                                     const ReplaceFileWriter& write,
                                                     const ReplaceFileOptions& options)
{
    auto created = CreateTemporary(target, options.mTemporarySuffix);
    if (!created.HasValue()) {
        return created.Error();
    }
    auto [temporary, file] = std::move(created).Value();
    // From here an early return, or an exception from the writer, removes the temporary.
    TemporaryFileGuard guard(temporary);

    auto written = write(temporary, file);
    if (!written.HasValue()) {
        return ReplaceFileError{ReplaceFileStep::Write, {}, written.Error(), temporary};
    }
    // Closing can report a delayed write error, so it counts as part of the write step.
    if (const std::error_code closed = file.Close()) {
        return Failure(ReplaceFileStep::Write, closed, temporary);
    }
    // Opened again by path: a writer may have put a file of its own there.
    auto reopened = OpenFile(temporary, FileOpenMode::Read);
    if (!reopened.HasValue()) {
        return Failure(ReplaceFileStep::OpenForSync, reopened.Error(), temporary);
    }
    if (const std::error_code synced = SyncFile(reopened.Value())) {
        return Failure(ReplaceFileStep::Sync, synced, temporary);
    }
    auto moved = MoveFileOnto(temporary, target);
    // A failure to sync the folder comes after the rename: the target is already replaced and the
    // temporary name is gone, though the caller still gets the error.
    if (moved.HasValue() || moved.Error().mStep == ReplaceFileStep::SyncFolder) {
        guard.Release();
    }
    return moved;
}

Result<void, ReplaceFileError> ReplaceFileAtomically(const std::filesystem::path& target, std::string_view content,
                                                     const ReplaceFileOptions& options)
{
    // The writer can report only text, so the system error is kept here and put into the result
    // afterwards.
    std::error_code writeError;
    auto replaced = ReplaceFileAtomically(
        target,
        [&](const std::filesystem::path&, FileDescriptor& file) -> Result<void, std::string> {
            if (!WriteAll(file.Get(), content.data(), content.size())) {
                writeError = LastError();
                return std::string();
            }
            return {};
        },
        options);
    // A failed close is a write step too, but leaves `writeError` empty and keeps its own code.
    if (!replaced.HasValue() && replaced.Error().mStep == ReplaceFileStep::Write && writeError) {
        ReplaceFileError error = replaced.Error();
        error.mError = writeError;
        return error;
    }
    return replaced;
}

Result<void, ReplaceFileError> MoveFileOnto(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // rename works only within one file system, which is why the temporary is made beside the
    // target.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return Failure(ReplaceFileStep::Replace, LastError(), from);
    }
    // The new name is an entry of the folder, so the folder must be synced for the rename to
    // survive a crash.
    if (const std::error_code synced = SyncFolder(to.parent_path())) {
        return Failure(ReplaceFileStep::SyncFolder, synced, from);
    }
    return {};
}

} // namespace Varnel
