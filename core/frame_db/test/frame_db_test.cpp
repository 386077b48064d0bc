/*
 * Runs the frame store against real RocksDB files in a temporary directory. Tests write frames
 * through a batch that is committed, or one at a time, and then look at the result from two sides:
 * the raw keys and values read through a second, read-only handle, and the iterators a reader
 * would use on a snapshot. The raw side relies on directory numbers: 1 holds rows, 2 the column
 * index, 3 columns, 14 frame types, and 4 to 13 n-grams, even for postings and odd for distinct
 * grams. Other tests provoke failures: invalid text, a second open, a full disk and stalled
 * writes.
 */
#include "frame_db/frame_db.h"

#include "graph_data/frame_json_text.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <utf8.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Varnel::FrameDB {
namespace {

using Graph::ByteString;
using Graph::FrameV2Data;
using Graph::FrameV2Value;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// The frame lasts one millisecond from ms, and that start time goes into its row key. The order of
// the fields matters to tests that check column numbers, as new columns are numbered in the order
// they are met.
FrameV2Data MakeFrame(std::string type, int64_t ms, std::vector<std::pair<std::string, FrameV2Value>> fields) {
    FrameV2Data frame;
    frame.mType = std::move(type);
    frame.mGraphInterval = {Graph::GraphTime(ms, 0.0), Graph::GraphTime(ms + 1, 0.0)};
    for (auto& [name, value] : fields) {
        frame.mData.push_back({name, value});
    }
    return frame;
}

// Returns a string because that is the form in which ReadAll holds keys. It is built from
// iterators, so zero bytes inside the key survive.
std::string Key(const std::function<void(KeyBytes&)>& append) {
    KeyBytes key;
    append(key);
    return {key.begin(), key.end()};
}

// Every key and value of the database, read from its files after a flush.
std::map<std::string, std::string> ReadAll(FrameDB& db, const std::filesystem::path& path) {
    // The handle opened below does not share the memtables of db, so recent writes have to reach
    // the files first.
    db.Flush();
    rocksdb::DB* raw = nullptr;
    // A read-only open does not take the directory lock, which lets it work while db still has the
    // database open.
    const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(rocksdb::Options(), path.string(), &raw);
    EXPECT_TRUE(status.ok()) << status.ToString();
    std::unique_ptr<rocksdb::DB> owner(raw);
    std::map<std::string, std::string> entries;
    // Declared after the owner so that it is destroyed before it; RocksDB requires iterators to be
    // gone before their database is closed.
    std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        entries.emplace(it->key().ToString(), it->value().ToString());
    }
    return entries;
}

// Frames an entry stands for: one, or the length of its posting list.
std::size_t FramesOf(const std::string& value) {
    std::vector<PrimaryKey> frames;
    // Rows and columns hold JSON, recognised by the leading brace, and any other value must decode
    // as a posting list. The key's own frame is not at hand, so {0, 0} is passed in its place and
    // just the number of frames is used. An empty value counts as one.
    EXPECT_TRUE(DecodePostingListValue({0, 0}, value, frames) || value.front() == '{');
    return value.empty() || value.front() == '{' ? 1 : frames.size();
}

// Gives a test its own database path. The fixture object outlives the locals of the test body, so
// databases and iterators held there are gone before mDir is destroyed.
class FrameDBTest : public testing::Test {
protected:
    std::filesystem::path Path() const { return mDir.Path() / "db"; }
    // Returns a shared pointer because the iterators are built from one. The hook lets a test
    // change the RocksDB options, such as the environment or the memtable size. Calling it again
    // while an earlier result is alive fails, as both use the same path.
    std::shared_ptr<FrameDB> Open(const FrameDB::OptionsHook& hook = {}) {
        return std::make_shared<FrameDB>(Path(), false, hook);
    }

    Testing::TempDir mDir;
};

TEST_F(FrameDBTest, FirstFrameWritesRowRegistriesAndIndexes) {
    auto db = Open();
    // Both frames get the same start time and the same values, so they differ by index alone and
    // share their column-index entries.
    const FrameV2Data frame = MakeFrame("data", 0, {{"address", int64_t{5}}, {"read", true}});
    {
        auto writer = db->BeginWrite();
        db->WriteFrame(writer, 0, frame);
        db->WriteFrame(writer, 1, frame);
        db->Commit(writer);
    }
    const auto entries = ReadAll(*db, Path());

    const auto row = Key([](KeyBytes& k) { AppendKeyUint8(1, k); AppendKeyUint128(0, k); AppendKeyUint64(0, k); });
    ASSERT_TRUE(entries.contains(row));
    FrameV2Data readBack;
    // Compares the parsed frame and not the text, so the row's JSON layout is not fixed here.
    Graph::FrameV2DataFromJsonText(entries.at(row), readBack);
    EXPECT_EQ(readBack, frame);
    EXPECT_EQ(entries.at(Key([](KeyBytes& k) { AppendKeyUint8(3, k); AppendKeyUint64(0, k); })),
              R"({"name":"address","type":"Int64"})");
    EXPECT_EQ(entries.at(Key([](KeyBytes& k) { AppendKeyUint8(3, k); AppendKeyUint64(1, k); })),
              R"({"name":"read","type":"Boolean"})");
    EXPECT_TRUE(entries.contains(Key([](KeyBytes& k) { AppendKeyUint8(14, k); AppendKeyString("data", k); })));
    // One column-index entry lists both frames holding read = true.
    const auto readTrue = Key([](KeyBytes& k) {
        AppendKeyUint8(2, k);
        AppendKeyString("read", k);
        AppendKeyBool(true, k);
        AppendKeyNested({0, 0}, k);
    });
    ASSERT_TRUE(entries.contains(readTrue));
    std::vector<PrimaryKey> frames;
    // The first argument is the frame named in the key, {0, 0}; the result holds that frame and
    // then the further one listed in the value.
    ASSERT_TRUE(DecodePostingListValue({0, 0}, entries.at(readTrue), frames));
    EXPECT_THAT(frames, ElementsAre(PrimaryKey{0, 0}, PrimaryKey{0, 1}));

    std::map<int, int> perDirectory;
    for (const auto& [key, value] : entries) {
        // Numbers from 1 to 255 encode as 0x15 and the number, so the second byte of these keys is
        // the directory. Adding frames and not keys makes the total independent of grouping: the
        // entry for read = true adds 2 by itself, and directory 2 comes to 4.
        perDirectory[static_cast<uint8_t>(key[1])] += static_cast<int>(FramesOf(value));
    }
    // Two rows, one type, two columns, two column-index postings per frame.
    EXPECT_EQ(perDirectory[1], 2);
    EXPECT_EQ(perDirectory[3], 2);
    EXPECT_EQ(perDirectory[14], 1);
    EXPECT_EQ(perDirectory[2], 4);
}

TEST_F(FrameDBTest, NameWithTwoKindsIsTwoColumns) {
    auto db = Open();
    db->WriteFrameNow(0, MakeFrame("a", 0, {{"value", int64_t{1}}}));
    db->WriteFrameNow(1, MakeFrame("b", 1, {{"value", std::string("x")}}));
    // A column is identified by name and type together, so the name is listed once for each type
    // it was seen with.
    EXPECT_THAT(db->GetColumnsSeen(), ElementsAre("value", "value"));

    std::vector<std::pair<uint64_t, ColumnMetadataEntry>> columns;
    // Column numbers follow first appearance: the integer column came with the first frame and
    // gets 0, the text column gets 1.
    for (FrameDB::ColumnIterator it(db, db->GetSnapshot()); !it.HasEnded(); it.Next()) {
        columns.emplace_back(it.CurrentColumnNumber(), it.CurrentColumn());
    }
    EXPECT_THAT(columns, ElementsAre(std::pair<uint64_t, ColumnMetadataEntry>{0, {"value", ColumnType::Int64}},
                                     std::pair<uint64_t, ColumnMetadataEntry>{
                                         1, {"value", ColumnType::UnicodeString}}));
    std::vector<std::string> types;
    for (FrameDB::FrameTypeIterator it(db); !it.HasEnded(); it.Next()) {
        types.push_back(it.CurrentFrameType());
    }
    EXPECT_THAT(types, ElementsAre("a", "b"));
}

// Keys of one directory for one column, from the files.
std::vector<std::string> GramsOf(const std::map<std::string, std::string>& entries, uint8_t directory,
                                 const std::string& column, bool postings) {
    // The encoded name ends in a terminator, so a search for "tex" does not pick up the keys of
    // "text".
    KeyBytes prefix;
    AppendKeyUint8(directory, prefix);
    AppendKeyString(column, prefix);
    const std::string p(prefix.begin(), prefix.end());
    std::vector<std::string> grams;
    for (const auto& [key, value] : entries) {
        if (key.compare(0, p.size(), p) != 0) {
            continue;
        }
        const auto* cursor = reinterpret_cast<const uint8_t*>(key.data()) + p.size();
        const auto* end = reinterpret_cast<const uint8_t*>(key.data()) + key.size();
        std::string gram;
        // Decoding moves the cursor past the gram. A distinct-gram key must end right there, while
        // a posting key goes on with the frame, and the next check tells the two apart.
        EXPECT_TRUE(DecodeByteStringElement(gram, cursor, end));
        EXPECT_EQ(cursor != end, postings);
        // A posting entry counts once per frame it lists.
        grams.insert(grams.end(), postings ? FramesOf(value) : 1, gram);
    }
    return grams;
}

TEST_F(FrameDBTest, ValuesAreCutIntoNgrams) {
    auto db = Open();
    const double nan = std::nan("");
    // One frame covers every kind of value, and its column names tell the cases apart. A gram
    // starts at each position and is at most three units long, so shorter ones come from the end
    // of the value.
    db->WriteFrameNow(0, MakeFrame("t", 0,
                                   {{"text", std::string("AbcD")},
                                    {"accent", std::string("\xC3\xA9x")},
                                    {"neg", int64_t{-42}},
                                    {"zero", int64_t{0}},
                                    {"half", 1.5},
                                    {"nan", nan},
                                    {"one", ByteString{0x41}},
                                    {"two", ByteString{0x41, 0x42}},
                                    {"empty", std::string()},
                                    {"flag", false}}));
    const auto entries = ReadAll(*db, Path());
    using V = std::vector<std::string>;
    const std::string ff3("\xFF\xFF\xFF");
    struct Case {
        const char* column;
        uint8_t directory;
        V expected;  // distinct n-grams, in key order
    };
    // Text is lowered first, so "AbcD" gives abc, bcd, cd and d. Its units are code points, not
    // bytes: the two-byte accented letter and x make one gram of two units, plus x alone. Integers
    // are cut twice, as decimal text in 10 and as eight big-endian bytes in 8, where zero gives
    // grams of one, two and three zero bytes.
    const std::vector<Case> cases = {
        {"text", 6, {"abc", "bcd", "cd", "d"}},
        {"accent", 6, {"x", "\xC3\xA9x"}},
        {"neg", 10, {"-42", "2", "42"}},
        // FF FF FF FF FF FF FF D6: five FF FF FF, then FF FF D6, FF D6, D6.
        {"neg", 8, {"\xD6", "\xFF\xD6", "\xFF\xFF\xD6", ff3}},
        {"zero", 10, {"0"}},
        {"zero", 8, {std::string(1, '\0'), std::string(2, '\0'), std::string(3, '\0')}},
        {"half", 12, {".5", "1.5", "5"}},
        {"nan", 12, {"an", "n", "nan"}},
        {"two", 4, {"AB", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " in " + std::to_string(c.directory));
        // The distinct grams sit in the directory after the postings, for example text postings in
        // 6 and their grams in 7.
        EXPECT_EQ(GramsOf(entries, static_cast<uint8_t>(c.directory + 1), c.column, false), c.expected);
        // One posting per position, repeated n-grams writing the same key.
        const V postings = GramsOf(entries, c.directory, c.column, true);
        // Compared as sets because postings can repeat a gram once per frame and this check is
        // about which grams exist.
        EXPECT_EQ(std::set<std::string>(postings.begin(), postings.end()),
                  std::set<std::string>(c.expected.begin(), c.expected.end()));
    }
    // A value of a single byte has a distinct-gram entry but no posting.
    EXPECT_THAT(GramsOf(entries, 5, "one", false), ElementsAre("A"));
    EXPECT_THAT(GramsOf(entries, 4, "one", true), testing::IsEmpty());
    // Empty text and booleans leave nothing in any n-gram directory. The parity of d tells GramsOf
    // which key shape to expect.
    for (uint8_t d = 4; d <= 13; ++d) {
        EXPECT_THAT(GramsOf(entries, d, "empty", d % 2 == 0), testing::IsEmpty());
        EXPECT_THAT(GramsOf(entries, d, "flag", d % 2 == 0), testing::IsEmpty());
    }

    // The search side's constructors land on the same entries.
    FrameDB::SecondaryIterator postings(db, 6, "text", "bcd", db->GetSnapshot());
    ASSERT_FALSE(postings.HasEnded());
    FrameDB::DistributionIterator set(db, 7, "text", db->GetSnapshot());
    ASSERT_FALSE(set.HasEnded());
    EXPECT_EQ(set.CurrentKey(), Key([](KeyBytes& k) { AppendKeyUint8(7, k); AppendKeyString("text", k); AppendKeyString("abc", k); }));
    EXPECT_TRUE(FrameDB::SecondaryIterator(db, 6, "text", "zzz", db->GetSnapshot()).HasEnded());
}

// An n-gram shared by frames of one batch and of later batches keeps its
// distinct-gram entry and one posting per frame, even after a batch holding
// it was dropped unwritten.
TEST_F(FrameDBTest, SharedNgramsAcrossBatches) {
    auto db = Open();
    {
        // The writer goes out of scope without a commit. If the store remembered its grams as
        // already written, the later batches would skip their distinct entries and directory 7
        // would lack them.
        auto dropped = db->BeginWrite();
        db->WriteFrame(dropped, 9, MakeFrame("t", 9, {{"text", std::string("abcd")}}));
    }
    for (uint64_t batch = 0; batch < 2; ++batch) {
        auto writer = db->BeginWrite();
        // The first batch writes frames 0 and 1, the second 2 and 3, so grams are shared both
        // inside a batch and between batches.
        for (uint64_t index = batch * 2; index < batch * 2 + 2; ++index) {
            db->WriteFrame(writer, index, MakeFrame("t", static_cast<int64_t>(index), {{"text", std::string("abcd")}}));
        }
        db->Commit(writer);
    }
    const auto entries = ReadAll(*db, Path());
    EXPECT_THAT(GramsOf(entries, 7, "text", false), ElementsAre("abc", "bcd", "cd", "d"));
    const std::vector<std::string> postings = GramsOf(entries, 6, "text", true);
    for (const std::string gram : {"abc", "bcd", "cd", "d"}) {
        SCOPED_TRACE(gram);
        // Four frames hold the text, and each gram occurs once in it. A later batch that replaced
        // the earlier posting would leave 2.
        EXPECT_EQ(std::count(postings.begin(), postings.end(), gram), 4);
    }
}

TEST_F(FrameDBTest, InvalidTextSkipsTheWholeFrame) {
    struct Case {
        const char* name;
        std::string text;
        bool codePoint;
    };
    // C3 opens a two-byte sequence that never ends, and FF cannot occur in UTF-8. ED A0 80 is
    // formed like a three-byte sequence but stands for the surrogate U+D800, so it raises a
    // different exception.
    const std::vector<Case> cases = {
        {"cut off at the end", "ab\xC3", false},
        {"bad lead byte", "a\xFF" "b", false},
        {"surrogate", "a\xED\xA0\x80", true},
    };
    auto db = Open();
    uint64_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = db->BeginWrite();
        // Measured and not assumed to be zero, since a batch may have a size of its own before
        // anything is written.
        const std::size_t emptySize = writer.DataSize();
        // The good field comes before the bad one, so a writer that added entries field by field
        // would leave some behind when the second field throws.
        const FrameV2Data frame = MakeFrame(c.name, 0, {{"good", std::string("ok")}, {"bad", c.text}});
        if (c.codePoint) {
            EXPECT_THROW(db->WriteFrame(writer, index++, frame), utf8::invalid_code_point);
        } else {
            EXPECT_THROW(db->WriteFrame(writer, index++, frame), utf8::invalid_utf8);
        }
        EXPECT_EQ(writer.DataSize(), emptySize);
        db->Commit(writer);
    }
    // Nothing registered either: the next good frame numbers its column 0.
    db->WriteFrameNow(index, MakeFrame("t", 0, {{"good", std::string("ok")}}));
    const auto entries = ReadAll(*db, Path());
    EXPECT_EQ(entries.at(Key([](KeyBytes& k) { AppendKeyUint8(3, k); AppendKeyUint64(0, k); })),
              R"({"name":"good","type":"UnicodeString"})");
    // One row, one column, one type and one column-index entry, then two keys, posting and
    // distinct, for each of the grams "ok" and "k": 8 in total. An entry left over from a refused
    // frame would raise the count.
    EXPECT_EQ(entries.size(), 1U + 1U + 1U + 1U + 2U * 2U);
}

// Takes the iterator by reference and leaves it ended, so a caller can refresh the same one and
// collect just what came after.
std::vector<uint64_t> Indices(FrameDB::Iterator& it) {
    std::vector<uint64_t> indices;
    for (; !it.HasEnded(); it.Next()) {
        indices.push_back(std::get<1>(it.CurrentPrimaryKey()));
    }
    return indices;
}

TEST_F(FrameDBTest, IteratorsRefreshWithoutRepeats) {
    auto db = Open();
    FrameDB::Iterator empty(db, db->GetSnapshot());
    EXPECT_TRUE(empty.HasEnded());
    EXPECT_THAT([&] { empty.Next(); }, testing::ThrowsMessage<std::out_of_range>(testing::StrEq("iterator has ended")));
    EXPECT_THAT([&] { (void)empty.CurrentPrimaryKey(); },
                testing::ThrowsMessage<std::out_of_range>(testing::StrEq("iterator has ended")));

    // Two frames share a start time and sort by index.
    db->WriteFrameNow(1, MakeFrame("t", 10, {{"n", int64_t{1}}}));
    db->WriteFrameNow(0, MakeFrame("t", 10, {{"n", int64_t{0}}}));
    FrameDB::Iterator it(db, db->GetSnapshot());
    EXPECT_THAT(Indices(it), ElementsAre(0, 1));

    FrameDB::Iterator seek(db, db->GetSnapshot());
    // The stored frames start at 10 ms, so a seek to 20 ms finds nothing and ends the iterator.
    seek.SeekPrimaryKey(MakePrimaryKey(Graph::GraphTime(20, 0.0), 0));
    EXPECT_TRUE(seek.HasEnded());

    db->WriteFrameNow(2, MakeFrame("t", 20, {{"n", int64_t{2}}}));
    db->WriteFrameNow(3, MakeFrame("t", 30, {{"n", int64_t{3}}}));
    // An iterator that ran to its end goes on behind the last frame it gave, so 0 and 1 do not
    // come again.
    it.Refresh(db->GetSnapshot());
    EXPECT_THAT(Indices(it), ElementsAre(2, 3));
    // This one ended through a seek, and the refresh takes up the sought position, (20 ms, 0). The
    // first frame from there on is frame 2 at 20 ms.
    seek.Refresh(db->GetSnapshot());
    EXPECT_THAT(Indices(seek), ElementsAre(2, 3));

    FrameDB::Iterator standing(db, db->GetSnapshot());
    standing.Next();
    // An iterator that has not ended stays on its frame across a refresh; it neither restarts nor
    // moves on.
    standing.Refresh(db->GetSnapshot());
    EXPECT_EQ(std::get<1>(standing.CurrentPrimaryKey()), 1U);
    EXPECT_EQ(standing.CurrentFrame().mData.at(0).mValue, FrameV2Value(int64_t{1}));

    FrameDB::Iterator first(db, db->GetSnapshot());
    // Stepping back from the first frame ends the iterator without an error. The next step back
    // throws, with another message than Next gives.
    first.Previous();
    EXPECT_TRUE(first.HasEnded());
    EXPECT_THAT([&] { first.Previous(); }, testing::ThrowsMessage<std::out_of_range>(testing::StrEq("iterator at end")));

    auto last = FrameDB::Iterator::Last(db, db->GetSnapshot());
    EXPECT_EQ(std::get<1>(last.CurrentPrimaryKey()), 3U);
    // Finds the last frame at or before the position: for 25 ms that is frame 2 at 20 ms, and for
    // 5 ms there is none, which ends the iterator.
    last.SeekPrimaryKeyForPrevious(MakePrimaryKey(Graph::GraphTime(25, 0.0), 0));
    EXPECT_EQ(std::get<1>(last.CurrentPrimaryKey()), 2U);
    last.SeekPrimaryKeyForPrevious(MakePrimaryKey(Graph::GraphTime(5, 0.0), 0));
    EXPECT_TRUE(last.HasEnded());

    FrameDB::ColumnIterator columns(db, db->GetSnapshot());
    columns.Next();
    EXPECT_TRUE(columns.HasEnded());
    // The field m is a new column. Frames 0 to 3 shared n, so the refreshed column iterator has
    // exactly one new entry to show.
    db->WriteFrameNow(4, MakeFrame("t", 40, {{"m", true}}));
    columns.Refresh(db->GetSnapshot());
    ASSERT_FALSE(columns.HasEnded());
    EXPECT_EQ(columns.CurrentColumn().mName, "m");
}

TEST_F(FrameDBTest, SecondOpenOfADirectoryFails) {
    auto db = Open();
    try {
        // The first handle holds the RocksDB lock on the directory, so this open must throw even
        // within the same process.
        Open();
        ADD_FAILURE() << "second open succeeded";
    } catch (const FrameDBNoSpaceError&) {
        ADD_FAILURE() << "not a full disk";
    } catch (const FrameDBError& error) {
        EXPECT_EQ(error.Context(), "Failed to open/create RocksDB database");
        // The message puts the RocksDB status text first and the context after it.
        EXPECT_EQ(std::string(error.what()), error.StatusText() + ": Failed to open/create RocksDB database");
    }
    // Drops the last owner, which closes the database and gives up the lock; the open below
    // depends on it.
    db.reset();
    // Gone from the first owner, the directory opens again with its frames.
    db = Open();
    // No frame was written in this test, so the column list is empty.
    EXPECT_TRUE(FrameDB::ColumnIterator(db, db->GetSnapshot()).HasEnded());
}

// A file system whose new files fail for lack of space while `mFull` is set.
class FullDiskFileSystem : public rocksdb::FileSystemWrapper {
public:
    FullDiskFileSystem() : rocksdb::FileSystemWrapper(rocksdb::FileSystem::Default()) {}
    const char* Name() const override { return "FullDiskFileSystem"; }
    rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                      std::unique_ptr<rocksdb::FSWritableFile>* result,
                                      rocksdb::IODebugContext* debug) override {
        if (mFull) {
            return rocksdb::IOStatus::NoSpace("disk full");
        }
        return target()->NewWritableFile(name, options, result, debug);
    }
    // Atomic because the test thread sets it while RocksDB may be creating files on its background
    // threads.
    std::atomic<bool> mFull{false};
};

TEST_F(FrameDBTest, FullDiskGivesNoSpaceErrors) {
    auto fileSystem = std::make_shared<FullDiskFileSystem>();
    // Options keep a bare pointer to the environment, so env has to outlive the database. Here it
    // is declared before db and db is reset at the end.
    std::shared_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(fileSystem);
    const FrameDB::OptionsHook hook = [&](rocksdb::Options& options) { options.env = env.get(); };

    // Creating a new database needs new files, so the open itself already fails.
    fileSystem->mFull = true;
    EXPECT_THROW(Open(hook), FrameDBNoSpaceError);

    fileSystem->mFull = false;
    auto db = Open(hook);
    db->WriteFrameNow(0, MakeFrame("t", 0, {{"n", int64_t{1}}}));
    fileSystem->mFull = true;
    try {
        // The frame went in while there was room. Flushing has to create a table file for it, and
        // that is where the error appears, with the context of the flush and not of the open.
        db->Flush();
        ADD_FAILURE() << "flush succeeded";
    } catch (const FrameDBNoSpaceError& error) {
        EXPECT_EQ(error.Context(), "Failed to flush RocksDB database");
    }
    db.reset();
}

// Holds back flushes so that small memtables fill and writes would stall.
TEST_F(FrameDBTest, StalledCommitKeepsItsBatch) {
    // With two memtables of 64 KiB and no flushing, writes have nowhere to go once both are full.
    auto db = Open([](rocksdb::Options& options) {
        options.write_buffer_size = 64 << 10;
        options.max_write_buffer_number = 2;
    });
    db->PauseBackgroundWork();
    const std::string filler(1000, 'x');
    uint64_t index = 0;
    std::optional<FrameDB::BatchWriter> stalled;
    // The bound ends the loop if no stall ever comes. Each batch carries ten texts of 1000
    // characters, so 128 KiB fills long before 10,000 frames.
    while (index < 10'000 && !stalled) {
        auto writer = db->BeginWrite();
        for (int i = 0; i < 10; ++i, ++index) {
            db->WriteFrame(writer, index, MakeFrame("t", static_cast<int64_t>(index), {{"f", ByteString(filler.begin(), filler.begin() + 2)}, {"s", std::string(filler)}}));
        }
        // A refused batch is moved out whole for a later retry. Its ten frames are already counted
        // in index, which the final check relies on.
        if (!db->TryCommit(writer)) {
            stalled.emplace(std::move(writer));
        }
    }
    ASSERT_TRUE(stalled) << "writes never stalled";
    const std::size_t size = stalled->DataSize();
    // A second refusal must not change the batch either, neither emptying it nor adding to it.
    EXPECT_FALSE(db->TryCommit(*stalled));
    EXPECT_EQ(stalled->DataSize(), size);

    db->ContinueBackgroundWork();
    // Flushing resumes in the background, so room appears after some delay and the commit is
    // retried until it goes through.
    EXPECT_TRUE(Testing::WaitUntil([&] { return db->TryCommit(*stalled); }));
    FrameDB::Iterator it(db, db->GetSnapshot());
    std::vector<uint64_t> expected(index);
    std::iota(expected.begin(), expected.end(), 0);
    // Expects the indexes 0 to index - 1, once each. A batch lost in the stall would leave a gap
    // of ten at the end.
    EXPECT_EQ(Indices(it), expected);
}

} // namespace
} // namespace Varnel::FrameDB
