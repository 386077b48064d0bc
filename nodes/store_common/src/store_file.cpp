/*
 * Moves a store's data between streams and files while counting the bytes that pass. A save runs
 * the writer into a counter first, which gives the total, then into a temporary file that replaces
 * the target. A load takes its total from the file's size and hands the reader a counting stream.
 * Both hand raw byte counts to their caller, which can turn them into percents with
 * PercentReporter. A file that cannot be opened comes back as an outcome, while failures later in
 * a save are thrown, and ErrorText turns those into status text.
 */
#include "store_common/store_file.h"

#include "varnel_base/binary_archive.h"
#include "varnel_base/replace_file.h"
#include "varnel_base/varnel_exception.h"

#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Varnel::Graph {

PercentReporter::PercentReporter(int64_t total, std::function<void(double percent)> publish)
    : mTotal(total), mPublish(std::move(publish))
{
}

void PercentReporter::Update(int64_t done)
{
    // Without a positive total there is no percentage, and a total of 0 would divide by zero
    // below.
    if (mTotal <= 0) {
        return;
    }
    // Multiplied before dividing, and cut to whole percents: with a total of 1000, done = 7 gives
    // 0 and publishes nothing, done = 14 gives 1. A large step publishes just the percent it
    // reaches, so thirds give 33, 66, 100.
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

StoreFileOutcome SaveStoreFile(const std::filesystem::path& path,
                               const std::function<void(std::ostream&)>& write,
                               const std::function<void(int64_t written, int64_t total)>& progress)
{
    // Both passes have to produce the same number of bytes, or the progress of the second pass
    // does not end at 100 percent.
    SizeCounterStreamBuf counter;
    {
        std::ostream counting(&counter);
        write(counting);
    }
    const auto total = static_cast<int64_t>(counter.mCount);

    ReplaceFileOptions options;
    options.mTemporarySuffix = ".tmp.XXXXXX";
    const auto saved = ReplaceFileAtomically(
        path,
        [&](const std::filesystem::path& temporary, FileDescriptor&) -> Result<void, std::string> {
            std::filebuf file;
            if (file.open(temporary, std::ios::out | std::ios::binary | std::ios::trunc) == nullptr) {
                return std::string("The temporary file cannot be opened.");
            }
            CallbackStreamBuf reporting(&file, [&](uint64_t /*read*/, uint64_t written) {
                progress(static_cast<int64_t>(written), total);
            });
            std::ostream stream(&reporting);
            write(stream);
            // close() writes out what the filebuf still holds, so a failure of that last write
            // shows up here. It is thrown because an error returned from this function is reported
            // as NotFound below.
            if (file.close() == nullptr) {
                throw std::runtime_error("Failed to write the file");
            }
            return {};
        },
        options);
    if (saved.HasValue()) {
        return StoreFileOutcome::Done;
    }
    const ReplaceFileError& failure = saved.Error();
    switch (failure.mStep) {
    case ReplaceFileStep::CreateTemporary:
        return StoreFileOutcome::NotFound;
    case ReplaceFileStep::Write:
        // The writer refuses only a temporary file it cannot open.
        if (failure.mError) {
            throw std::runtime_error("Failed to write the file");
        }
        return StoreFileOutcome::NotFound;
    case ReplaceFileStep::OpenForSync:
        throw std::runtime_error("Failed to open the saved file for syncing: " + failure.mError.message());
    case ReplaceFileStep::Sync:
        throw std::runtime_error("Failed to sync the saved file: " + failure.mError.message());
    case ReplaceFileStep::Replace:
        throw std::runtime_error("Failed to replace the file: " + failure.mError.message());
    case ReplaceFileStep::SyncFolder:
        // The file is replaced; its folder's flush is not waited for.
        break;
    }
    return StoreFileOutcome::Done;
}

StoreFileOutcome LoadStoreFile(const std::filesystem::path& path,
                               const std::function<void(std::istream&)>& read,
                               const std::function<void(int64_t read, int64_t total)>& progress)
{
    std::error_code error;
    // A directory can sometimes be opened like a file, so it is ruled out first. With the error
    // code, a path that cannot be examined gives false and goes on to the open below.
    if (std::filesystem::is_directory(path, error)) {
        return StoreFileOutcome::NotFound;
    }
    std::filebuf file;
    if (file.open(path, std::ios::in | std::ios::binary) == nullptr) {
        return StoreFileOutcome::NotFound;
    }
    const auto size = static_cast<int64_t>(file.pubseekoff(0, std::ios::end, std::ios::in));
    // A failed seek gives -1, so a file whose size cannot be found also counts as Empty.
    if (size <= 0) {
        return StoreFileOutcome::Empty;
    }
    // Finding the size left the position at the end; the reader has to start at the first byte.
    file.pubseekoff(0, std::ios::beg, std::ios::in);
    CallbackStreamBuf reporting(&file, [&](uint64_t bytesRead, uint64_t /*written*/) {
        progress(static_cast<int64_t>(bytesRead), size);
    });
    std::istream stream(&reporting);
    read(stream);
    return StoreFileOutcome::Done;
}

} // namespace Varnel::Graph
