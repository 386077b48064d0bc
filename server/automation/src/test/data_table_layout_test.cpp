/*
 * Checks the CSV text of data tables, from single helpers up to whole tables. Frames are built by
 * hand, with times in milliseconds plus a fraction, and written either from a list of rows or
 * straight from per-analyzer frame sources. The row-based output is compared with literal text and
 * then serves as the reference for the source-based writer, which needs the result of
 * ScanDataTableFrames over the same sources. Later tests cover row order, repeated types and
 * writing on several threads.
 */
#include "data_table_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Automation {
namespace {

using Graph::FrameV2Data;
using Graph::FrameV2Field;
using Graph::GraphTime;
using Graph::Radix;

// Table times are relative to this point, 1000 ms: a frame at 1001 ms starts at 0.001 s. ISO times
// are absolute and ignore it, so the same frame shows 00:00:01.001.
const GraphTime kZero(1000, 0.0);

FrameV2Data Frame(std::string type, GraphTime begin, GraphTime end, std::vector<FrameV2Field> fields)
{
    FrameV2Data frame;
    frame.mType = std::move(type);
    frame.mGraphInterval = {begin, end};
    frame.mData.assign(fields.begin(), fields.end());
    return frame;
}

// Two analyzers: "serial" with two frames (the second at the same start as
// "i2c"'s frame) and "i2c" with one "v1frame" frame.
struct Table {
    // A row's entry number is a position in this list, which gives the label and the radix: 0 is
    // "serial" in hexadecimal, 1 is "i2c" in decimal.
    std::vector<DataTableEntry> mEntries{{"serial", Radix::Hexadecimal}, {"i2c", Radix::Decimal}};
    // A deque, because mRows keeps pointers to these frames: appending to a deque leaves its
    // existing elements in place, while a growing vector would move them.
    std::deque<FrameV2Data> mFrames;
    std::vector<DataTableRow> mRows;
    std::vector<std::string> mFieldNames;

    Table()
    {
        Add(0, 0, Frame("data", GraphTime(1001, 0.0), GraphTime(1001, 0.5),
                        {{"data", int64_t{65}}, {"error", std::string("fr\"aming")}}));
        Add(0, 1, Frame("data", GraphTime(1002, 0.25), GraphTime(1003, 0.0), {{"data", int64_t{10}}}));
        Add(1, 0, Frame("v1frame", GraphTime(1002, 0.25), GraphTime(1002, 0.375),
                        {{"Ascii", std::string("A")}, {"Decimal", int64_t{65}}, {"Hexadecimal", std::string("x")}}));
    }

    void Add(uint64_t entry, uint64_t index, FrameV2Data frame)
    {
        // Has to come before the next line, which moves the frame away.
        AddFieldNames(mFieldNames, frame);
        mRows.push_back({entry, index, &mFrames.emplace_back(std::move(frame))});
    }

    std::string Write(std::vector<std::string> columns, std::optional<DataTableFilter> filter = std::nullopt,
                      bool iso = false)
    {
        // Works on a reversed copy, so the order seen in the output can only come from
        // WriteDataTable's own ordering and not from the order in which the rows were added.
        std::vector<DataTableRow> rows = mRows;
        std::reverse(rows.begin(), rows.end());
        std::ostringstream stream;
        WriteDataTable(stream, mEntries, rows, mFieldNames, columns, filter, kZero, iso);
        return stream.str();
    }
};

TEST(DataTableLayoutTest, WritesTablesByteForByte)
{
    struct Case {
        const char* what;
        std::vector<std::string> columns;
        std::optional<DataTableFilter> filter;
        bool iso;
        std::string expected;
    };
    // In the first case the second frame starts at 1002.25 ms, which is 0.00225 s after kZero, and
    // lasts 0.75 ms. Fields a frame lacks are left empty, and the radix fields of "v1frame" appear
    // as one "value" column. The name column is first whatever is requested; unknown names and the
    // lowercase "end" are dropped, while a repeated "data" is written twice. Filters search the
    // field text as written, with quotes doubled, but not the label or type.
    const std::vector<Case> cases = {
        {"default columns", {}, std::nullopt, false,
         "name,type,start_time,duration,\"data\",\"error\",\"value\"\n"
         "\"serial\",\"data\",0.001,0.0005,0x0000000000000041,\"fr\"\"aming\",\n"
         "\"serial\",\"data\",0.00225,0.00075,0x000000000000000A,,\n"
         "\"i2c\",\"v1frame\",0.00225,0.000125,,,65\n"},
        {"requested, dropped and repeated columns",
         {"End", "Name", "end", "value", "Start", "nope", "data", "data", "Duration", "Type"}, std::nullopt, false,
         "name,end_time,\"value\",start_time,\"data\",\"data\",duration,type\n"
         "\"serial\",0.0015,,0.001,0x0000000000000041,0x0000000000000041,0.0005,\"data\"\n"
         "\"serial\",0.003,,0.00225,0x000000000000000A,0x000000000000000A,0.00075,\"data\"\n"
         "\"i2c\",0.002375,65,0.00225,,,0.000125,\"v1frame\"\n"},
        {"iso times keep the duration in seconds", {"Start", "End", "Duration"}, std::nullopt, true,
         "name,start_time,end_time,duration\n"
         "\"serial\",1970-01-01T00:00:01.001000000+00:00,1970-01-01T00:00:01.001500000+00:00,0.0005\n"
         "\"serial\",1970-01-01T00:00:01.002250000+00:00,1970-01-01T00:00:01.003000000+00:00,0.00075\n"
         "\"i2c\",1970-01-01T00:00:01.002250000+00:00,1970-01-01T00:00:01.002375000+00:00,0.000125\n"},
        {"filter over every field, quotes included", {"Type"}, DataTableFilter{"r\"\"a", {}}, false,
         "name,type\n\"serial\",\"data\"\n"},
        {"filter on one column", {"value"}, DataTableFilter{"65", {"value"}}, false, "name,\"value\"\n\"i2c\",65\n"},
        {"filter text only in label and type keeps nothing", {}, DataTableFilter{"serial", {}}, false,
         "name,type,start_time,duration,\"data\",\"error\",\"value\"\n"},
        {"filter on a column no frame has", {"Type"}, DataTableFilter{"0", {"missing"}}, false, "name,type\n"},
        {"empty query filters nothing", {"Type"}, DataTableFilter{"", {"missing"}}, false,
         "name,type\n\"serial\",\"data\"\n\"serial\",\"data\"\n\"i2c\",\"v1frame\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table table;
        EXPECT_EQ(table.Write(c.columns, c.filter, c.iso), c.expected);
    }
}

TEST(DataTableLayoutTest, V1FrameValueFollowsTheRadix)
{
    const FrameV2Data frame = Frame("v1frame", kZero, kZero,
                                    {{"Ascii", std::string("A")}, {"Decimal", int64_t{65}},
                                     {"Binary", std::string("b")}, {"Hexadecimal", std::string("h")}});
    // The radix selects which field stands behind "value". The last case uses a number outside the
    // named radixes tested here and falls back to the Ascii field.
    const std::vector<std::pair<Radix, Graph::FrameV2Value>> cases = {
        {Radix::Ascii, std::string("A")}, {Radix::Decimal, int64_t{65}}, {Radix::Binary, std::string("b")},
        {Radix::Hexadecimal, std::string("h")}, {static_cast<Radix>(7), std::string("A")}};
    for (const auto& [radix, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(radix));
        const Graph::FrameV2Value* value = FindFieldValue(frame, "value", radix);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*value, expected);
    }
    // Other frame types have no radix fields behind "value".
    EXPECT_EQ(FindFieldValue(Frame("data", kZero, kZero, {{"Ascii", true}}), "value", Radix::Ascii), nullptr);
}

TEST(DataTableLayoutTest, HeaderOnlyWithoutFrames)
{
    // Without frames there are no field names, so the default header has only the fixed columns,
    // and requested fields are dropped as unknown.
    for (const auto& [columns, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "name,type,start_time,duration\n"}, {{"data", "x\"y"}, "name\n"}}) {
        std::vector<DataTableRow> rows;
        std::ostringstream stream;
        WriteDataTable(stream, {}, rows, {}, columns, std::nullopt, kZero, false);
        EXPECT_EQ(stream.str(), expected);
    }
    std::ostringstream quoted;
    // Called directly, the header writer does not check that the field exists; it quotes the name
    // and doubles the quote inside it.
    WriteDataTableHeader(quoted, {{DataTableColumnKind::Field, "x\"y"}});
    EXPECT_EQ(quoted.str(), "\"x\"\"y\"\n");
}

TEST(DataTableLayoutTest, RowOrderIsExactAndStrict)
{
    // Start times 1e-15 s apart: the tolerance of GraphTime comparison would
    // call them equal, the row order must not.
    const FrameV2Data atZero = Frame("a", GraphTime(0, 0.0), GraphTime(), {});
    // The fraction is in milliseconds, so 1e-12 is 1e-15 s.
    const FrameV2Data justAfter = Frame("a", GraphTime(0, 1e-12), GraphTime(), {});
    const DataTableRow early{1, 5, &atZero};
    // This row has the lower entry and index but the later start, so it sorts after `early` only
    // if time is compared first.
    const DataTableRow late{0, 0, &justAfter};
    // Index 9 is higher than that of `early`, which shows that the entry decides before the index.
    const DataTableRow sameTimeLowerEntry{0, 9, &atZero};
    const DataTableRow sameEntryLowerIndex{1, 4, &atZero};
    EXPECT_TRUE(DataTableRowLess(early, late));
    EXPECT_FALSE(DataTableRowLess(late, early));
    EXPECT_TRUE(DataTableRowLess(sameTimeLowerEntry, early));
    EXPECT_TRUE(DataTableRowLess(sameEntryLowerIndex, early));
    // A row must not be less than itself, as std::sort requires of its comparison.
    EXPECT_FALSE(DataTableRowLess(early, early));
}

// Frames of one analyzer held in a vector, numbered from `firstIndex`.
class VectorFrames final : public DataTableFrames {
public:
    VectorFrames(uint64_t firstIndex, std::vector<FrameV2Data> frames)
        : mFirstIndex(firstIndex), mFrames(std::move(frames))
    {
    }

    uint64_t FirstIndex() const override { return mFirstIndex; }
    // One past the last index; equal to FirstIndex() when there are no frames.
    uint64_t EndIndex() const override { return mFirstIndex + mFrames.size(); }
    // Takes an index in the source's own numbering, not a position: with a first index of 107,
    // index 108 is the second frame. An index outside the range makes at() throw. The reference
    // stays valid only while this object keeps its frames.
    const FrameV2Data& FrameAt(uint64_t index) const override { return mFrames.at(index - mFirstIndex); }

private:
    uint64_t mFirstIndex;
    std::vector<FrameV2Data> mFrames;
};

FrameV2Data At(int64_t milliseconds, double fraction, int64_t value)
{
    return Frame(value % 2 == 0 ? "even" : "odd", GraphTime(milliseconds, fraction), GraphTime(milliseconds + 1, 0.0),
                 {{"n", value}});
}

// Tables written from whole sources must be the tables of their rows
// (WriteDataTable over every row): merged while written when each source is
// in order, gathered and sorted otherwise. Ties across sources go to the
// lower entry, starts 1e-15 s apart are not ties.
TEST(DataTableLayoutTest, SourcesWriteTheTableOfTheirRows)
{
    struct Case {
        const char* what;
        std::vector<std::vector<FrameV2Data>> sources;
        bool inOrder;
        std::optional<DataTableFilter> filter;
    };
    // In the interleaved case three sources have frames at 1002 ms: entry 0 gives 11 and 12, then
    // entry 1 gives 21, then entry 2 gives 30, and 31 follows as it starts slightly later. In the
    // filtered case entry 1 is hexadecimal, so 21 and 31 are searched as ...15 and ...1F; both
    // contain "1", and only the value 3 is left out.
    const std::vector<Case> cases = {
        {"no sources", {}, true, std::nullopt},
        {"one source with equal starts", {{At(1001, 0.0, 1), At(1001, 0.0, 2), At(1002, 0.5, 3)}}, true, std::nullopt},
        {"interleaved sources tied across entries",
         {{At(1001, 0.0, 10), At(1002, 0.0, 11), At(1002, 0.0, 12), At(1004, 0.0, 13)},
          {At(1000, 0.0, 20), At(1002, 0.0, 21), At(1003, 0.0, 22)},
          {At(1002, 0.0, 30), At(1002, 1e-12, 31)}},
         true, std::nullopt},
        {"a later entry wholly first, an empty source between",
         {{At(1005, 0.0, 1), At(1006, 0.0, 2)}, {}, {At(1001, 0.0, 3), At(1001, 0.25, 4), At(1005, 0.0, 5)}}, true,
         std::nullopt},
        {"merged rows filtered",
         {{At(1001, 0.0, 1), At(1003, 0.0, 3)}, {At(1002, 0.0, 21), At(1003, 0.0, 31)}}, true,
         DataTableFilter{"1", {}}},
        {"a source out of order",
         {{At(1001, 0.0, 1), At(1003, 0.0, 2)}, {At(1002, 0.0, 3), At(1004, 0.0, 4), At(1000, 0.0, 5)}}, false,
         std::nullopt},
        {"a source out of order by 1e-15 s",
         {{At(1001, 0.0, 1), At(1003, 0.0, 2)}, {At(1002, 0.0, 3), At(1002, -1e-12, 4)}}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DataTableEntry> entries;
        std::vector<VectorFrames> held;
        std::vector<DataTableRow> rows;
        std::vector<std::string> fieldNames;
        for (uint64_t entry = 0; entry < c.sources.size(); ++entry) {
            entries.push_back({"a" + std::to_string(entry), entry % 2 == 0 ? Radix::Decimal : Radix::Hexadecimal});
            // First indices are 7, 107, 207, so code that takes an index for a position from zero
            // fails here. Both radixes occur as soon as there are two sources.
            held.emplace_back(100 * entry + 7, c.sources[entry]);
        }
        std::vector<const DataTableFrames*> sources;
        // Addresses into `held` are taken only now that it is complete, since adding another
        // element could move the earlier ones and leave the pointers dangling.
        for (uint64_t entry = 0; entry < held.size(); ++entry) {
            sources.push_back(&held[entry]);
            for (uint64_t index = held[entry].FirstIndex(); index < held[entry].EndIndex(); ++index) {
                // Names are gathered by entry, then by index; the scan has to report the same
                // names in the same order, as they set the default columns.
                AddFieldNames(fieldNames, held[entry].FrameAt(index));
                rows.push_back({entry, index, &held[entry].FrameAt(index)});
            }
        }
        const DataTableScan scan = ScanDataTableFrames(sources);
        // Checks the flag itself, because the tables below must be equal whether the sources are
        // merged or sorted and would not reveal a wrong value.
        EXPECT_EQ(scan.mSourcesInOrder, c.inOrder);
        EXPECT_EQ(scan.mFieldNames, fieldNames);

        std::ostringstream expected;
        WriteDataTable(expected, entries, rows, fieldNames, {}, c.filter, kZero, false);
        std::ostringstream written;
        // The overload for sources takes the scan in place of the rows and field names.
        WriteDataTable(written, entries, sources, scan, {}, c.filter, kZero, false);
        EXPECT_EQ(written.str(), expected.str());
    }
}

// The type is quoted once for a run of rows that share it: each row still
// shows its own, the empty type included, first or later.
TEST(DataTableLayoutTest, EachRowShowsItsOwnType)
{
    // The empty type comes first, where it could be confused with no type seen yet, and again
    // after "a", where a stale type would show. "a" also returns after another type, and the quote
    // in b"c must be doubled in both rows of its run.
    const std::vector<std::string> types = {"", "a", "a", "", "b\"c", "b\"c", "a"};
    std::vector<FrameV2Data> frames;
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Starts are 1 ms apart, which keeps the rows in the order of the list. The default end
        // time does not matter, as only the type column is requested.
        frames.push_back(Frame(types[i], GraphTime(1001 + static_cast<int64_t>(i), 0.0), GraphTime(), {}));
    }
    const VectorFrames source(0, std::move(frames));
    const std::vector<const DataTableFrames*> sources{&source};
    std::ostringstream stream;
    WriteDataTable(stream, {{"s", Radix::Ascii}}, sources, ScanDataTableFrames(sources), {"Type"}, std::nullopt,
                   kZero, false);
    EXPECT_EQ(stream.str(), "name,type\n\"s\",\"\"\n\"s\",\"a\"\n\"s\",\"a\"\n\"s\",\"\"\n"
                            "\"s\",\"b\"\"c\"\n\"s\",\"b\"\"c\"\n\"s\",\"a\"\n");
}

// Tables take the output block a previous table left: a small table after a
// large one, and large tables written at once on several threads, each come
// out whole and alone.
TEST(DataTableLayoutTest, TablesWrittenInTurnOrAtOnceKeepTheirOwnLines)
{
    std::vector<FrameV2Data> many;
    for (int64_t i = 0; i < 40'000; ++i) {
        many.push_back(At(1001 + i, 0.125, i));
    }
    const VectorFrames large(0, std::move(many));
    const VectorFrames small(0, {At(1001, 0.0, 1)});
    const auto write = [](const VectorFrames& frames) {
        const std::vector<const DataTableFrames*> sources{&frames};
        std::ostringstream stream;
        WriteDataTable(stream, {{"a0", Radix::Decimal}}, sources, ScanDataTableFrames(sources), {}, std::nullopt,
                       kZero, false);
        return stream.str();
    };
    // The large table is written first, so the small one that follows would show any text left
    // over from it.
    const std::string largeTable = write(large);
    // 40'000 rows and the header line.
    ASSERT_EQ(std::count(largeTable.begin(), largeTable.end(), '\n'), 40'001);
    // The last frame starts at 41000.125 ms, which is 40.000125 s after kZero.
    EXPECT_TRUE(largeTable.ends_with("\n\"a0\",\"odd\",40.000125,0.000875,39999\n"));
    EXPECT_EQ(write(small), "name,type,start_time,duration,\"n\"\n\"a0\",\"odd\",0.001,0.001,1\n");

    // Sized before the threads start, so each thread can hold a reference to its own string
    // without the vector moving it.
    std::vector<std::string> tables(4);
    std::vector<std::thread> writers;
    for (std::string& table : tables) {
        // The threads share `large` but only read it; each call of write has its own stream.
        writers.emplace_back([&] { table = write(large); });
    }
    // All writers must finish before the tables are read, and destroying a thread that has not
    // been joined would end the program.
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (const std::string& table : tables) {
        EXPECT_EQ(table, largeTable);
    }
}

} // namespace
} // namespace Varnel::Automation
