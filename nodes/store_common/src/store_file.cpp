#include "store_common/store_file.h"

#include "varnel_base/binary_archive.h"
#include "varnel_base/varnel_exception.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace Varnel::Graph {

PercentReporter::PercentReporter(int64_t total, std::function<void(double percent)> publish)
    : mTotal(total), mPublish(std::move(publish))
{
}

void PercentReporter::Update(int64_t done)
{
    if (mTotal <= 0) {
        return;
    }
    const int64_t percent = (done * 100) / mTotal;
    if (percent != mLast) {
        mLast = percent;
        mPublish(static_cast<double>(percent));
    }
}

std::string ErrorText(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const VarnelException*>(&error)) {
        return own->message();
    }
    return error.what();
}

namespace {

// A temporary file beside the target, removed unless released.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target)
    {
        std::string pattern = (target.parent_path() / (target.filename().string() + ".tmp.XXXXXX")).string();
        if (target.filename().empty()) {
            return;
        }
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            return;
        }
        ::close(fd);
        mPath = name.data();
    }
    ~TemporaryFile()
    {
        if (!mPath.empty()) {
            std::error_code ignored;
            std::filesystem::remove(mPath, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return mPath; }
    void Release() { mPath.clear(); }

private:
    std::filesystem::path mPath;
};

void SyncFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("Failed to open the saved file for syncing: " + std::string(std::strerror(errno)));
    }
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throw std::runtime_error("Failed to sync the saved file: " + std::string(std::strerror(error)));
    }
}

} // namespace

StoreFileOutcome SaveStoreFile(const std::filesystem::path& path,
                               const std::function<void(std::ostream&)>& write,
                               const std::function<void(int64_t written, int64_t total)>& progress)
{
    SizeCounterStreamBuf counter;
    {
        std::ostream counting(&counter);
        write(counting);
    }
    const auto total = static_cast<int64_t>(counter.mCount);

    TemporaryFile temporary(path);
    if (temporary.Path().empty()) {
        return StoreFileOutcome::NotFound;
    }
    {
        std::filebuf file;
        if (file.open(temporary.Path(), std::ios::out | std::ios::binary | std::ios::trunc) == nullptr) {
            return StoreFileOutcome::NotFound;
        }
        CallbackStreamBuf reporting(&file, [&](uint64_t /*read*/, uint64_t written) {
            progress(static_cast<int64_t>(written), total);
        });
        std::ostream stream(&reporting);
        write(stream);
        if (file.close() == nullptr) {
            throw std::runtime_error("Failed to write the file");
        }
    }
    SyncFile(temporary.Path());
    std::error_code error;
    std::filesystem::rename(temporary.Path(), path, error);
    if (error) {
        throw std::runtime_error("Failed to replace the file: " + error.message());
    }
    temporary.Release();
    return StoreFileOutcome::Done;
}

StoreFileOutcome LoadStoreFile(const std::filesystem::path& path,
                               const std::function<void(std::istream&)>& read,
                               const std::function<void(int64_t read, int64_t total)>& progress)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return StoreFileOutcome::NotFound;
    }
    std::filebuf file;
    if (file.open(path, std::ios::in | std::ios::binary) == nullptr) {
        return StoreFileOutcome::NotFound;
    }
    const auto size = static_cast<int64_t>(file.pubseekoff(0, std::ios::end, std::ios::in));
    if (size <= 0) {
        return StoreFileOutcome::Empty;
    }
    file.pubseekoff(0, std::ios::beg, std::ios::in);
    CallbackStreamBuf reporting(&file, [&](uint64_t bytesRead, uint64_t /*written*/) {
        progress(static_cast<int64_t>(bytesRead), size);
    });
    std::istream stream(&reporting);
    read(stream);
    return StoreFileOutcome::Done;
}

} // namespace Varnel::Graph
