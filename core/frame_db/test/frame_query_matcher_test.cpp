/*
 * Runs FrameQueryMatches on hand-built query trees and single frames, and compares its yes or no
 * with an expected answer. Small builders make the frames and the leaf queries, and tables of
 * named cases go through one shared checking loop. The tables cover the inner nodes, the substring
 * kinds, the decimal search in byte arrays and the field selectors. The last test has no table: it
 * draws random fields and needles and uses the matcher as its own reference, comparing a search
 * without a position with the same search pinned to one position after another.
 */
#include "frame_db/frame_query_matcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

namespace Nodes = FrameSearchQueryNodes;
namespace Values = FrameSearchSubstringValues;

// NaN compares unequal to itself, so the equality row with this value expects no match, while a
// text search for "nan" still finds it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

FrameV2Data Frame(std::string type, std::vector<FrameV2Field> fields = {})
{
    FrameV2Data frame;
    frame.mType = std::move(type);
    for (auto& field : fields) {
        // The fields arrive by value, so moving out of them leaves the caller's data alone. Names
        // are not checked for duplicates, which lets a test build a frame with two fields called
        // "a".
        frame.mData.push_back(std::move(field));
    }
    return frame;
}

// One field named "f" holding `value`, in a frame of type "frame".
FrameV2Data One(FrameV2Value value)
{
    return Frame("frame", {{"f", std::move(value)}});
}

// Without a position the needle may start anywhere. With one it must start exactly there, counted
// from 0 in the unit of the needle's kind: characters, bytes, nibbles or bits. The data-field
// searches obey it, apart from the bytewise decimal kind.
FrameSearchQueryNode Substring(QueryField field, FrameSearchSubstringValue value,
                               std::optional<uint32_t> position = std::nullopt)
{
    Nodes::ColumnSubstring leaf;
    leaf.mField = std::move(field);
    leaf.mValue = std::move(value);
    leaf.mRequiredPosition = position;
    return leaf;
}

// A substring leaf on the data field "f".
FrameSearchQueryNode InF(FrameSearchSubstringValue value, std::optional<uint32_t> position = std::nullopt)
{
    return Substring(QueryFieldData{"f"}, std::move(value), position);
}

// The C++ type of the value matters here, because an int64 5 and a double 5.0 are different kinds
// and do not match. This is why the tables write int64_t{5} or std::string("read") in full.
FrameSearchQueryNode Equals(QueryField field, FrameV2Value value)
{
    Nodes::ColumnEquality leaf;
    leaf.mField = std::move(field);
    leaf.mValue = std::move(value);
    return leaf;
}

// The interior lists whole signed bytes. The leading text must end the decimal form of the byte
// before them, and the trailing text must begin that of the byte after them. An absent partial
// asks for nothing, but an empty one still needs a byte at its place.
FrameSearchQueryNode Decimal(std::optional<std::string> leading, SignedByteString interior,
                             std::optional<std::string> trailing)
{
    return InF(Values::ByteStringBe2cDecimalBytewise{std::move(leading), std::move(interior), std::move(trailing)});
}

// Query and frame are held by value, so a row can be built from temporaries. The name serves only
// as the label in failure output.
struct Case {
    const char* mName;
    FrameSearchQueryNode mQuery;
    FrameV2Data mFrame;
    bool mMatches;
};

void Check(const std::vector<Case>& cases)
{
    for (const Case& testCase : cases) {
        // The trace puts the row's name on a failure, since the line number is the same for all
        // rows. EXPECT_EQ lets the later rows run after one has failed.
        SCOPED_TRACE(testCase.mName);
        EXPECT_EQ(FrameQueryMatches(testCase.mQuery, testCase.mFrame), testCase.mMatches);
    }
}

TEST(FrameQueryMatchesTest, InnerNodesCombineTheirTerms)
{
    const FrameV2Data frame = Frame("read");
    const FrameSearchQueryNode yes = Nodes::True{};
    // An Or without terms has nothing that could pass, so it serves as the constant false that the
    // other rows combine with True.
    const FrameSearchQueryNode no = Nodes::Or{};
    // In the nested row the first And fails on its only term and the second passes through the
    // inner Or, so the outer Or is true.
    Check({
        {"and without terms", Nodes::And{}, frame, true},
        {"or without terms", Nodes::Or{}, frame, false},
        {"true on a frame without fields", Nodes::True{}, frame, true},
        {"and with a failing term", Nodes::And{{yes, no}}, frame, false},
        {"and with passing terms", Nodes::And{{yes, yes}}, frame, true},
        {"or with one passing term", Nodes::Or{{no, yes}}, frame, true},
        {"nested", Nodes::Or{{Nodes::And{{no}}, Nodes::And{{yes, Nodes::Or{{yes}}}}}}, frame, true},
    });
}

TEST(FrameQueryMatchesTest, SubstringKindsSearchTheirUnits)
{
    // As nibbles this reads 1, 2, 3, 4, so {2, 3} starts at 1 and nowhere else. As bits it reads
    // 00010010 00110100, so the six bits from position 6 are 1, 0, 0, 0, 1, 1 and cross into the
    // second byte.
    const ByteString bytes{0x12, 0x34};
    // Empty needles differ by kind: text and byte needles then match nothing, while an empty
    // decimal needle matches at any position that holds a character, so at 0 but not at 1 in "7".
    // Integer nibbles and bits are taken from the full 64-bit big-endian two's complement form.
    // The value 1 therefore has its last two nibbles, 0 and 1, at 14, and its only set bit at 63.
    // Each kind also insists on its own field type: decimal digits are not looked for in text, nor
    // floating text in an int64.
    Check({
        // Text and bytes.
        {"unicode ignores ASCII case", InF(Values::UnicodeString{"ABC"}), One(std::string("xabcx")), true},
        {"unicode at its position", InF(Values::UnicodeString{"b"}, 2), One(std::string("xabcx")), true},
        {"unicode elsewhere than its position", InF(Values::UnicodeString{"b"}, 1), One(std::string("xabcx")), false},
        {"unicode empty needle", InF(Values::UnicodeString{""}), One(std::string("x")), false},
        {"unicode empty text", InF(Values::UnicodeString{"x"}), One(std::string()), false},
        {"unicode on bytes", InF(Values::UnicodeString{"a"}), One(ByteString{'a'}), false},
        {"bytes exact", InF(Values::ByteString{ByteString{'A', 'B'}, false}), One(ByteString{'a', 'b'}), false},
        {"bytes ignoring case", InF(Values::ByteString{ByteString{'A', 'B'}, true}), One(ByteString{'a', 'b'}), true},
        {"bytes empty needle", InF(Values::ByteString{ByteString{}, false}), One(ByteString{1}), false},
        {"bytes empty field", InF(Values::ByteString{ByteString{1}, false}), One(ByteString{}), false},
        // Nibbles and bits of byte arrays.
        {"nibbles anywhere", InF(Values::ByteStringNibble{ByteString{2, 3}}), One(bytes), true},
        {"nibbles at 1", InF(Values::ByteStringNibble{ByteString{2, 3}}, 1), One(bytes), true},
        {"nibbles at 0", InF(Values::ByteStringNibble{ByteString{2, 3}}, 0), One(bytes), false},
        {"nibbles at 3", InF(Values::ByteStringNibble{ByteString{2, 3}}, 3), One(bytes), false},
        {"nibbles at 4, past the end", InF(Values::ByteStringNibble{ByteString{4}}, 4), One(bytes), false},
        {"bits across a byte edge", InF(Values::ByteStringBinary{ByteString{1, 0, 0, 0, 1, 1}}, 6), One(bytes), true},
        {"bits elsewhere", InF(Values::ByteStringBinary{ByteString{1, 1, 1}}), One(bytes), false},
        // Integers.
        {"decimal of a negative", InF(Values::IntegerDecimal{"-4"}), One(int64_t{-42}), true},
        {"decimal at 1", InF(Values::IntegerDecimal{"42"}, 1), One(int64_t{-42}), true},
        {"decimal at 0", InF(Values::IntegerDecimal{"42"}, 0), One(int64_t{-42}), false},
        {"decimal empty needle", InF(Values::IntegerDecimal{""}), One(int64_t{7}), true},
        {"decimal empty needle at the last digit", InF(Values::IntegerDecimal{""}, 0), One(int64_t{7}), true},
        {"decimal empty needle past the end", InF(Values::IntegerDecimal{""}, 1), One(int64_t{7}), false},
        {"decimal never on text digits", InF(Values::IntegerDecimal{"42"}), One(std::string("42")), false},
        {"integer nibbles at 14", InF(Values::IntegerBe2cNibble{ByteString{0, 1}}, 14), One(int64_t{1}), true},
        {"integer nibbles of a negative", InF(Values::IntegerBe2cNibble{ByteString{15, 15}}, 0), One(int64_t{-1}),
         true},
        {"integer bit 63", InF(Values::IntegerBe2cBinary{ByteString{1}}, 63), One(int64_t{1}), true},
        {"integer bit 62", InF(Values::IntegerBe2cBinary{ByteString{1}}, 62), One(int64_t{1}), false},
        {"integer bits past the end", InF(Values::IntegerBe2cBinary{ByteString{}}, 64), One(int64_t{1}), false},
        // Doubles.
        {"floating 1e21 ignoring case", InF(Values::FloatingDecimal{"E+21"}), One(1e21), true},
        {"floating NaN", InF(Values::FloatingDecimal{"nan"}), One(kNaN), true},
        {"floating infinity", InF(Values::FloatingDecimal{"-inf"}), One(-std::numeric_limits<double>::infinity()),
         true},
        {"floating at 2", InF(Values::FloatingDecimal{"5"}, 2), One(2.5), true},
        {"floating on an int64", InF(Values::FloatingDecimal{"1"}), One(int64_t{1}), false},
    });
}

TEST(FrameQueryMatchesTest, DecimalBytewiseReadsSignedBytes)
{
    const FrameV2Data three = One(ByteString{0xFF, 0x10, 0x20});  // -1, 16, 32
    // The first row matches because "-1" ends in "1", 16 is the interior and "32" begins with "3";
    // a trailing "2" fails although "32" contains it. A partial that stands alone is looser and
    // may lie anywhere in a byte's text: 0x80 reads as "-128", where both "12" and "28" are found.
    // With no parts at all, any field of at least one byte matches.
    Check({
        {"leading, interior and trailing", Decimal("1", {16}, "3"), three, true},
        {"wrong trailing", Decimal("1", {16}, "2"), three, false},
        {"interior runs past the end", Decimal(std::nullopt, {32, 0}, std::nullopt), three, false},
        {"trailing byte missing", Decimal(std::nullopt, {32}, ""), three, false},
        {"only a trailing partial, found inside", Decimal(std::nullopt, {}, "28"), One(ByteString{0x80}), true},
        {"only a leading partial, found inside", Decimal("12", {}, std::nullopt), One(ByteString{0x80}), true},
        {"leading then interior", Decimal("1", {5}, std::nullopt), One(ByteString{0x0B, 0x05}), true},
        {"nothing matches any byte field", Decimal(std::nullopt, {}, std::nullopt), One(ByteString{0}), true},
        {"nothing on an empty field", Decimal(std::nullopt, {}, std::nullopt), One(ByteString{}), false},
        {"both partials and no interior", Decimal("1", {}, "1"), One(ByteString{0xFF, 0x10}), true},
        {"the required position is ignored",
         InF(Values::ByteStringBe2cDecimalBytewise{std::nullopt, {16}, std::nullopt}, 0), three, true},
    });
}

TEST(FrameQueryMatchesTest, SelectorsPickFieldsAndTheTypeText)
{
    const FrameV2Data read = Frame("read");
    // Two fields share the name "a", so a search by name has to go on after the first one fails,
    // and an exclusion has to hide both.
    const FrameV2Data named = Frame("Address", {{"a", std::string("x")}, {"a", std::string("y")}, {"b", int64_t{5}}});
    // The list inside QueryFieldAny names what to leave out: here the type text, in the next line
    // every data field called "a".
    const QueryFieldAny noType{{QueryFieldType{}}};
    const QueryFieldAny noA{{QueryFieldData{"a"}}};
    // The type text follows its own rules. "EA" is found in "read" even when pinned to 0, where it
    // does not start, and an empty needle matches any type text that is not empty. Equality on it
    // does respect case. Under QueryFieldAny the type text counts as one more candidate, so "addr"
    // matches through "Address" although no field holds it. Doubles compare by IEEE rules, which
    // make 0.0 and -0.0 equal.
    Check({
        {"data field by name, second of two", Substring(QueryFieldData{"a"}, Values::UnicodeString{"y"}), named, true},
        {"data field of another name", Substring(QueryFieldData{"c"}, Values::UnicodeString{"x"}), named, false},
        {"type text ignores case and position", Substring(QueryFieldType{}, Values::UnicodeString{"EA"}, 0), read,
         true},
        {"type text with a longer needle", Substring(QueryFieldType{}, Values::UnicodeString{"reads"}), read, false},
        {"type text with an empty needle", Substring(QueryFieldType{}, Values::UnicodeString{""}), read, true},
        {"empty type text", Substring(QueryFieldType{}, Values::UnicodeString{""}), Frame(""), false},
        {"type text needs a text needle", Substring(QueryFieldType{}, Values::IntegerDecimal{""}), read, false},
        {"any falls back on the type text", Substring(QueryFieldAny{}, Values::UnicodeString{"addr"}), named, true},
        {"any without the type text", Substring(noType, Values::UnicodeString{"addr"}), named, false},
        {"an excluded name hides every such field", Substring(noA, Values::UnicodeString{"y"}), named, false},
        {"other fields stay", Substring(noA, Values::IntegerDecimal{"5"}), named, true},
        {"equality on the type text", Equals(QueryFieldType{}, std::string("read")), read, true},
        {"equality on the type text is exact", Equals(QueryFieldType{}, std::string("READ")), read, false},
        {"equality on the type text needs text", Equals(QueryFieldType{}, int64_t{0}), Frame("0"), false},
        {"equality under any matches the type", Equals(QueryFieldAny{}, std::string("read")), read, true},
        {"equality under any without the type", Equals(noType, std::string("read")), read, false},
        {"equality by name", Equals(QueryFieldData{"a"}, std::string("y")), named, true},
        {"equality hides excluded names", Equals(noA, std::string("y")), named, false},
        {"equality needs the same kind", Equals(QueryFieldData{"b"}, 5.0), named, false},
        {"int64 equality", Equals(QueryFieldData{"b"}, int64_t{5}), named, true},
        {"zero equals minus zero", Equals(QueryFieldData{"f"}, 0.0), One(-0.0), true},
        {"NaN equals nothing", Equals(QueryFieldData{"f"}, kNaN), One(kNaN), false},
        {"bytes equality", Equals(QueryFieldData{"f"}, ByteString{1, 2}), One(ByteString{1, 2}), true},
        {"bytes of another length", Equals(QueryFieldData{"f"}, ByteString{1}), One(ByteString{1, 2}), false},
        {"bool equality", Equals(QueryFieldData{"f"}, false), One(false), true},
    });
}

// A leaf without a position matches exactly when the same leaf matches at
// some position: the anywhere search and the pinned search agree.
TEST(FrameQueryMatchesTest, UnpinnedLeafMatchesWhenSomePositionDoes)
{
    // The seed is fixed, so a failing round can be repeated with the same build.
    std::mt19937 random(20261217);
    // Gives a number from 0 to limit - 1. The limit must be positive, since a remainder by zero is
    // undefined.
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    const auto bytes = [&](int maxLength, int maxValue) {
        ByteString result;
        // The start value is drawn once, giving a length from 0 to maxLength inclusive. Empty
        // fields and empty needles therefore take part in the comparison.
        for (int i = pick(maxLength + 1); i > 0; --i) {
            result.push_back(static_cast<uint8_t>(pick(maxValue + 1)));
        }
        return result;
    };
    const auto text = [&](int maxLength, const char* alphabet) {
        std::string result;
        // The length leaves out the terminating zero, so that character is never drawn.
        const int size = static_cast<int>(std::char_traits<char>::length(alphabet));
        for (int i = pick(maxLength + 1); i > 0; --i) {
            result.push_back(alphabet[pick(size)]);
        }
        return result;
    };
    for (int round = 0; round < 3000; ++round) {
        FrameV2Value field;
        FrameSearchSubstringValue needle;
        // Draws 0 to 7; the value 7 has no label of its own and goes to the default branch. Fields
        // and needles are short and mostly use few distinct values, so that rounds with a match
        // and rounds without one both occur.
        switch (pick(8)) {
        case 0:
            field = text(6, "aAbB");
            needle = Values::UnicodeString{text(3, "ab")};
            break;
        case 1:
            field = bytes(4, 3);
            needle = Values::ByteString{bytes(3, 3), pick(2) == 1};
            break;
        case 2:
            field = bytes(3, 255);
            needle = Values::ByteStringNibble{bytes(3, 15)};
            break;
        case 3:
            field = bytes(2, 255);
            needle = Values::ByteStringBinary{bytes(5, 1)};
            break;
        case 4:
            // Both draws are widened to signed 64 bits before the subtraction. Subtracting the
            // unsigned values directly would wrap around instead of giving negative numbers.
            field = static_cast<int64_t>(random()) - static_cast<int64_t>(random());
            needle = Values::IntegerDecimal{text(2, "-0123456789")};
            break;
        case 5:
            // Ranges from -32 to 31. Negative values start with nibbles of 15 and the others with
            // 0, so both fills get searched.
            field = static_cast<int64_t>(pick(64)) - 32;
            needle = Values::IntegerBe2cNibble{bytes(3, 15)};
            break;
        case 6:
            field = static_cast<int64_t>(pick(8)) - 4;
            needle = Values::IntegerBe2cBinary{bytes(4, 1)};
            break;
        default:
            // Eighths are exact in binary, so the decimal text stays short, as in 0.125 or
            // -124.875.
            field = static_cast<double>(pick(2000) - 1000) / 8.0;
            needle = Values::FloatingDecimal{text(2, "-.0123456789e")};
            break;
        }
        const FrameV2Data frame = One(field);
        bool somePosition = false;
        // The longest searched form is the 64 bits of an int64, with positions 0 to 63. Going up
        // to 70 covers all of them and also tries some past the end. A new kind with a longer form
        // would need a higher limit.
        for (uint32_t position = 0; position <= 70 && !somePosition; ++position) {
            somePosition = FrameQueryMatches(InF(needle, position), frame);
        }
        // Stops at the first disagreement, and the round number tells which draw caused it.
        ASSERT_EQ(FrameQueryMatches(InF(needle), frame), somePosition) << "round " << round;
    }
}

} // namespace
} // namespace Varnel::Graph
