/*
 * Checks the ordering of substring leaves that lets them serve as map keys. A table gives pairs
 * whose order is known, and each pair is compared both ways and against itself. A second test uses
 * the ordering in a std::map, where equivalent leaves must fall on one entry and differing ones
 * must stay apart.
 */
#include "frame_db/query_terms.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

namespace Nodes = FrameSearchQueryNodes;
namespace Values = FrameSearchSubstringValues;
using Leaf = Nodes::ColumnSubstring;

// Sets the three parts the ordering looks at: field first, then value, then position.
Leaf MakeLeaf(QueryField field, FrameSearchSubstringValue value,
              std::optional<uint32_t> position = std::nullopt)
{
    Leaf leaf;
    leaf.mField = std::move(field);
    leaf.mValue = std::move(value);
    leaf.mRequiredPosition = position;
    return leaf;
}

// Fixes the field to the type selector, so two such leaves differ only in text and position.
Leaf Text(std::string text, std::optional<uint32_t> position = std::nullopt)
{
    return MakeLeaf(QueryFieldType{}, Values::UnicodeString{std::move(text)}, position);
}

// Each pair must order strictly: `mLess` before `mMore`, never the reverse.
TEST(QueryTermLessTest, OrdersFieldThenValueThenPosition)
{
    struct Case {
        const char* mName;
        Leaf mLess;
        Leaf mMore;
    };
    // Many pairs carry a lower-ranking part that points the other way, so that the deciding part
    // is proven to come first: "z" in any field precedes "a" in the type. Likewise 0x7F with the
    // flag set precedes 0x80 without it, so bytes are compared before the flag. Position
    // 4294967295 would be -1 if read as signed and sort before 0.
    const std::vector<Case> cases = {
        {"no position before a position", Text("a"), Text("a", 0)},
        {"position 0 before 1", Text("a", 0), Text("a", 1)},
        {"positions compare unsigned", Text("a", 0), Text("a", 4294967295u)},
        {"text kind before bytes, whatever the texts", Text("zzz"),
         MakeLeaf(QueryFieldType{}, Values::ByteString{ByteString{0x00}, false})},
        {"any before type", MakeLeaf(QueryFieldAny{}, Values::UnicodeString{"z"}), Text("a")},
        {"type before data", Text("z"), MakeLeaf(QueryFieldData{"a"}, Values::UnicodeString{"a"})},
        {"a shorter exclusion list that is a prefix",
         MakeLeaf(QueryFieldAny{{QueryFieldType{}}}, Values::UnicodeString{"a"}),
         MakeLeaf(QueryFieldAny{{QueryFieldType{}, QueryFieldData{"x"}}}, Values::UnicodeString{"a"})},
        {"type exclusion before a data exclusion",
         MakeLeaf(QueryFieldAny{{QueryFieldType{}}}, Values::UnicodeString{"a"}),
         MakeLeaf(QueryFieldAny{{QueryFieldData{""}}}, Values::UnicodeString{"a"})},
        {"field names as unsigned bytes", MakeLeaf(QueryFieldData{"a"}, Values::UnicodeString{"a"}),
         MakeLeaf(QueryFieldData{"\xC3\xA9"}, Values::UnicodeString{"a"})},
        {"a text prefix is less", Text("ab"), Text("abc")},
        {"case-sensitive flag false first",
         MakeLeaf(QueryFieldType{}, Values::ByteString{ByteString{0x41}, false}),
         MakeLeaf(QueryFieldType{}, Values::ByteString{ByteString{0x41}, true})},
        {"bytes unsigned", MakeLeaf(QueryFieldType{}, Values::ByteString{ByteString{0x7F}, true}),
         MakeLeaf(QueryFieldType{}, Values::ByteString{ByteString{0x80}, false})},
        {"interior bytes signed",
         MakeLeaf(QueryFieldType{}, Values::ByteStringBe2cDecimalBytewise{std::nullopt, {-1}, std::nullopt}),
         MakeLeaf(QueryFieldType{}, Values::ByteStringBe2cDecimalBytewise{std::nullopt, {1}, std::nullopt})},
        {"absent leading partial first",
         MakeLeaf(QueryFieldType{}, Values::ByteStringBe2cDecimalBytewise{std::nullopt, {9}, std::nullopt}),
         MakeLeaf(QueryFieldType{}, Values::ByteStringBe2cDecimalBytewise{std::string(), {}, std::nullopt})},
        {"trailing partial decides last",
         MakeLeaf(QueryFieldType{}, Values::ByteStringBe2cDecimalBytewise{std::nullopt, {1}, std::string("1")}),
         MakeLeaf(QueryFieldType{}, Values::ByteStringBe2cDecimalBytewise{std::nullopt, {1}, std::string("2")})},
        {"nibble kind by its elements", MakeLeaf(QueryFieldType{}, Values::IntegerBe2cNibble{{1, 2}}),
         MakeLeaf(QueryFieldType{}, Values::IntegerBe2cNibble{{1, 3}})},
        {"field before value", MakeLeaf(QueryFieldAny{}, Values::FloatingDecimal{"9"}),
         MakeLeaf(QueryFieldType{}, Values::UnicodeString{""})},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_TRUE(QueryTermLess(testCase.mLess, testCase.mMore));
        EXPECT_FALSE(QueryTermLess(testCase.mMore, testCase.mLess));
        // A leaf must not be less than itself; std::map takes two keys as equal when neither is
        // less than the other.
        EXPECT_FALSE(QueryTermLess(testCase.mLess, testCase.mLess));
    }
}

TEST(QueryTermLessTest, EquivalentLeavesShareOneMapEntry)
{
    std::map<Leaf, int, QueryTermOrder> slots;
    slots[Text("a", 3)] = 1;
    // Equal to the key above, so it replaces the 1 with 2 and adds no entry.
    slots[Text("a", 3)] = 2;
    slots[MakeLeaf(QueryFieldType{}, Values::ByteString{ByteString{0x41}, false})] = 3;
    // Differs from the leaf above only in the case-sensitive flag, which is enough for an entry of
    // its own.
    slots[MakeLeaf(QueryFieldType{}, Values::ByteString{ByteString{0x41}, true})] = 4;
    // The exclusion list names the type twice; building the same list again below must still find
    // this entry.
    slots[MakeLeaf(QueryFieldAny{{QueryFieldType{}, QueryFieldType{}}}, Values::UnicodeString{})] = 5;
    slots[MakeLeaf(QueryFieldAny{{QueryFieldType{}, QueryFieldType{}}}, Values::UnicodeString{})] = 6;
    // Six assignments leave four entries: one for the text, two for the bytes and one for the
    // exclusion list.
    EXPECT_EQ(slots.size(), 4u);
    EXPECT_EQ(slots.at(Text("a", 3)), 2);
}

} // namespace
} // namespace Varnel::Graph
