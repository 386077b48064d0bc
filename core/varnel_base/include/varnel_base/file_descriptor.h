#pragma once

// Files below std::filesystem: an owned descriptor, opening, whole writes and
// flushes to the disk. Part of the base library's platform layer (with
// utilities.h, dynamic_library.h and replace_file.h): code elsewhere reaches
// these services through it instead of the system's headers.

#include "varnel_base/result.h"

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace Varnel {

// Owns one open file descriptor (or none) and closes it when destroyed.
// Move-only; a moved-from object holds none. Used by one thread at a time.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : mFd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // The descriptor, -1 when none is held.
    [[nodiscard]] int Get() const { return mFd; }
    [[nodiscard]] bool IsOpen() const { return mFd >= 0; }
    // Closes now and holds none after; the error close() reports (a write
    // that failed late), none when nothing was held.
    [[nodiscard]] std::error_code Close();

private:
    int mFd = -1;
};

enum class FileOpenMode {
    Read,           // an existing file or folder, for reading
    ReadFolder,     // an existing folder only
    WriteTruncate,  // a file for writing, created or emptied; a symbolic link as
                    // the last part of the path is not followed
};

// Opens `path`, closed on exec. A file that WriteTruncate creates gets
// `permissions` less the process's umask. The system's error when it cannot.
[[nodiscard]] Result<FileDescriptor, std::error_code> OpenFile(
    const std::filesystem::path& path, FileOpenMode mode,
    std::filesystem::perms permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// Writes all `size` bytes to `fd`, going on after interrupted and short
// writes; false with errno set when a write fails. Async-signal-safe (no
// allocation, no lock): the crash handler writes its report with it.
[[nodiscard]] bool WriteAll(int fd, const void* data, std::size_t size) noexcept;

// Flushes the file's data to the disk (fsync); the system's error, or none.
[[nodiscard]] std::error_code SyncFile(const FileDescriptor& file);
// Flushes the entries of `folder` (a file created or renamed in it) to the
// disk; the error of opening or of flushing it, or none.
[[nodiscard]] std::error_code SyncFolder(const std::filesystem::path& folder);

} // namespace Varnel
