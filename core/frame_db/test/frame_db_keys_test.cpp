/*
 * Pins the byte format of the database keys and the helpers around it, so that a change that would
 * misplace stored frames fails here. Fixed tables compare single elements and whole keys with
 * exact bytes. Random tuples then check that comparing encodings byte by byte gives the same order
 * as comparing the values, and random keys go through the decoders and back. The remaining tests
 * cover refused keys, the JSON text of columns, and the mapping from search kinds to column types
 * and directory numbers.
 */
#include "frame_db/frame_db_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Varnel::FrameDB {
namespace {

using Bytes = std::vector<uint8_t>;

// The view borrows the bytes without copying, so the vector has to outlive it. The length is
// passed along because keys contain zero bytes.
std::string_view View(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Starts from an empty key, since the append functions add to the end of what is already there.
Bytes Encode(const std::function<void(KeyBytes&)>& append) {
    KeyBytes key;
    append(key);
    return key;
}

// Valid for 0 to 127; a shift by the full 128 bits is not defined for the type.
Uint128 Pow2(int bits) { return Uint128(1) << bits; }

TEST(FrameDBKeysTest, ElementsEncodeToTheirDocumentedBytes) {
    struct Case {
        const char* name;
        std::function<void(KeyBytes&)> append;
        Bytes expected;
    };
    // The leading byte carries the order between forms. Integers rise from 0x0C (eight-byte
    // negative) through 0x13 (one-byte negative), 0x14 (zero), 0x15 (one byte) and 0x1C (eight
    // bytes) to 0x1D, which adds a byte count. Negatives store the complement of their magnitude:
    // -5 gives 0x13 and 255 - 5 = 0xFA. Doubles flip the sign bit when positive and every bit when
    // negative, so 1.0 (3F F0 ...) becomes BF F0 ... and -1.0 (BF F0 ...) becomes 40 0F FF ....
    const std::vector<Case> cases = {
        {"uint64 0", [](KeyBytes& k) { AppendKeyUint64(0, k); }, {0x14}},
        {"uint64 255", [](KeyBytes& k) { AppendKeyUint64(255, k); }, {0x15, 0xFF}},
        {"uint64 256", [](KeyBytes& k) { AppendKeyUint64(256, k); }, {0x1C, 0, 0, 0, 0, 0, 0, 0x01, 0x00}},
        {"uint64 max", [](KeyBytes& k) { AppendKeyUint64(UINT64_MAX, k); },
         {0x1C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"int64 1", [](KeyBytes& k) { AppendKeyInt64(1, k); }, {0x15, 0x01}},
        {"int64 -1", [](KeyBytes& k) { AppendKeyInt64(-1, k); }, {0x13, 0xFE}},
        {"int64 -255", [](KeyBytes& k) { AppendKeyInt64(-255, k); }, {0x13, 0x00}},
        {"int64 -256", [](KeyBytes& k) { AppendKeyInt64(-256, k); },
         {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF}},
        {"int64 -257", [](KeyBytes& k) { AppendKeyInt64(-257, k); },
         {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFE}},
        {"int64 min", [](KeyBytes& k) { AppendKeyInt64(INT64_MIN, k); },
         {0x0C, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"int64 max", [](KeyBytes& k) { AppendKeyInt64(INT64_MAX, k); },
         {0x1C, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"uint128 200", [](KeyBytes& k) { AppendKeyUint128(200, k); }, {0x15, 0xC8}},
        {"uint128 256", [](KeyBytes& k) { AppendKeyUint128(256, k); }, {0x1C, 0, 0, 0, 0, 0, 0, 0x01, 0x00}},
        {"uint128 2^64", [](KeyBytes& k) { AppendKeyUint128(Pow2(64), k); },
         {0x1D, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"uint128 2^127", [](KeyBytes& k) { AppendKeyUint128(Pow2(127), k); },
         {0x1D, 0x10, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"double +0", [](KeyBytes& k) { AppendKeyDouble(0.0, k); }, {0x21, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"double -0", [](KeyBytes& k) { AppendKeyDouble(-0.0, k); },
         {0x21, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"double 1", [](KeyBytes& k) { AppendKeyDouble(1.0, k); }, {0x21, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"double -1", [](KeyBytes& k) { AppendKeyDouble(-1.0, k); },
         {0x21, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"double 2.5", [](KeyBytes& k) { AppendKeyDouble(2.5, k); }, {0x21, 0xC0, 0x04, 0, 0, 0, 0, 0, 0}},
        {"true", [](KeyBytes& k) { AppendKeyBool(true, k); }, {0x26}},
        {"false", [](KeyBytes& k) { AppendKeyBool(false, k); }, {0x27}},
        {"text with nul", [](KeyBytes& k) { AppendKeyString(std::string("a\0b", 3), k); },
         {0x02, 0x61, 0x00, 0xFF, 0x62, 0x00}},
        {"empty text", [](KeyBytes& k) { AppendKeyString("", k); }, {0x02, 0x00}},
        {"empty bytes", [](KeyBytes& k) { AppendKeyBytes({}, k); }, {0x01, 0x00}},
        {"bytes 00 FF", [](KeyBytes& k) { const uint8_t b[] = {0x00, 0xFF}; AppendKeyBytes(b, k); },
         {0x01, 0x00, 0xFF, 0xFF, 0x00}},
        {"start time 1.7e12 ms",
         [](KeyBytes& k) { AppendKeyUint128(GraphTimeToPicoseconds({1'700'000'000'000, 0.0}), k); },
         {0x1D, 0x09, 0x5C, 0x28, 0x3D, 0x41, 0x03, 0x94, 0x10, 0x00, 0x00}},
        {"frame row of 2^64 ps, index 42",
         [](KeyBytes& k) {
             // A row key is directory 1, start time, index. The time 2^64 needs nine bytes, hence
             // 1D 09 and then 01 with eight zeros; index 42 follows as 15 2A.
             AppendKeyUint8(1, k);
             AppendKeyUint128(Pow2(64), k);
             AppendKeyUint64(42, k);
         },
         {0x15, 0x01, 0x1D, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x15, 0x2A}},
        {"column index entry addr = -5",
         [](KeyBytes& k) {
             // An index entry is directory 2, column name, value, then the frame as a nested
             // tuple. The nested part opens with 0x05 and closes with 0x00, so entries sort by
             // value first and by frame within one value.
             AppendKeyUint8(2, k);
             AppendKeyString("addr", k);
             AppendKeyInt64(-5, k);
             AppendKeyNested({Pow2(64), 42}, k);
         },
         {0x15, 0x02, 0x02, 0x61, 0x64, 0x64, 0x72, 0x00, 0x13, 0xFA, 0x05, 0x1D, 0x09, 0x01, 0, 0, 0, 0, 0, 0,
          0, 0, 0x15, 0x2A, 0x00}},
        {"column index entry read = true at 0",
         [](KeyBytes& k) {
             AppendKeyUint8(2, k);
             AppendKeyString("read", k);
             AppendKeyBool(true, k);
             // Time 0 and index 0 are one byte 0x14 apiece, which makes the nested part 05 14 14
             // 00.
             AppendKeyNested({0, 0}, k);
         },
         {0x15, 0x02, 0x02, 0x72, 0x65, 0x61, 0x64, 0x00, 0x26, 0x05, 0x14, 0x14, 0x00}},
        {"directory 0", [](KeyBytes& k) { AppendKeyUint8(0, k); }, {0x14}},
    };
    for (const Case& c : cases) {
        // Names the failing row in the output, as the loop shares one expectation among the cases.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(c.append), c.expected);
    }
}

TEST(FrameDBKeysTest, PicosecondsAddOnlyPositiveFractions) {
    EXPECT_EQ(GraphTimeToPicoseconds({0, 0.0}), Uint128(0));
    // One millisecond is 10^9 picoseconds, so half of one is 500,000,000.
    EXPECT_EQ(GraphTimeToPicoseconds({0, 0.5}), Uint128(500'000'000));
    // Set apart from the constructor, which would normalise the fraction.
    Graph::GraphTime time;
    time.mUnixTimeMilliseconds = 2;
    time.mFractionalMilliseconds = -0.5;
    // The negative fraction is dropped, not subtracted: the result stays at 2 ms and does not
    // become 1.5 ms.
    EXPECT_EQ(GraphTimeToPicoseconds(time), Uint128(2'000'000'000));
    time.mFractionalMilliseconds = std::nan("");
    EXPECT_EQ(GraphTimeToPicoseconds(time), Uint128(2'000'000'000));
    // 2^128 is about 3.4e38, so 1e40 does not fit and is clamped to the largest value.
    EXPECT_EQ(DoubleToUint128(1e40), absl::Uint128Max());
    // 3 * 2^70 is exact in a double but wider than 64 bits, so a conversion through uint64_t would
    // lose it.
    EXPECT_EQ(DoubleToUint128(std::ldexp(3.0, 70)), Uint128(3) << 70);
}

// One element of a random tuple, with its own order.
using Element = std::variant<int64_t, Uint128, double, std::string, bool>;

// A reference order written without the encoder, so that the two can be checked against each
// other. It has to be a strict ordering for lexicographical_compare, which is why NaN must stay
// out of the random doubles.
bool Less(const Element& a, const Element& b) {
    // The random test gives both tuples the same kind at a position, so it does not rely on this
    // branch. Kinds could not be mixed there: int64 200 and uint128 200 both encode as 15 C8.
    if (a.index() != b.index()) {
        return a.index() < b.index();
    }
    if (const auto* x = std::get_if<double>(&a)) {
        const double y = std::get<double>(b);
        // The two zeros are equal to the language but have different encodings, 7F FF ... for -0.0
        // and 80 00 ... for 0.0, so -0.0 has to sort first here too.
        if (*x == y) {
            return std::signbit(*x) && !std::signbit(y);
        }
        return *x < y;
    }
    if (const auto* x = std::get_if<bool>(&a)) {
        return *x && !std::get<bool>(b);  // true sorts first
    }
    if (const auto* x = std::get_if<std::string>(&a)) {
        // Keys are compared as unsigned bytes. Where char is signed, an uncast 0xFF would be -1
        // and sort before 0x00.
        return std::lexicographical_compare(x->begin(), x->end(), std::get<std::string>(b).begin(),
                                            std::get<std::string>(b).end(),
                                            [](char l, char r) { return uint8_t(l) < uint8_t(r); });
    }
    return a < b;
}

void Append(const Element& element, KeyBytes& key) {
    // The last branch takes whatever the others do not name, so an alternative added to Element
    // needs a branch of its own.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int64_t>) AppendKeyInt64(v, key);
            else if constexpr (std::is_same_v<T, Uint128>) AppendKeyUint128(v, key);
            else if constexpr (std::is_same_v<T, double>) AppendKeyDouble(v, key);
            else if constexpr (std::is_same_v<T, std::string>) AppendKeyString(v, key);
            else AppendKeyBool(v, key);
        },
        element);
}

// Tuples of one shape per position: the byte order of encodings must be the
// tuple order, whatever the values.
TEST(FrameDBKeysTest, RandomTuplesSortByTheirEncodings) {
    // The fixed seed makes the generator yield the same sequence on each run.
    std::mt19937_64 random(20261217);
    // These values sit where the form changes: -255 and 255 are the last one-byte integers, -256
    // and 256 the first eight-byte ones. Purely random 64-bit numbers would hardly ever land
    // there.
    const std::vector<int64_t> ints = {INT64_MIN, INT64_MIN + 1, -257, -256, -255, -1, 0, 1, 255, 256, INT64_MAX};
    const std::vector<double> doubles = {-INFINITY, -1e300, -1.0, -0.0, 0.0, 1e-310, 1.0, 1e300, INFINITY};
    const auto randomElement = [&](std::size_t kind) -> Element {
        switch (kind) {
        case 0:
            return random() % 2 ? ints[random() % ints.size()] : static_cast<int64_t>(random());
        case 1: {
            // Picks a width first, then a value of at most that many bits, so short, eight-byte
            // and counted forms all turn up. Width 0 is handled apart because it would mean a
            // shift by 128.
            const int bits = static_cast<int>(random() % 129);
            return bits == 0 ? Uint128(0) : absl::MakeUint128(random(), random()) >> (128 - bits);
        }
        case 2:
            return random() % 2 ? doubles[random() % doubles.size()]
                                : std::ldexp(static_cast<double>(int64_t(random())), int(random() % 200) - 100);
        case 3: {
            std::string text(random() % 4, '\0');
            // The alphabet aims at the escape 00 FF and the terminator 00. The literal is split
            // before "a" because a is a hex digit and would otherwise be read as part of the \xFF
            // escape.
            for (char& c : text) c = "\x00\x01\xFF" "a"[random() % 4];
            return text;
        }
        default:
            return random() % 2 == 0;
        }
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<Element> a;
        std::vector<Element> b;
        for (int position = 0; position < 3; ++position) {
            const std::size_t kind = random() % 5;
            a.push_back(randomElement(kind));
            // One time in four b copies the element of a, so that later positions get to decide
            // the order. Otherwise the first position would settle nearly every comparison.
            b.push_back(random() % 4 == 0 ? a.back() : randomElement(kind));
        }
        KeyBytes ka;
        KeyBytes kb;
        for (std::size_t i = 0; i < a.size(); ++i) {
            Append(a[i], ka);
            Append(b[i], kb);
        }
        // Checking both directions also covers equal tuples: neither is less, so neither encoding
        // may be less, and the two keys must be identical.
        const bool tupleLess = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), Less);
        const bool tupleGreater = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), Less);
        SCOPED_TRACE(round);
        EXPECT_EQ(tupleLess, ka < kb);
        EXPECT_EQ(tupleGreater, kb < ka);
    }
}

TEST(FrameDBKeysTest, PrimaryAndTextKeysDecodeBack) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 500; ++round) {
        const int bits = static_cast<int>(random() % 129);
        const Uint128 time = bits == 0 ? Uint128(0) : absl::MakeUint128(random(), random()) >> (128 - bits);
        // The random shift spreads indexes over many magnitudes, reaching the zero, one-byte and
        // eight-byte forms.
        const uint64_t index = random() >> (random() % 64);
        KeyBytes key;
        AppendKeyUint8(1, key);
        AppendKeyUint128(time, key);
        AppendKeyUint64(index, key);
        EXPECT_EQ(DecodePrimaryKey(View(key)), PrimaryKey(time, index));

        std::string text(random() % 6, '\0');
        // At least a third of the bytes are zero, so the decoder has to undo many escapes without
        // mistaking one for the terminator.
        for (char& c : text) c = static_cast<char>(random() % 3 == 0 ? 0 : random());
        // Without this the text key would be appended behind the primary key.
        key.clear();
        AppendKeyUint8(14, key);
        AppendKeyString(text, key);
        EXPECT_EQ(DecodeDirectoryTextKey(View(key)), text);
    }
}

TEST(FrameDBKeysTest, MalformedKeysAreRefused) {
    struct Case {
        const char* name;
        Bytes key;
        bool primary;
    };
    // Each key breaks one rule. For instance 15 01 14 15 2A is a complete key for time 0 and index
    // 42, so the 00 after it is left over; 1C 01 promises eight bytes and supplies one; 15 01 15
    // 07 ends after time 7. The text keys begin with 15 0E, directory 14.
    const std::vector<Case> cases = {
        {"empty primary", {}, true},
        {"empty text", {}, false},
        {"trailing byte after index", {0x15, 0x01, 0x14, 0x15, 0x2A, 0x00}, true},
        {"long form with count 0", {0x15, 0x01, 0x1D, 0x00, 0x14}, true},
        {"short 8-byte index", {0x15, 0x01, 0x14, 0x1C, 0x01}, true},
        {"missing index", {0x15, 0x01, 0x15, 0x07}, true},
        {"bad directory code", {0x16, 0x01, 0x14, 0x14}, true},
        {"text without terminator", {0x15, 0x0E, 0x02, 0x66, 0x72}, false},
        {"text then extra byte", {0x15, 0x0E, 0x02, 0x66, 0x00, 0x14}, false},
        {"byte string in place of text", {0x15, 0x0E, 0x01, 0x66, 0x00}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag picks the decoder. Both report a bad key with the same exception and message,
        // so callers cannot tell which rule was broken.
        if (c.primary) {
            EXPECT_THAT([&] { (void)DecodePrimaryKey(View(c.key)); },
                        testing::ThrowsMessage<std::runtime_error>(testing::StrEq("invalid key")));
        } else {
            EXPECT_THAT([&] { (void)DecodeDirectoryTextKey(View(c.key)); },
                        testing::ThrowsMessage<std::runtime_error>(testing::StrEq("invalid key")));
        }
    }
}

TEST(FrameDBKeysTest, ColumnTypesAndEntriesTravelAsJsonText) {
    std::string text;
    ColumnToJsonText({"speed", ColumnType::Int64}, text);
    EXPECT_EQ(text, R"({"name":"speed","type":"Int64"})");
    ColumnMetadataEntry entry;
    // The reader accepts a byte order mark, surrounding white space and the members in another
    // order than the writer uses.
    ColumnFromJsonText(entry, "\xEF\xBB\xBF {\"type\":\"Boolean\",\"name\":\"read\"}\n");
    EXPECT_EQ(entry, (ColumnMetadataEntry{"read", ColumnType::Boolean}));
    // Type names are matched with their case, so "int64" is not "Int64".
    EXPECT_THAT([&] { ColumnFromJsonText(entry, R"({"name":"a","type":"int64"})"); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("No such value")));
    // The cast makes a value that has no name, which must throw and not yield some default text.
    EXPECT_THAT([] { (void)ColumnTypeName(static_cast<ColumnType>(5)); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("No such string")));
}

TEST(FrameDBKeysTest, SubstringKindsMapToTheirDirectories) {
    namespace S = Graph::FrameSearchSubstringValues;
    struct Case {
        const char* name;
        Graph::FrameSearchSubstringValue value;
        ColumnType type;
        uint8_t directory;
    };
    // Several kinds share a directory because they search the same stored n-grams: bytes in 4,
    // text in 6, big-endian integers in 8, decimal integers in 10 and decimal floats in 12.
    const std::vector<Case> cases = {
        {"text", S::UnicodeString{}, ColumnType::UnicodeString, 6},
        {"bytes", S::ByteString{}, ColumnType::ByteString, 4},
        {"nibbles", S::ByteStringNibble{}, ColumnType::ByteString, 4},
        {"decimal bytewise", S::ByteStringBe2cDecimalBytewise{}, ColumnType::ByteString, 4},
        {"integer decimal", S::IntegerDecimal{}, ColumnType::Int64, 10},
        {"integer nibbles", S::IntegerBe2cNibble{}, ColumnType::Int64, 8},
        {"integer binary", S::IntegerBe2cBinary{}, ColumnType::Int64, 8},
        {"float", S::FloatingDecimal{}, ColumnType::Float64, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ColumnTypeOf(c.value), c.type);
        EXPECT_EQ(DirectoryOf(c.value), c.directory);
    }
    EXPECT_EQ(ColumnTypeOf(Graph::FrameSearchSubstringValue{S::ByteStringBinary{}}), ColumnType::ByteString);
}

} // namespace
} // namespace Varnel::FrameDB
