#include "data_table_layout.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

namespace Varnel::Automation {

namespace {

using Graph::FrameV2Data;
using Graph::FrameV2Value;
using Graph::Radix;

constexpr std::string_view kV1FrameType = "v1frame";

// The start time as whole femtoseconds since the epoch.
__int128 Femtoseconds(const Graph::GraphTime& time)
{
    constexpr __int128 kPerMillisecond = 1'000'000'000'000;
    return static_cast<__int128>(time.mUnixTimeMilliseconds) * kPerMillisecond +
           static_cast<__int128>(std::llround(time.mFractionalMilliseconds * 1e12));
}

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

void AddName(std::vector<std::string>& names, const std::string& name)
{
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

// `later` - `earlier`, normalized.
Graph::GraphTime Difference(const Graph::GraphTime& later, const Graph::GraphTime& earlier)
{
    return Graph::GraphTime(later.mUnixTimeMilliseconds - earlier.mUnixTimeMilliseconds,
                     later.mFractionalMilliseconds - earlier.mFractionalMilliseconds);
}

void AppendTime(std::string& line, const Graph::GraphTime& time, const Graph::GraphTime& zeroTime, bool iso8601)
{
    if (iso8601) {
        line += time.ToIsoString();
    } else {
        Graph::AppendSeconds(line, Difference(time, zeroTime));
    }
}

// A row with its start as whole femtoseconds, the first sort key.
struct SortedRow {
    __int128 mStart = 0;
    const DataTableRow* mRow = nullptr;
};

bool SortedRowLess(const SortedRow& a, const SortedRow& b)
{
    return std::make_tuple(a.mStart, a.mRow->mEntry, a.mRow->mFrameIndex) <
           std::make_tuple(b.mStart, b.mRow->mEntry, b.mRow->mFrameIndex);
}

} // namespace

void AddFieldNames(std::vector<std::string>& names, const FrameV2Data& frame)
{
    if (frame.mType == kV1FrameType) {
        AddName(names, "value");
        return;
    }
    for (const Graph::FrameV2Field& field : frame.mData) {
        AddName(names, field.mName);
    }
}

bool DataTableRowLess(const DataTableRow& a, const DataTableRow& b)
{
    return SortedRowLess({Femtoseconds(a.mFrame->mGraphInterval.mBegin), &a},
                         {Femtoseconds(b.mFrame->mGraphInterval.mBegin), &b});
}

std::vector<DataTableColumn> BuildDataTableColumns(const std::vector<std::string>& exportColumns,
                                                   const std::vector<std::string>& fieldNames)
{
    std::vector<DataTableColumn> columns{{DataTableColumnKind::Name, "name"}};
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
        if (field.mName == column || (byRadix && field.mName == radixName)) {
            return &field.mValue;
        }
    }
    return nullptr;
}

bool RowMatchesFilter(const DataTableRow& row, const DataTableEntry& entry, const DataTableFilter& filter,
                      const std::vector<std::string>& fieldNames)
{
    const std::vector<std::string>& searched = filter.mColumns.empty() ? fieldNames : filter.mColumns;
    std::string cell;
    for (const std::string& name : searched) {
        const FrameV2Value* value = FindFieldValue(*row.mFrame, name, entry.mRadix);
        if (value == nullptr) {
            continue;
        }
        cell.clear();
        Graph::AppendFrameValue(cell, entry.mRadix, *value);
        if (cell.find(filter.mQuery) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void WriteDataTableHeader(std::ostream& stream, const std::vector<DataTableColumn>& columns)
{
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) {
            line.push_back(',');
        }
        if (columns[i].mKind == DataTableColumnKind::Field) {
            Graph::AppendQuoted(line, columns[i].mName);
        } else {
            line += columns[i].mName;
        }
    }
    line.push_back('\n');
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void AppendDataTableRow(std::string& line, const DataTableRow& row, const DataTableEntry& entry,
                        const std::vector<DataTableColumn>& columns, const Graph::GraphTime& zeroTime, bool iso8601)
{
    const FrameV2Data& frame = *row.mFrame;
    const auto& interval = frame.mGraphInterval;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) {
            line.push_back(',');
        }
        switch (columns[i].mKind) {
        case DataTableColumnKind::Name:
            Graph::AppendQuoted(line, entry.mLabel);
            break;
        case DataTableColumnKind::Type:
            Graph::AppendQuoted(line, frame.mType);
            break;
        case DataTableColumnKind::StartTime:
            AppendTime(line, interval.mBegin, zeroTime, iso8601);
            break;
        case DataTableColumnKind::EndTime:
            AppendTime(line, interval.mEnd, zeroTime, iso8601);
            break;
        case DataTableColumnKind::Duration:
            Graph::AppendSeconds(line, Difference(interval.mEnd, interval.mBegin));
            break;
        case DataTableColumnKind::Field:
            if (const FrameV2Value* value = FindFieldValue(frame, columns[i].mName, entry.mRadix)) {
                Graph::AppendFrameValue(line, entry.mRadix, *value);
            }
            break;
        }
    }
    line.push_back('\n');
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
    if (!std::is_sorted(order.begin(), order.end(), SortedRowLess)) {
        std::sort(order.begin(), order.end(), SortedRowLess);
    }
    const std::vector<DataTableColumn> columns = BuildDataTableColumns(exportColumns, fieldNames);
    WriteDataTableHeader(stream, columns);
    constexpr std::size_t kBlockBytes = 1 << 20;
    std::string block;
    block.reserve(kBlockBytes + 4096);
    const bool filtering = filter && !filter->mQuery.empty();
    for (const SortedRow& sorted : order) {
        const DataTableRow& row = *sorted.mRow;
        const DataTableEntry& entry = entries.at(row.mEntry);
        if (filtering && !RowMatchesFilter(row, entry, *filter, fieldNames)) {
            continue;
        }
        AppendDataTableRow(block, row, entry, columns, zeroTime, iso8601);
        if (block.size() >= kBlockBytes) {
            stream.write(block.data(), static_cast<std::streamsize>(block.size()));
            block.clear();
        }
    }
    stream.write(block.data(), static_cast<std::streamsize>(block.size()));
}

} // namespace Varnel::Automation
