#pragma once

// The data table CSV: rows of analyzer frames merged in time order, the
// columns a request chooses, the filter and the text of every line. Works on
// frames already in memory; ExportDataTable reads them and owns the file.
// Every function runs on the calling thread. The table writers keep one
// output block (at most 512 KiB) between calls, shared by every thread.

#include "graph_data/frame_v2_data.h"
#include "graph_data/frame_value_text.h"

#include "varnel_base/graph_time.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Varnel::Automation {

// What the table needs of one exported analyzer.
struct DataTableEntry {
    std::string mLabel;
    Graph::Radix mRadix = Graph::Radix::Ascii;
};

struct DataTableFilter {
    std::string mQuery;
    std::vector<std::string> mColumns;  // empty: every field name
};

// A frame of the table; the frame itself stays with its owner (a frame
// collection's reader) for as long as the row is used.
struct DataTableRow {
    uint64_t mEntry = 0;       // position of the analyzer in the entry list
    uint64_t mFrameIndex = 0;  // index of the frame in its collection
    const Graph::FrameV2Data* mFrame = nullptr;
};

enum class DataTableColumnKind : int32_t { Name = 0, Type = 1, StartTime = 2, EndTime = 3, Duration = 4, Field = 5 };

struct DataTableColumn {
    DataTableColumnKind mKind = DataTableColumnKind::Name;
    std::string mName;
    [[nodiscard]] bool operator==(const DataTableColumn&) const = default;
};

// Adds the frame's field names that `names` lacks, in the frame's order; a
// "v1frame" frame adds "value" only.
void AddFieldNames(std::vector<std::string>& names, const Graph::FrameV2Data& frame);

// Earlier start first (compared exactly, in whole femtoseconds), then the
// lower entry, then the lower frame index: a strict weak order.
[[nodiscard]] bool DataTableRowLess(const DataTableRow& a, const DataTableRow& b);

// "name" first; then the default set or the requested columns ("Type",
// "Start", "End", "Duration", or a known field name; others are dropped).
[[nodiscard]] std::vector<DataTableColumn> BuildDataTableColumns(const std::vector<std::string>& exportColumns,
                                                                 const std::vector<std::string>& fieldNames);

// The value of the first field named `column`; for "value" in a "v1frame"
// frame also the field named after the radix. Null when there is none.
[[nodiscard]] const Graph::FrameV2Value* FindFieldValue(const Graph::FrameV2Data& frame, const std::string& column,
                                                       Graph::Radix radix);

// Whether the cell text of one searched field holds the query.
[[nodiscard]] bool RowMatchesFilter(const DataTableRow& row, const DataTableEntry& entry,
                                    const DataTableFilter& filter, const std::vector<std::string>& fieldNames);

// The header line, line feed included.
void WriteDataTableHeader(std::ostream& stream, const std::vector<DataTableColumn>& columns);

// One row's line, line feed included, appended to `line`. Times are seconds
// from `zeroTime`, or ISO 8601 text when `iso8601` is set.
void AppendDataTableRow(std::string& line, const DataTableRow& row, const DataTableEntry& entry,
                        const std::vector<DataTableColumn>& columns, const Graph::GraphTime& zeroTime, bool iso8601);

// Writes the header and every row that passes the filter, in row order
// (DataTableRowLess), gathered into large blocks before they go to the
// stream.
void WriteDataTable(std::ostream& stream, const std::vector<DataTableEntry>& entries,
                    const std::vector<DataTableRow>& rows, const std::vector<std::string>& fieldNames,
                    const std::vector<std::string>& exportColumns,
                    const std::optional<DataTableFilter>& filter, const Graph::GraphTime& zeroTime, bool iso8601);

// The frames of one analyzer of a table, by index in its collection.
class DataTableFrames {
public:
    virtual ~DataTableFrames() = default;
    [[nodiscard]] virtual uint64_t FirstIndex() const = 0;
    [[nodiscard]] virtual uint64_t EndIndex() const = 0;
    // A frame of [FirstIndex, EndIndex); the reference stays valid while
    // this object lives.
    [[nodiscard]] virtual const Graph::FrameV2Data& FrameAt(uint64_t index) const = 0;
};

// What a table needs to know of its frames before its first line.
struct DataTableScan {
    std::vector<std::string> mFieldNames;  // in AddFieldNames order over every frame
    bool mSourcesInOrder = true;           // each source's frames already in row order
};

// Reads every frame of the sources once, in source and index order.
[[nodiscard]] DataTableScan ScanDataTableFrames(const std::vector<const DataTableFrames*>& sources);

// The same table as WriteDataTable of every frame of the sources, source i
// being entry i. With `scan` saying the sources are in order, the rows are
// merged from them as they are written, holding no row list; otherwise they
// are gathered and sorted. `sources` and `entries` have the same size.
void WriteDataTable(std::ostream& stream, const std::vector<DataTableEntry>& entries,
                    const std::vector<const DataTableFrames*>& sources, const DataTableScan& scan,
                    const std::vector<std::string>& exportColumns, const std::optional<DataTableFilter>& filter,
                    const Graph::GraphTime& zeroTime, bool iso8601);

} // namespace Varnel::Automation
