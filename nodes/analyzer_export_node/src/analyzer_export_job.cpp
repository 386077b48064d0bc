// One export job of the analyzer export node, run on its worker thread.

#include "analyzer_export_node/analyzer_export_node.h"

#include "frame_db/frame_db_keys.h"
#include "frame_db/query_slot.h"

#include "graph_data/frame_value_text.h"

#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ios>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <functional>
#include <variant>

namespace Varnel::Graph {

namespace {

// A progress record goes out as soon as either limit is reached, 1000 frames or half a second
// since the last one. The check follows a written row, so the time limit alone wakes nothing.
constexpr uint64_t kFramesPerProgress = 1000;
constexpr std::chrono::milliseconds kProgressInterval{500};

// The export's order: start time in picoseconds, analyzer key, frame index.
using FrameOrderKey = std::tuple<FrameDB::Uint128, uint64_t, uint64_t>;

// A failure of the output file, with the system's reason when it left one.
class OutputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `error` is the errno value the caller captured. Zero means the stream failed without a system
// reason, and the message then ends in "I/O error".
[[noreturn]] void ThrowOutputError(std::string_view what, const std::filesystem::path& path, int error)
{
    throw OutputFileError(
        fmt::format("Failed to {} {}: {}", what, path.string(), error != 0 ? std::strerror(error) : "I/O error"));
}

// The reading state of one analyzer: its query slot and one frame read ahead.
class AnalyzerCursor {
public:
    explicit AnalyzerCursor(std::unique_ptr<QuerySlot> slot)
        : mSlot(std::move(slot))
    {
    }

    // Does nothing while a frame is held, so it can be called on each turn of the merge. An empty
    // head is not remembered as the end: an exhausted slot is asked again at the next call.
    void FillHead()
    {
        if (!mHead) {
            mHead = mSlot->NextUnbounded();
        }
    }

    [[nodiscard]] const std::optional<QuerySlot::FoundFrame>& Head() const { return mHead; }

    // Moves the head out and empties it, so that the next FillHead reads on. Raises when the slot
    // has nothing left.
    [[nodiscard]] QuerySlot::FoundFrame TakeFrame()
    {
        FillHead();
        if (!mHead) {
            throw std::runtime_error("no frame available");
        }
        QuerySlot::FoundFrame frame = std::move(*mHead);
        mHead.reset();
        return frame;
    }

    // The next frame is the first whose (time, index) is not below `key`;
    // `exclusive`: above it.
    void Seek(const FrameDB::PrimaryKey& key, bool exclusive)
    {
        // The frame read ahead belongs to the old position. If it stayed, it would turn up as the
        // first frame of the next range.
        mHead.reset();
        if (exclusive) {
            mSlot->SeekExclusive(key, FrameSearchDirection::Forward);
        } else {
            mSlot->SeekInclusive(key, FrameSearchDirection::Forward);
        }
    }

private:
    std::unique_ptr<QuerySlot> mSlot;
    std::optional<QuerySlot::FoundFrame> mHead;
};

// Gives a bound the same form as the head keys in WriteRanges, so that the two compare part by
// part: at equal times, analyzer 5 with index 3 comes before analyzer 7 with index 0.
FrameOrderKey OrderKeyOf(const AnalyzerExportRangeBound& bound)
{
    return {FrameDB::GraphTimeToPicoseconds(bound.mPk.mStartTime), bound.mAnalyzerId, bound.mPk.mIndex};
}

bool DatabaseHasColumn(const std::shared_ptr<FrameDB::FrameDB>& database, std::string_view name)
{
    FrameDB::FrameDB::ColumnIterator columns(database, database->GetSnapshot());
    for (; !columns.HasEnded(); columns.Next()) {
        if (columns.CurrentColumn().mName == name) {
            return true;
        }
    }
    return false;
}

// Whether the database registered a field a data column named `name` takes:
// the name itself or, for "value", a radix-named field.
bool DatabaseFillsColumn(const std::shared_ptr<FrameDB::FrameDB>& database, const std::string& name)
{
    if (DatabaseHasColumn(database, name)) {
        return true;
    }
    // This test is wider than the one in WriteCell, which takes only the field of the job's own
    // radix. A database with just a "Hexadecimal" field therefore keeps the "value" column even
    // under radix Binary, and its cells stay empty.
    if (name == "value") {
        for (const char* radixName : {"Binary", "Hexadecimal", "Decimal", "Ascii"}) {
            if (DatabaseHasColumn(database, radixName)) {
                return true;
            }
        }
    }
    return false;
}

// These names must stay the same as the list in DatabaseFillsColumn. Otherwise a column could be
// dropped although its cells could be filled.
std::string_view RadixFieldName(Radix radix)
{
    switch (radix) {
    case Radix::Hexadecimal:
        return "Hexadecimal";
    case Radix::Binary:
        return "Binary";
    case Radix::Decimal:
        return "Decimal";
    case Radix::Ascii:
        return "Ascii";
    }
    return {};
}

std::string NoRadixMessage(uint64_t analyzer)
{
    return fmt::format("no radix for analyzer {}", analyzer);
}

// `later` minus `earlier`, part by part, normalised.
GraphTime Difference(const GraphTime& later, const GraphTime& earlier)
{
    // For example 1001 ms + 0.5 minus 1000 ms + 0.0 gives 1 ms + 0.5, written as 0.0015 seconds.
    return GraphTime(later.mUnixTimeMilliseconds - earlier.mUnixTimeMilliseconds,
                     later.mFractionalMilliseconds - earlier.mFractionalMilliseconds);
}

// The steps build on each other: ResolveColumns, BuildCursors, OpenFile, WriteHeader, WriteRanges,
// Close. Whatever can refuse the job from its columns or queries comes before OpenFile, so that
// such a job neither creates nor truncates the output file.
class ExportJob {
public:
    ExportJob(const AnalyzerExportCreateJobData& job, std::map<uint64_t, std::shared_ptr<FrameDB::FrameDB>> databases)
        : mJob(job),
          mDatabases(std::move(databases))
    {
    }

    // Keeps the columns some analyzer can fill; refuses a job that would
    // write data cells of an analyzer without a radix.
    void ResolveColumns()
    {
        std::vector<std::string> dataColumns;
        for (const AnalyzerExportField& column : mJob.mColumns) {
            if (const auto* data = std::get_if<AnalyzerExportFieldData>(&column)) {
                const bool filled = std::any_of(mDatabases.begin(), mDatabases.end(), [&](const auto& entry) {
                    return DatabaseFillsColumn(entry.second, data->mName);
                });
                if (!filled) {
                    // A column no database can fill disappears from the header and from the rows
                    // alike, since both walk mColumns.
                    continue;
                }
                dataColumns.push_back(data->mName);
            }
            mColumns.push_back(column);
        }
        for (const auto& [key, database] : mDatabases) {
            // A missing radix matters only when the analyzer fills a kept data column. One that
            // registered only "note" passes without a radix in a job whose data column is "value".
            if (mJob.mAnalyzerRadixes.contains(key)) {
                continue;
            }
            for (const std::string& name : dataColumns) {
                if (DatabaseFillsColumn(database, name)) {
                    throw std::runtime_error(NoRadixMessage(key));
                }
            }
        }
    }

    // One cursor for each connected database. ResolveDatabases returns only keys of
    // mAnalyzerQueries, so `at` finds its query. A query the slot refuses raises here, before the
    // file is touched.
    void BuildCursors()
    {
        for (const auto& [key, database] : mDatabases) {
            mCursors.emplace(key, AnalyzerCursor(CreateQuerySlot(database, mJob.mAnalyzerQueries.at(key))));
        }
    }

    void OpenFile()
    {
        // Clears an older value, which would otherwise be reported as the reason for this failure.
        errno = 0;
        mFile.open(mJob.mOutputPath, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!mFile.is_open()) {
            ThrowOutputError("open", mJob.mOutputPath, errno);
        }
        // Switched on only after the open was tested by hand. From here on a failed write raises
        // std::ios_base::failure, which Guarded turns into an OutputFileError.
        mFile.exceptions(std::ios::failbit | std::ios::badbit);
    }

    // Without columns the header is a bare line end.
    void WriteHeader()
    {
        Guarded("write", [&] {
            for (std::size_t i = 0; i < mColumns.size(); ++i) {
                if (i > 0) {
                    mFile << ',';
                }
                WriteColumnHeader(mFile, mColumns[i]);
            }
            mFile << '\n';
        });
    }

    // Writes every range; false when the job stopped (cancel or shutdown).
    template <typename Control>
    bool WriteRanges(Control&& control)
    {
        mLastProgressFrames = 0;
        mLastProgressTime = std::chrono::steady_clock::now();
        for (const AnalyzerExportRange& range : mJob.mRanges) {
            Seek(range.mFirst);
            const FrameOrderKey last = OrderKeyOf(range.mLast);
            for (;;) {
                // Asked before each frame, so a stop falls between two rows and never inside one.
                if (!control()) {
                    return false;
                }
                AnalyzerCursor* chosen = nullptr;
                uint64_t chosenKey = 0;
                // Merges by scanning the heads for the smallest key. Two heads cannot tie, because
                // the analyzer is part of the key: of (2000 ms, 5, 3) and (2000 ms, 7, 0) the
                // first is written first.
                std::optional<FrameOrderKey> smallest;
                for (auto& [key, cursor] : mCursors) {
                    cursor.FillHead();
                    if (!cursor.Head()) {
                        continue;
                    }
                    const FrameOrderKey headKey{
                        FrameDB::GraphTimeToPicoseconds(cursor.Head()->mFrame.mGraphInterval.mBegin), key,
                        cursor.Head()->mFrameIndex};
                    if (!smallest || headKey < *smallest) {
                        smallest = headKey;
                        chosen = &cursor;
                        chosenKey = key;
                    }
                }
                // The last bound is included, as a head equal to it is still written. A head
                // beyond it stays in its cursor until the next Seek drops it. A range that ends
                // before it starts stops here without a row.
                if (chosen == nullptr || *smallest > last) {
                    break;
                }
                const QuerySlot::FoundFrame found = chosen->TakeFrame();
                Guarded("write", [&] { WriteRow(chosenKey, found.mFrame); });
                ++mFramesWritten;
                const auto now = std::chrono::steady_clock::now();
                // Either limit resets both counts. With 999 frames in less than half a second
                // nothing is sent; the 1000th frame triggers the record.
                if (mFramesWritten - mLastProgressFrames >= kFramesPerProgress ||
                    now - mLastProgressTime >= kProgressInterval) {
                    mProgress(false);
                    mLastProgressFrames = mFramesWritten;
                    mLastProgressTime = now;
                }
            }
        }
        return true;
    }

    void Close()
    {
        // Flushed on its own, so that buffered rows the system refuses are reported as a failed
        // write and not as a failed close.
        Guarded("write", [&] { mFile.flush(); });
        Guarded("close", [&] { mFile.close(); });
    }

    // Closes the file without raising, after a failure.
    void Abandon() noexcept
    {
        try {
            // Takes back the exception mask set in OpenFile, so that a failing close stays silent.
            mFile.exceptions(std::ios::goodbit);
            if (mFile.is_open()) {
                mFile.close();
            }
        } catch (...) {
        }
    }

    [[nodiscard]] uint64_t FramesWritten() const { return mFramesWritten; }

    // Must be set before WriteRanges, as calling an empty std::function raises
    // std::bad_function_call.
    std::function<void(bool done)> mProgress;

private:
    template <typename Body>
    void Guarded(std::string_view what, Body&& body)
    {
        // Cleared before the body, so that a non-zero errno in the handler was set during it.
        // Exceptions of other kinds, such as a missing radix, pass through unchanged.
        errno = 0;
        try {
            body();
        } catch (const std::ios_base::failure&) {
            ThrowOutputError(what, mJob.mOutputPath, errno);
        }
    }

    // Places each cursor at its first frame not below `first` in the merged order. For a first of
    // (2000 ms, 5, 3), analyzer 2 starts after its frames at 2000 ms, analyzer 5 at index 3, and
    // analyzer 7 at its first frame at 2000 ms.
    void Seek(const AnalyzerExportRangeBound& first)
    {
        const FrameDB::Uint128 time = FrameDB::GraphTimeToPicoseconds(first.mPk.mStartTime);
        for (auto& [key, cursor] : mCursors) {
            if (key < first.mAnalyzerId) {
                // Frames at the first's time come after it only for a larger key.
                cursor.Seek({time, std::numeric_limits<uint64_t>::max()}, true);
            } else if (key == first.mAnalyzerId) {
                cursor.Seek({time, first.mPk.mIndex}, false);
            } else {
                cursor.Seek({time, 0}, false);
            }
        }
    }

    void WriteRow(uint64_t analyzer, const FrameV2Data& frame)
    {
        for (std::size_t i = 0; i < mColumns.size(); ++i) {
            if (i > 0) {
                mFile << ',';
            }
            // The overload is chosen by the column's type. One that writes nothing leaves an empty
            // cell between the commas, so the number of cells in a row stays the same.
            std::visit([&](const auto& column) { WriteCell(analyzer, frame, column); }, mColumns[i]);
        }
        mFile << '\n';
    }

    // The first matching field in the frame's order wins, and without a match the cell stays
    // empty. With radix Hexadecimal, a "v1frame" field "Hexadecimal" holding 10 is written under
    // "value" as 0x000000000000000A.
    void WriteCell(uint64_t analyzer, const FrameV2Data& frame, const AnalyzerExportFieldData& column)
    {
        // An analyzer without a radix registered none of the fields of the
        // data columns when the job started.
        const auto radix = mJob.mAnalyzerRadixes.find(analyzer);
        const bool valueByRadix =
            radix != mJob.mAnalyzerRadixes.end() && column.mName == "value" && frame.mType == "v1frame";
        for (const FrameV2Field& field : frame.mData) {
            if (field.mName == column.mName || (valueByRadix && field.mName == RadixFieldName(radix->second))) {
                // Reached when a matching field was registered after ResolveColumns had looked.
                // Raising here keeps the end iterator from being dereferenced below.
                if (radix == mJob.mAnalyzerRadixes.end()) {
                    throw std::runtime_error(NoRadixMessage(analyzer));
                }
                WriteFrameValue(mFile, radix->second, field.mValue);
                return;
            }
        }
    }

    void WriteCell(uint64_t /*analyzer*/, const FrameV2Data& frame, const AnalyzerExportFieldType& /*column*/)
    {
        WriteQuoted(mFile, frame.mType);
    }

    // An analyzer without an entry in the column's names gets an empty cell.
    void WriteCell(uint64_t analyzer, const FrameV2Data& /*frame*/, const AnalyzerExportFieldName& column)
    {
        if (auto found = column.mAnalyzerNames.find(analyzer); found != column.mAnalyzerNames.end()) {
            WriteQuoted(mFile, found->second);
        }
    }

    void WriteCell(uint64_t /*analyzer*/, const FrameV2Data& frame, const AnalyzerExportFieldStartTime& column)
    {
        WriteTime(frame.mGraphInterval.mBegin, column.mZeroTime);
    }

    void WriteCell(uint64_t /*analyzer*/, const FrameV2Data& frame, const AnalyzerExportFieldEndTime& column)
    {
        WriteTime(frame.mGraphInterval.mEnd, column.mZeroTime);
    }

    void WriteCell(uint64_t /*analyzer*/, const FrameV2Data& frame, const AnalyzerExportFieldDuration& /*column*/)
    {
        WriteSeconds(mFile, Difference(frame.mGraphInterval.mEnd, frame.mGraphInterval.mBegin));
    }

    // The zero time counts only without wall clock time: 1002 ms with a zero time of 1000 ms is
    // written as 0.002.
    void WriteTime(const GraphTime& time, const GraphTime& zeroTime)
    {
        if (mJob.mUseWallClockTime) {
            mFile << time.ToIsoString();
        } else {
            WriteSeconds(mFile, Difference(time, zeroTime));
        }
    }

    // Only a reference: the job record must outlive this object. The worker loop holds the record
    // until RunJob returns.
    const AnalyzerExportCreateJobData& mJob;
    // These shared pointers keep the databases alive for the whole job, even if a connection is
    // cleared or replaced meanwhile.
    std::map<uint64_t, std::shared_ptr<FrameDB::FrameDB>> mDatabases;
    std::vector<AnalyzerExportField> mColumns;
    std::map<uint64_t, AnalyzerCursor> mCursors;
    std::ofstream mFile;
    uint64_t mFramesWritten = 0;
    uint64_t mLastProgressFrames = 0;
    std::chrono::steady_clock::time_point mLastProgressTime;
};

} // namespace

// Ends in one of three ways: a final progress record, an error record, or no closing record when
// the job was cancelled or the node is shutting down. Exceptions derived from std::exception are
// answered here and do not reach the worker loop.
void AnalyzerExportNode::RunJob(const AnalyzerExportCreateJobData& job)
{
    bool cancelled = false;
    // Empty until the databases are resolved, so the handler below can tell whether there is a
    // file to abandon.
    std::optional<ExportJob> work;
    const auto sendProgress = [&](bool done) {
        auto progress = std::make_shared<AnalyzerExportProgressData>();
        progress->mId = job.mId;
        progress->mFramesWritten = work->FramesWritten();
        progress->mDone = done;
        SendResponse(std::move(progress));
    };
    try {
        work.emplace(job, ResolveDatabases(job.mAnalyzerQueries));
        work->mProgress = sendProgress;
        work->ResolveColumns();
        work->BuildCursors();
        work->OpenFile();
        work->WriteHeader();
        // Takes at most one waiting record for each frame, so a cancel queued behind a refused
        // record is seen one frame later.
        const bool finished = work->WriteRanges([&] {
            if (!mRunning) {
                return false;
            }
            // A refused record is answered and dropped; the job goes on.
            const QueueCheck check = CheckQueue(job.mId);
            cancelled = check == QueueCheck::Cancel;
            return !cancelled;
        });
        // Runs for a stopped job too: the rows written so far stay in the file, and only the final
        // record is left out.
        work->Close();
        if (finished) {
            sendProgress(true);
        }
    } catch (const std::exception& error) {
        VARNEL_LOG_ERROR(Loggers::node, "Analyzer export job {} failed: {}", job.mId, error.what());
        if (work) {
            work->Abandon();
        }
        SendError(job.mId, error.what());
    }
}

} // namespace Varnel::Graph
