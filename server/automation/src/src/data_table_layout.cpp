#include "data_table_layout.h"

#include <algorithm>
#include <cmath>
#include <sstream>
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

void WriteTime(std::ostream& stream, const Graph::GraphTime& time, const Graph::GraphTime& zeroTime, bool iso8601)
{
    if (iso8601) {
        stream << time.ToIsoString();
    } else {
        Graph::WriteSeconds(stream, Difference(time, zeroTime));
    }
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
    return std::make_tuple(Femtoseconds(a.mFrame.mGraphInterval.mBegin), a.mEntry, a.mFrameIndex) <
           std::make_tuple(Femtoseconds(b.mFrame.mGraphInterval.mBegin), b.mEntry, b.mFrameIndex);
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
    for (const std::string& name : searched) {
        const FrameV2Value* value = FindFieldValue(row.mFrame, name, entry.mRadix);
        if (value == nullptr) {
            continue;
        }
        std::ostringstream cell;
        Graph::WriteFrameValue(cell, entry.mRadix, *value);
        if (cell.str().find(filter.mQuery) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void WriteDataTableHeader(std::ostream& stream, const std::vector<DataTableColumn>& columns)
{
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) {
            stream.put(',');
        }
        if (columns[i].mKind == DataTableColumnKind::Field) {
            Graph::WriteQuoted(stream, columns[i].mName);
        } else {
            stream << columns[i].mName;
        }
    }
    stream.put('\n');
}

void WriteDataTableRow(std::ostream& stream, const DataTableRow& row, const DataTableEntry& entry,
                       const std::vector<DataTableColumn>& columns, const Graph::GraphTime& zeroTime, bool iso8601)
{
    const auto& interval = row.mFrame.mGraphInterval;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) {
            stream.put(',');
        }
        switch (columns[i].mKind) {
        case DataTableColumnKind::Name:
            Graph::WriteQuoted(stream, entry.mLabel);
            break;
        case DataTableColumnKind::Type:
            Graph::WriteQuoted(stream, row.mFrame.mType);
            break;
        case DataTableColumnKind::StartTime:
            WriteTime(stream, interval.mBegin, zeroTime, iso8601);
            break;
        case DataTableColumnKind::EndTime:
            WriteTime(stream, interval.mEnd, zeroTime, iso8601);
            break;
        case DataTableColumnKind::Duration:
            Graph::WriteSeconds(stream, Difference(interval.mEnd, interval.mBegin));
            break;
        case DataTableColumnKind::Field:
            if (const FrameV2Value* value = FindFieldValue(row.mFrame, columns[i].mName, entry.mRadix)) {
                Graph::WriteFrameValue(stream, entry.mRadix, *value);
            }
            break;
        }
    }
    stream.put('\n');
}

void WriteDataTable(std::ostream& stream, const std::vector<DataTableEntry>& entries, std::vector<DataTableRow>& rows,
                    const std::vector<std::string>& fieldNames, const std::vector<std::string>& exportColumns,
                    const std::optional<DataTableFilter>& filter, const Graph::GraphTime& zeroTime, bool iso8601)
{
    std::sort(rows.begin(), rows.end(), DataTableRowLess);
    const std::vector<DataTableColumn> columns = BuildDataTableColumns(exportColumns, fieldNames);
    WriteDataTableHeader(stream, columns);
    for (const DataTableRow& row : rows) {
        const DataTableEntry& entry = entries.at(row.mEntry);
        if (filter && !filter->mQuery.empty() && !RowMatchesFilter(row, entry, *filter, fieldNames)) {
            continue;
        }
        WriteDataTableRow(stream, row, entry, columns, zeroTime, iso8601);
    }
}

} // namespace Varnel::Automation
