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

FrameV2Data MakeFrame(std::string type, int64_t ms, std::vector<std::pair<std::string, FrameV2Value>> fields) {
    FrameV2Data frame;
    frame.mType = std::move(type);
    frame.mGraphInterval = {Graph::GraphTime(ms, 0.0), Graph::GraphTime(ms + 1, 0.0)};
    for (auto& [name, value] : fields) {
        frame.mData.push_back({name, value});
    }
    return frame;
}

std::string Key(const std::function<void(KeyBytes&)>& append) {
    KeyBytes key;
    append(key);
    return {key.begin(), key.end()};
}

// Every key and value of the database, read from its files after a flush.
std::map<std::string, std::string> ReadAll(FrameDB& db, const std::filesystem::path& path) {
    db.Flush();
    rocksdb::DB* raw = nullptr;
    const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(rocksdb::Options(), path.string(), &raw);
    EXPECT_TRUE(status.ok()) << status.ToString();
    std::unique_ptr<rocksdb::DB> owner(raw);
    std::map<std::string, std::string> entries;
    std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        entries.emplace(it->key().ToString(), it->value().ToString());
    }
    return entries;
}

class FrameDBTest : public testing::Test {
protected:
    std::filesystem::path Path() const { return mDir.Path() / "db"; }
    std::shared_ptr<FrameDB> Open(const FrameDB::OptionsHook& hook = {}) {
        return std::make_shared<FrameDB>(Path(), false, hook);
    }

    Testing::TempDir mDir;
};

TEST_F(FrameDBTest, FirstFrameWritesRowRegistriesAndIndexes) {
    auto db = Open();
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
    Graph::FrameV2DataFromJsonText(entries.at(row), readBack);
    EXPECT_EQ(readBack, frame);
    EXPECT_EQ(entries.at(Key([](KeyBytes& k) { AppendKeyUint8(3, k); AppendKeyUint64(0, k); })),
              R"({"name":"address","type":"Int64"})");
    EXPECT_EQ(entries.at(Key([](KeyBytes& k) { AppendKeyUint8(3, k); AppendKeyUint64(1, k); })),
              R"({"name":"read","type":"Boolean"})");
    EXPECT_TRUE(entries.contains(Key([](KeyBytes& k) { AppendKeyUint8(14, k); AppendKeyString("data", k); })));
    EXPECT_TRUE(entries.contains(Key([](KeyBytes& k) {
        AppendKeyUint8(2, k);
        AppendKeyString("read", k);
        AppendKeyBool(true, k);
        AppendKeyNested({0, 1}, k);
    })));

    std::map<int, int> perDirectory;
    for (const auto& [key, value] : entries) {
        ++perDirectory[static_cast<uint8_t>(key[1])];
    }
    // Two rows, one type, two columns, two column-index entries per frame.
    EXPECT_EQ(perDirectory[1], 2);
    EXPECT_EQ(perDirectory[3], 2);
    EXPECT_EQ(perDirectory[14], 1);
    EXPECT_EQ(perDirectory[2], 4);
}

TEST_F(FrameDBTest, NameWithTwoKindsIsTwoColumns) {
    auto db = Open();
    db->WriteFrameNow(0, MakeFrame("a", 0, {{"value", int64_t{1}}}));
    db->WriteFrameNow(1, MakeFrame("b", 1, {{"value", std::string("x")}}));
    EXPECT_THAT(db->GetColumnsSeen(), ElementsAre("value", "value"));

    std::vector<std::pair<uint64_t, ColumnMetadataEntry>> columns;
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
        EXPECT_TRUE(DecodeByteStringElement(gram, cursor, end));
        EXPECT_EQ(cursor != end, postings);
        grams.push_back(gram);
    }
    return grams;
}

TEST_F(FrameDBTest, ValuesAreCutIntoNgrams) {
    auto db = Open();
    const double nan = std::nan("");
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
        EXPECT_EQ(GramsOf(entries, static_cast<uint8_t>(c.directory + 1), c.column, false), c.expected);
        // One posting per position, repeated n-grams writing the same key.
        const V postings = GramsOf(entries, c.directory, c.column, true);
        EXPECT_EQ(std::set<std::string>(postings.begin(), postings.end()),
                  std::set<std::string>(c.expected.begin(), c.expected.end()));
    }
    EXPECT_THAT(GramsOf(entries, 5, "one", false), ElementsAre("A"));
    EXPECT_THAT(GramsOf(entries, 4, "one", true), testing::IsEmpty());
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

TEST_F(FrameDBTest, InvalidTextSkipsTheWholeFrame) {
    struct Case {
        const char* name;
        std::string text;
        bool codePoint;
    };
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
        const std::size_t emptySize = writer.DataSize();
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
    EXPECT_EQ(entries.size(), 1U + 1U + 1U + 1U + 2U * 2U);
}

} // namespace
} // namespace Varnel::FrameDB
