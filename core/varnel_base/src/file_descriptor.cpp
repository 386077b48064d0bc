/*
 * Owns POSIX file descriptors and wraps opening, writing and syncing with error codes. A
 * descriptor of -1 means nothing is owned, and moves leave that value behind so that one object
 * closes each descriptor. SyncFolder builds on OpenFile and SyncFile.
 */
#include "varnel_base/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Varnel {

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

} // namespace

FileDescriptor::~FileDescriptor()
{
    if (mFd >= 0) {
        ::close(mFd);
    }
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (mFd >= 0) {
            ::close(mFd);
        }
        mFd = std::exchange(other.mFd, -1);
    }
    return *this;
}

std::error_code FileDescriptor::Close()
{
    if (mFd < 0) {
        return {};
    }
    // Linux releases the descriptor even when close fails: it is never
    // closed a second time.
    const int fd = std::exchange(mFd, -1);
    return ::close(fd) == 0 ? std::error_code() : LastError();
}

// The permissions matter only when WriteTruncate creates the file, and the process umask still
// reduces them.
Result<FileDescriptor, std::error_code> OpenFile(const std::filesystem::path& path, FileOpenMode mode,
                                                 std::filesystem::perms permissions)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case FileOpenMode::Read:
        flags |= O_RDONLY;
        break;
    case FileOpenMode::ReadFolder:
        flags |= O_RDONLY | O_DIRECTORY;
        break;
    case FileOpenMode::WriteTruncate:
        // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
        flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
        break;
    }
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions & std::filesystem::perms::mask));
    if (fd < 0) {
        return LastError();
    }
    return FileDescriptor(fd);
}

bool WriteAll(int fd, const void* data, std::size_t size) noexcept
{
    const auto* cursor = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, cursor, size);
        if (written < 0) {
            // A signal arrived before any byte was written, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;  // no progress: never loop on a file that takes nothing
            return false;
        }
        // write may accept only part of the range; the loop continues with the rest.
        cursor += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::error_code SyncFile(const FileDescriptor& file)
{
    return ::fsync(file.Get()) == 0 ? std::error_code() : LastError();
}

std::error_code SyncFolder(const std::filesystem::path& folder)
{
    // An empty path, such as the parent of a bare file name, stands for the current folder.
    auto opened = OpenFile(folder.empty() ? std::filesystem::path(".") : folder, FileOpenMode::ReadFolder);
    if (!opened.HasValue()) {
        return opened.Error();
    }
    return SyncFile(opened.Value());
}

} // namespace Varnel
