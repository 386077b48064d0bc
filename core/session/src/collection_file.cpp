/*
 * Writes and reads a collection file around a body that the caller supplies, and turns failures
 * inside the transfer into an error value. A write first runs the body against a counting buffer
 * to learn the total size, then runs it again into the file; a read takes the total from the
 * file's length. In both directions the stream buffer passes its running byte totals to
 * ProgressAdapter, which calls the caller's progress function. An empty optional as the result
 * means success.
 */
#include "session/collection_file.h"

#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <ostream>

namespace Varnel {

namespace {

// Turns the running byte totals of a transfer into progress fractions,
// reported whenever the whole percent changes, so the last report of a
// complete transfer is exactly 1.0.
class ProgressAdapter {
public:
    // The last percent is held by reference because the adapter is handed over to the stream
    // buffer, while the calling function reads the value after the transfer. `progress` is held by
    // reference too and must outlive the adapter.
    ProgressAdapter(int32_t& lastReportedPercent, uint64_t total,
                    const CollectionFileProgress& progress, bool reading)
        : mLastReportedPercent(lastReportedPercent), mTotal(total), mProgress(progress),
          mReading(reading) {}

    void operator()(uint64_t bytesRead, uint64_t bytesWritten) const {
        const uint64_t done = mReading ? bytesRead : bytesWritten;
        if (mTotal == 0) {
            return;
        }
        // A short read counts the bytes asked for, which may run past the end.
        const double fraction =
            std::min(1.0, static_cast<double>(done) / static_cast<double>(mTotal));
        // The cast drops the fraction, so 555 of 1000 bytes counts as 55 percent and 100 is
        // reached just when the total is. The callers start the last percent at 0, so nothing is
        // reported before the first full percent.
        const auto percent = static_cast<int32_t>(fraction * 100.0);
        if (percent != mLastReportedPercent) {
            mLastReportedPercent = percent;
            mProgress(percent == 100 ? 1.0 : fraction);
        }
    }

private:
    int32_t& mLastReportedPercent;
    uint64_t mTotal;
    const CollectionFileProgress& mProgress;
    bool mReading;
};

std::string PathText(const std::filesystem::path& path) {
    return path.string();
}

} // namespace

std::string ExceptionMessage(const std::exception& error) {
    // The project's own exceptions carry their text in message(), others give it through what().
    if (const auto* ours = dynamic_cast<const VarnelException*>(&error)) {
        return ours->message();
    }
    return error.what();
}

uint64_t MeasureCollectionFile(BinaryFileType fileType, const CollectionBodyWriter& body) {
    Graph::SizeCounterStreamBuf counter;
    {
        // The archive and the stream end with this scope, so whatever they write on destruction is
        // in the count before it is read.
        std::ostream stream(&counter);
        VarnelBinaryOutputArchive archive(stream, fileType);
        body(archive);
    }
    return counter.mCount;
}

std::optional<CollectionFileError> WriteCollectionFile(const std::filesystem::path& path,
                                                       BinaryFileType fileType,
                                                       const CollectionBodyWriter& body,
                                                       const CollectionFileProgress& progress) {
    VARNEL_LOG_INFO(Loggers::store, "Serializing data to file: {}", PathText(path));
    try {
        VARNEL_LOG_INFO(Loggers::store, "Serialize: Determining size of serialized data");
        // The body runs twice in a save, here and into the file, so it must be repeatable.
        // Measuring before the file is opened also means that a body which throws here leaves an
        // existing file at the path untouched, since opening truncates it.
        const uint64_t size = MeasureCollectionFile(fileType, body);
        VARNEL_LOG_INFO(Loggers::store, "Serialize: Size of serialized data: {}", size);

        std::ofstream file(path, std::ios::out | std::ios::binary);
        if (!file.is_open()) {
            VARNEL_LOG_WARN(Loggers::store, "Serialize: Unable to open file - {}", PathText(path));
            return CollectionFileError{"Unable to open file"};
        }
        VARNEL_LOG_INFO(Loggers::store, "Serialize: {} opened", PathText(path));

        int32_t lastReported = 0;
        {
            // The scope ends the archive and the stream before the flush, so that the check of
            // `file` below covers everything they wrote.
            Graph::CallbackStreamBuf callbackBuffer(
                file.rdbuf(), ProgressAdapter(lastReported, size, progress, false));
            std::ostream stream(&callbackBuffer);
            VarnelBinaryOutputArchive archive(stream, fileType);
            body(archive);
        }
        // Buffered output may fail to reach the disk without any exception, so the stream state is
        // tested after the flush.
        file.flush();
        if (!file) {
            return CollectionFileError{"Exception: Failed to flush output file"};
        }
        // If the second pass wrote fewer bytes than were measured, the adapter has not reported
        // 100, and the final 1.0 is sent here. Otherwise it has gone out already and is not
        // repeated.
        if (lastReported != 100) {
            progress(1.0);
        }
        VARNEL_LOG_INFO(Loggers::store, "Serialize: serialization complete. total size = {}",
                        size);
        return std::nullopt;
    } catch (const std::exception& error) {
        return CollectionFileError{fmt::format("Exception: {}", ExceptionMessage(error))};
    } catch (...) {
        return CollectionFileError{"Unhandled exception"};
    }
}

std::optional<CollectionFileError> ReadCollectionFile(const std::filesystem::path& path,
                                                      BinaryFileType fileType,
                                                      const CollectionBodyReader& body,
                                                      const CollectionFileProgress& progress) {
    VARNEL_LOG_INFO(Loggers::store, "Deserializing data from file: {}", PathText(path));
    try {
        std::ifstream file(path, std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            VARNEL_LOG_WARN(Loggers::store, "Deserialize: File not found - {}", PathText(path));
            return CollectionFileError{"File not found"};
        }
        const std::streamoff begin = file.tellg();
        // The length is the distance between the two positions. tellg gives -1 on failure, which
        // the test below turns into an error before the subtraction.
        file.seekg(0, std::ios::end);
        const std::streamoff end = file.tellg();
        if (begin < 0 || end < 0) {
            // A directory opens on some systems but cannot be measured.
            VARNEL_LOG_WARN(Loggers::store, "Deserialize: File not found - {}", PathText(path));
            return CollectionFileError{"File not found"};
        }
        const auto size = static_cast<uint64_t>(end - begin);
        if (size == 0) {
            VARNEL_LOG_WARN(Loggers::store, "Deserialize: File is empty - {}", PathText(path));
            return CollectionFileError{"File is empty"};
        }
        // Resets the state flags and returns to the start, since measuring left the position at
        // the end of the file.
        file.clear();
        file.seekg(0, std::ios::beg);
        VARNEL_LOG_INFO(Loggers::store, "Deserialization beginning, size={}", size);

        int32_t lastReported = 0;
        {
            Graph::CallbackStreamBuf callbackBuffer(
                file.rdbuf(), ProgressAdapter(lastReported, size, progress, true));
            std::istream stream(&callbackBuffer);
            VarnelBinaryInputArchive archive(stream, fileType);
            body(archive);
        }
        // A body may be satisfied before it has read the whole file, and then the closing 1.0 is
        // still due.
        if (lastReported != 100) {
            progress(1.0);
        }
        VARNEL_LOG_INFO(Loggers::store, "Deserialization complete for {}", PathText(path));
        return std::nullopt;
    } catch (const std::exception& error) {
        const std::string message = ExceptionMessage(error);
        VARNEL_LOG_INFO(Loggers::store, "Error: {}", message);
        return CollectionFileError{fmt::format("Exception: {}", message)};
    } catch (...) {
        VARNEL_LOG_INFO(Loggers::store, "Error: Unhandled exception");
        return CollectionFileError{"Unhandled exception"};
    }
}

} // namespace Varnel
