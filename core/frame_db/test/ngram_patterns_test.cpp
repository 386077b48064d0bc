/*
 * Tests the upper bound that closes a range of n-grams sharing a prefix, and the iterator over the
 * ASCII case variants of a string, by table and by draining it.
 */
#include "frame_db/ngram_patterns.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::FrameDB {
namespace {

TEST(NgramPrefixUpperBoundTest, BoundsEveryNgramOfThePrefix)
{
    struct Case {
        std::string prefix;
        int freeBits;
        std::optional<std::string> bound;
    };
    // Known bits and free bits add up to 24 in each row. With AB C0 and 12 free bits the known
    // part is ABC, which steps to ABD, so the bound is AB D0; 7F FF carries into 80 00.
    const std::vector<Case> cases = {
        {"\xAB", 16, "\xAC"},
        {std::string("\xAB\xC0", 2), 12, std::string("\xAB\xD0", 2)},
        {"\xAB\xCD\xEF", 0, "\xAB\xCD\xF0"},
        {"\xFF", 16, std::nullopt},  // all known bits ones: no bound
        {std::string("\x7F\xFF", 2), 8, std::string("\x80\x00", 2)},
        {std::string("\xA0", 1), 20, std::string("\xB0", 1)},
        {"", 24, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix.size());
        EXPECT_EQ(NgramPrefixUpperBound(c.prefix, c.freeBits), c.bound);
    }
}

TEST(AsciiCasePermutationsTest, VisitsEveryDistinctVariantOnceSourceFirst)
{
    std::vector<std::string> seen;
    for (AsciiCasePermutations it("a1b"); !it.Done(); it.Next()) {
        seen.push_back(it.Current());
    }
    // The variants count in binary with the first letter as the lowest digit; the "1" has no case
    // and adds none.
    EXPECT_EQ(seen, (std::vector<std::string>{"a1b", "A1b", "a1B", "A1B"}));

    std::vector<std::string> digits;
    for (AsciiCasePermutations it("12"); !it.Done(); it.Next()) {
        digits.push_back(it.Current());
    }
    EXPECT_EQ(digits, std::vector<std::string>{"12"});
}

TEST(AsciiCasePermutationsTest, RefusesLongSourcesAndUseWhenDone)
{
    EXPECT_THROW(AsciiCasePermutations(std::string(64, 'a')), std::runtime_error);
    AsciiCasePermutations it("x");
    // "x" has two variants, so the second Next ends the walk.
    it.Next();
    it.Next();
    ASSERT_TRUE(it.Done());
    EXPECT_THROW((void)it.Current(), std::out_of_range);
    EXPECT_THROW(it.Next(), std::out_of_range);
}

} // namespace
} // namespace Varnel::FrameDB
