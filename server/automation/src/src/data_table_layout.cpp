/*
 * Turns analyzer frames held in memory into CSV lines on a stream. Rows arrive either as a list,
 * which is keyed by start time and sorted, or as frame sources, which are merged through a heap
 * when a scan found each of them in start order. Both ways end in RowWriter, which filters,
 * formats and hands blocks of lines to the stream. With sources, the scan has to come first,
 * because its field names shape the header and its order flag picks the way. The writers share one
 * spare output block, guarded by a mutex.
 */
#include "data_table_layout.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace Varnel::Automation {

namespace {

using Graph::FrameV2Data;
using Graph::FrameV2Value;
using Graph::Radix;

// Frames of this type get a single "value" column in place of one column per field; the radix then
// decides which field fills it.
constexpr std::string_view kV1FrameType = "v1frame";

// The start time as whole femtoseconds since the epoch.
__int128 Femtoseconds(const Graph::GraphTime& time)
{
    // Needs 128 bits: a clock near 1.7e12 ms times 1e12 is about 1.7e24, far beyond the 9.2e18 a
    // signed 64-bit integer holds.
    constexpr __int128 kPerMillisecond = 1'000'000'000'000;
    // The fraction is rounded, not cut, so a double slightly below a whole femtosecond still gives
    // the same key. 2 ms with a fraction of 0.25 becomes 2'250'000'000'000.
    return static_cast<__int128>(time.mUnixTimeMilliseconds) * kPerMillisecond +
           static_cast<__int128>(std::llround(time.mFractionalMilliseconds * 1e12));
}

// The texts are compared with field names in FindFieldValue, so their spelling and case matter.
// They are literals, so the view stays valid after the return.
std::string_view RadixFieldName(Radix radix)
{
    switch (radix) {
    case Radix::Hexadecimal:
        return "Hexadecimal";
    case Radix::Binary:
        return "Binary";
    case Radix::Decimal:
        return "Decimal";
    default:
        return "Ascii";
    }
}

// Keeps first-seen order, which later becomes the column order. The search is linear, so its cost
// grows with the number of distinct names and not with the number of frames.
void AddName(std::vector<std::string>& names, const std::string& name)
{
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

// `later` - `earlier`, normalized.
Graph::GraphTime Difference(const Graph::GraphTime& later, const Graph::GraphTime& earlier)
{
    // The parts are subtracted separately, so the fraction can come out negative: 5 ms + 0.25 less
    // 3 ms + 0.75 gives 2 and -0.5, which normalized is 1 and 0.5.
    return Graph::GraphTime(later.mUnixTimeMilliseconds - earlier.mUnixTimeMilliseconds,
                     later.mFractionalMilliseconds - earlier.mFractionalMilliseconds);
}

void AppendTime(std::string& line, const Graph::GraphTime& time, const Graph::GraphTime& zeroTime, bool iso8601)
{
    // ISO text is absolute, so `zeroTime` counts only in the seconds form.
    if (iso8601) {
        line += time.ToIsoString();
    } else {
        Graph::AppendSeconds(line, Difference(time, zeroTime));
    }
}

// A row with its start as whole femtoseconds, the first sort key.
struct SortedRow {
    __int128 mStart = 0;
    // Points into the caller's row list, which must not move while the sort keys are in use.
    const DataTableRow* mRow = nullptr;
};

// Entry and frame index break ties, so two different frames never compare equal and std::sort,
// which is not stable, still gives repeatable output. At equal starts, frame 7 of entry 0 precedes
// frame 2 of entry 1.
bool SortedRowLess(const SortedRow& a, const SortedRow& b)
{
    return std::make_tuple(a.mStart, a.mRow->mEntry, a.mRow->mFrameIndex) <
           std::make_tuple(b.mStart, b.mRow->mEntry, b.mRow->mFrameIndex);
}

// `cell` is scratch space, reused from row to row.
bool MatchesFilter(const DataTableRow& row, const DataTableEntry& entry, const DataTableFilter& filter,
                   const std::vector<std::string>& fieldNames, std::string& cell)
{
    const std::vector<std::string>& searched = filter.mColumns.empty() ? fieldNames : filter.mColumns;
    for (const std::string& name : searched) {
        // Names are looked up among the frame's fields only, so a filter column "Start" refers to
        // a field of that name and not to the start time column.
        const FrameV2Value* value = FindFieldValue(*row.mFrame, name, entry.mRadix);
        if (value == nullptr) {
            continue;
        }
        cell.clear();
        Graph::AppendFrameValue(cell, entry.mRadix, *value);
        // A case-sensitive substring search in the text as the table would show it, so the entry's
        // radix affects which rows match.
        if (cell.find(filter.mQuery) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A row's line with its label and type already quoted.
void AppendRow(std::string& line, const DataTableRow& row, Radix radix, std::string_view quotedLabel,
               std::string_view quotedType, const std::vector<DataTableColumn>& columns,
               const Graph::GraphTime& zeroTime, bool iso8601)
{
    const FrameV2Data& frame = *row.mFrame;
    const auto& interval = frame.mGraphInterval;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // The comma goes in before the cell is known, so a cell left empty still holds its place
        // and all lines have the same number of columns.
        if (i != 0) {
            line.push_back(',');
        }
        switch (columns[i].mKind) {
        case DataTableColumnKind::Name:
            line += quotedLabel;
            break;
        case DataTableColumnKind::Type:
            line += quotedType;
            break;
        case DataTableColumnKind::StartTime:
            AppendTime(line, interval.mBegin, zeroTime, iso8601);
            break;
        case DataTableColumnKind::EndTime:
            AppendTime(line, interval.mEnd, zeroTime, iso8601);
            break;
        case DataTableColumnKind::Duration:
            // A duration is a length, not a point in time, so it stays in seconds even when
            // `iso8601` is set.
            Graph::AppendSeconds(line, Difference(interval.mEnd, interval.mBegin));
            break;
        case DataTableColumnKind::Field:
            if (const FrameV2Value* value = FindFieldValue(frame, columns[i].mName, radix)) {
                Graph::AppendFrameValue(line, radix, *value);
            }
            break;
        }
    }
    line.push_back('\n');
}

// Lines are gathered into blocks of this size before they go to the stream.
// One block is kept between tables, so a later table writes into memory
// already touched; a table written while another holds it takes a new one.
// A block that a long line grew past kMaxKeptBlockBytes is not kept.
constexpr std::size_t kBlockBytes = 256 * 1024;
// Twice 256 KiB is the 512 KiB that the header states as the upper bound; change both together.
constexpr std::size_t kMaxKeptBlockBytes = 2 * kBlockBytes;

std::mutex gKeptBlockMutex;  // guards gKeptBlock
std::string gKeptBlock;

// Swapping leaves an empty string behind, so a second writer running at the same time gets that
// and allocates its own block. The allocation happens after the lock is released.
std::string TakeKeptBlock()
{
    std::string block;
    {
        std::lock_guard lock(gKeptBlockMutex);
        block.swap(gKeptBlock);
    }
    block.clear();
    // The spare 4096 bytes take the line that crosses the flush limit: a block is flushed only
    // after a line brings it to kBlockBytes or more, so lines up to 4 KiB cause no regrowth.
    block.reserve(kBlockBytes + 4096);
    return block;
}

void KeepBlock(std::string&& block)
{
    if (block.capacity() > kMaxKeptBlockBytes) {
        return;
    }
    block.clear();
    std::lock_guard lock(gKeptBlockMutex);
    // When several writers finish, the largest block within the limit stays. After the swap
    // `block` holds the smaller one, which is freed with the writer that passed it in.
    if (block.capacity() > gKeptBlock.capacity()) {
        gKeptBlock.swap(block);
    }
}

// The lines of one table, header first, gathered into blocks before they go
// to the stream. Labels are quoted once per entry, types once per run of rows
// that share one.
class RowWriter {
public:
    // Stream, entries, field names and filter are held by reference or pointer and must outlive
    // the writer. The header goes straight to the stream here, ahead of the first block, so
    // constructing a writer already produces output.
    RowWriter(std::ostream& stream, const std::vector<DataTableEntry>& entries,
              const std::vector<std::string>& fieldNames, const std::vector<std::string>& exportColumns,
              const std::optional<DataTableFilter>& filter, const Graph::GraphTime& zeroTime, bool iso8601)
        : mStream(stream),
          mEntries(entries),
          mFieldNames(fieldNames),
          mFilter(filter && !filter->mQuery.empty() ? &*filter : nullptr),
          mColumns(BuildDataTableColumns(exportColumns, fieldNames)),
          mZeroTime(zeroTime),
          mIso8601(iso8601)
    {
        for (const DataTableEntry& entry : entries) {
            // One label per entry, in entry order, so an entry's position indexes both lists.
            Graph::AppendQuoted(mQuotedLabels.emplace_back(), entry.mLabel);
        }
        WriteDataTableHeader(stream, mColumns);
    }

    // Gives back the memory only. Lines not yet flushed are dropped, so Flush must be called after
    // the last Add.
    ~RowWriter() { KeepBlock(std::move(mBlock)); }

    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    void Add(const DataTableRow& row)
    {
        // `at` throws for an entry position outside the list, which makes the unchecked
        // mQuotedLabels index further down valid.
        const DataTableEntry& entry = mEntries.at(row.mEntry);
        if (mFilter != nullptr && !MatchesFilter(row, entry, *mFilter, mFieldNames, mCell)) {
            return;
        }
        // Quoting is redone only when the type changes. mType starts empty with its quoted form
        // already set, so a first frame with an empty type is right as well.
        if (row.mFrame->mType != mType) {
            mType = row.mFrame->mType;
            mQuotedType.clear();
            Graph::AppendQuoted(mQuotedType, mType);
        }
        AppendRow(mBlock, row, entry.mRadix, mQuotedLabels[row.mEntry], mQuotedType, mColumns, mZeroTime, mIso8601);
        if (mBlock.size() >= kBlockBytes) {
            Flush();
        }
    }

    void Flush()
    {
        mStream.write(mBlock.data(), static_cast<std::streamsize>(mBlock.size()));
        // Clearing leaves the capacity in place, so the next lines reuse the same memory.
        mBlock.clear();
    }

private:
    std::ostream& mStream;
    const std::vector<DataTableEntry>& mEntries;
    const std::vector<std::string>& mFieldNames;
    const DataTableFilter* mFilter;
    const std::vector<DataTableColumn> mColumns;
    const Graph::GraphTime mZeroTime;
    const bool mIso8601;
    std::vector<std::string> mQuotedLabels;
    std::string mType;
    std::string mQuotedType = "\"\"";  // mType quoted
    std::string mCell;
    std::string mBlock = TakeKeptBlock();
};

// Rows of sources each in row order, merged by (start, entry): a source's
// next frame never starts before its current one and has a higher index.
void WriteMergedRows(RowWriter& writer, const std::vector<const DataTableFrames*>& sources)
{
    // The next unwritten frame of one source; a source has at most one head in the heap.
    struct Head {
        __int128 mStart = 0;
        uint64_t mEntry = 0;
        uint64_t mIndex = 0;
        const FrameV2Data* mFrame = nullptr;
    };
    // Reversed on purpose: the standard heap keeps its greatest element in front, and here that
    // has to be the earliest. With one head per source, start and entry already decide every tie.
    const auto later = [](const Head& a, const Head& b) {
        return std::tie(a.mStart, a.mEntry) > std::tie(b.mStart, b.mEntry);
    };
    std::vector<Head> heads;
    for (uint64_t entry = 0; entry < sources.size(); ++entry) {
        const DataTableFrames& source = *sources[entry];
        if (source.FirstIndex() < source.EndIndex()) {
            const FrameV2Data& frame = source.FrameAt(source.FirstIndex());
            heads.push_back({Femtoseconds(frame.mGraphInterval.mBegin), entry, source.FirstIndex(), &frame});
        }
    }
    std::make_heap(heads.begin(), heads.end(), later);
    // With starts 10, 30 in source 0 and 10, 20 in source 1, the rows come out as 10 (source 0),
    // 10 and 20 (source 1). Source 1 is then used up and the 30 is left to the code after the
    // loop.
    while (heads.size() > 1) {
        // Moves the earliest head to the back, where it can be advanced in place. Its new key must
        // be set before push_heap puts it back in order.
        std::pop_heap(heads.begin(), heads.end(), later);
        Head& head = heads.back();
        writer.Add({head.mEntry, head.mIndex, head.mFrame});
        const DataTableFrames& source = *sources[head.mEntry];
        if (++head.mIndex < source.EndIndex()) {
            head.mFrame = &source.FrameAt(head.mIndex);
            head.mStart = Femtoseconds(head.mFrame->mGraphInterval.mBegin);
            std::push_heap(heads.begin(), heads.end(), later);
        } else {
            heads.pop_back();
        }
    }
    // One source is left, so its remaining frames follow in index order with no keys or heap work.
    if (!heads.empty()) {
        const Head& last = heads.front();
        const DataTableFrames& source = *sources[last.mEntry];
        writer.Add({last.mEntry, last.mIndex, last.mFrame});
        for (uint64_t index = last.mIndex + 1; index < source.EndIndex(); ++index) {
            writer.Add({last.mEntry, index, &source.FrameAt(index)});
        }
    }
}

} // namespace

void AddFieldNames(std::vector<std::string>& names, const FrameV2Data& frame)
{
    // Returns before the loop, so the radix-named fields of such a frame do not become columns.
    if (frame.mType == kV1FrameType) {
        AddName(names, "value");
        return;
    }
    for (const Graph::FrameV2Field& field : frame.mData) {
        AddName(names, field.mName);
    }
}

// Works out both keys on each call. For a whole list, WriteDataTable computes them once per row
// and sorts with the same comparison.
bool DataTableRowLess(const DataTableRow& a, const DataTableRow& b)
{
    return SortedRowLess({Femtoseconds(a.mFrame->mGraphInterval.mBegin), &a},
                         {Femtoseconds(b.mFrame->mGraphInterval.mBegin), &b});
}

std::vector<DataTableColumn> BuildDataTableColumns(const std::vector<std::string>& exportColumns,
                                                   const std::vector<std::string>& fieldNames)
{
    std::vector<DataTableColumn> columns{{DataTableColumnKind::Name, "name"}};
    // The default set has no end time; that column appears only on request.
    if (exportColumns.empty()) {
        columns.push_back({DataTableColumnKind::Type, "type"});
        columns.push_back({DataTableColumnKind::StartTime, "start_time"});
        columns.push_back({DataTableColumnKind::Duration, "duration"});
        for (const std::string& name : fieldNames) {
            columns.push_back({DataTableColumnKind::Field, name});
        }
        return columns;
    }
    for (const std::string& wanted : exportColumns) {
        // The name column is already in front, wherever the request lists it.
        if (wanted == "Name") {
            continue;
        }
        if (wanted == "Type") {
            columns.push_back({DataTableColumnKind::Type, "type"});
        } else if (wanted == "Start") {
            columns.push_back({DataTableColumnKind::StartTime, "start_time"});
        } else if (wanted == "End") {
            columns.push_back({DataTableColumnKind::EndTime, "end_time"});
        } else if (wanted == "Duration") {
            // Checked after the fixed words, so those win over fields of the same name.
            // {"Duration", "Name", "data"} with a known field "data" gives name, duration, data; a
            // column requested twice appears twice.
            columns.push_back({DataTableColumnKind::Duration, "duration"});
        } else if (std::find(fieldNames.begin(), fieldNames.end(), wanted) != fieldNames.end()) {
            columns.push_back({DataTableColumnKind::Field, wanted});
        }
    }
    return columns;
}

const FrameV2Value* FindFieldValue(const FrameV2Data& frame, const std::string& column, Radix radix)
{
    const bool byRadix = column == "value" && frame.mType == kV1FrameType;
    const std::string_view radixName = RadixFieldName(radix);
    for (const Graph::FrameV2Field& field : frame.mData) {
        // The first match in field order wins. For "value" in a "v1frame" frame with radix
        // Hexadecimal, a "Binary" field is passed over and "Hexadecimal" is returned. The pointer
        // leads into the frame and lives as long as it does.
        if (field.mName == column || (byRadix && field.mName == radixName)) {
            return &field.mValue;
        }
    }
    return nullptr;
}

bool RowMatchesFilter(const DataTableRow& row, const DataTableEntry& entry, const DataTableFilter& filter,
                      const std::vector<std::string>& fieldNames)
{
    std::string cell;
    return MatchesFilter(row, entry, filter, fieldNames, cell);
}

void WriteDataTableHeader(std::ostream& stream, const std::vector<DataTableColumn>& columns)
{
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) {
            line.push_back(',');
        }
        // Field names come from the frames and can hold commas or quotes, so they are quoted; the
        // fixed names need none.
        if (columns[i].mKind == DataTableColumnKind::Field) {
            Graph::AppendQuoted(line, columns[i].mName);
        } else {
            line += columns[i].mName;
        }
    }
    line.push_back('\n');
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// Quotes label and type on each call and applies no filter; RowWriter caches both texts and shares
// AppendRow, so the lines are the same.
void AppendDataTableRow(std::string& line, const DataTableRow& row, const DataTableEntry& entry,
                        const std::vector<DataTableColumn>& columns, const Graph::GraphTime& zeroTime, bool iso8601)
{
    std::string quotedLabel;
    Graph::AppendQuoted(quotedLabel, entry.mLabel);
    std::string quotedType;
    Graph::AppendQuoted(quotedType, row.mFrame->mType);
    AppendRow(line, row, entry.mRadix, quotedLabel, quotedType, columns, zeroTime, iso8601);
}

void WriteDataTable(std::ostream& stream, const std::vector<DataTableEntry>& entries,
                    const std::vector<DataTableRow>& rows, const std::vector<std::string>& fieldNames,
                    const std::vector<std::string>& exportColumns,
                    const std::optional<DataTableFilter>& filter, const Graph::GraphTime& zeroTime, bool iso8601)
{
    // The start times are turned into sort keys once; rows of one analyzer
    // mostly come in order already.
    std::vector<SortedRow> order;
    order.reserve(rows.size());
    for (const DataTableRow& row : rows) {
        order.push_back({Femtoseconds(row.mFrame->mGraphInterval.mBegin), &row});
    }
    // A single linear pass that spares the sort when the rows already come in order.
    if (!std::is_sorted(order.begin(), order.end(), SortedRowLess)) {
        std::sort(order.begin(), order.end(), SortedRowLess);
    }
    RowWriter writer(stream, entries, fieldNames, exportColumns, filter, zeroTime, iso8601);
    for (const SortedRow& sorted : order) {
        writer.Add(*sorted.mRow);
    }
    // Sends the last, partly filled block, which the destructor would drop.
    writer.Flush();
}

DataTableScan ScanDataTableFrames(const std::vector<const DataTableFrames*>& sources)
{
    DataTableScan scan;
    for (const DataTableFrames* source : sources) {
        // Starts over for each source: only the order within a source matters, as the merge
        // settles the order between them.
        __int128 previousStart = 0;
        for (uint64_t index = source->FirstIndex(); index < source->EndIndex(); ++index) {
            const FrameV2Data& frame = source->FrameAt(index);
            AddFieldNames(scan.mFieldNames, frame);
            const __int128 start = Femtoseconds(frame.mGraphInterval.mBegin);
            // The first frame has no predecessor, and a start before 1970 is negative, so
            // comparing it with the initial 0 would wrongly report disorder. Equal starts count as
            // ordered.
            if (index != source->FirstIndex() && start < previousStart) {
                // The loop goes on after this, since later frames can still add field names.
                scan.mSourcesInOrder = false;
            }
            previousStart = start;
        }
    }
    return scan;
}

void WriteDataTable(std::ostream& stream, const std::vector<DataTableEntry>& entries,
                    const std::vector<const DataTableFrames*>& sources, const DataTableScan& scan,
                    const std::vector<std::string>& exportColumns, const std::optional<DataTableFilter>& filter,
                    const Graph::GraphTime& zeroTime, bool iso8601)
{
    // The merge looks only at each source's next frame, so a source out of order would give rows
    // out of order. Gathering all rows costs memory for the list but copies no frames. `scan` must
    // come from these same sources.
    if (!scan.mSourcesInOrder) {
        std::vector<DataTableRow> rows;
        std::size_t count = 0;
        for (const DataTableFrames* source : sources) {
            count += source->EndIndex() - source->FirstIndex();
        }
        rows.reserve(count);
        for (uint64_t entry = 0; entry < sources.size(); ++entry) {
            const DataTableFrames& source = *sources[entry];
            for (uint64_t index = source.FirstIndex(); index < source.EndIndex(); ++index) {
                rows.push_back({entry, index, &source.FrameAt(index)});
            }
        }
        WriteDataTable(stream, entries, rows, scan.mFieldNames, exportColumns, filter, zeroTime, iso8601);
        return;
    }
    RowWriter writer(stream, entries, scan.mFieldNames, exportColumns, filter, zeroTime, iso8601);
    WriteMergedRows(writer, sources);
    writer.Flush();
}

} // namespace Varnel::Automation
