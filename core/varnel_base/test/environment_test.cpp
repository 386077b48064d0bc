/*
 * Covers three groups of helpers: access to environment variables, splitting text at a delimiter,
 * and conversion between UTF-8 and UTF-16. The environment is shared by the whole process, so each
 * test uses variable names of its own and sets them up through ScopedEnv objects. The conversion
 * tests pair round trips with fixed code units, and malformed input in either direction must
 * throw.
 */
#include "varnel_base/utilities.h"

#include "test_support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace Varnel::Utilities {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(EnvironmentTest, ReadsValueAndTreatsEmptyAsUnset) {
    Testing::ScopedEnv set("VARNEL_TEST_VALUE", "a value=with,punctuation");
    Testing::ScopedEnv empty("VARNEL_TEST_EMPTY", "");
    Testing::ScopedEnv unset("VARNEL_TEST_UNSET", std::nullopt);

    EXPECT_EQ(GetEnvironmentVariable("VARNEL_TEST_VALUE"), "a value=with,punctuation");
    EXPECT_EQ(GetEnvironmentVariable("VARNEL_TEST_EMPTY"), std::nullopt);
    EXPECT_EQ(GetEnvironmentVariable("VARNEL_TEST_UNSET"), std::nullopt);
}

// The name is passed on as a C string; a view into a longer text must not
// read past its end.
TEST(EnvironmentTest, NameViewIsNotReadPastItsEnd) {
    Testing::ScopedEnv set("VARNEL_TEST_A", "short");
    const std::string longer = "VARNEL_TEST_AB";
    // The first 13 characters are VARNEL_TEST_A. Passing only the view's data pointer would look
    // up VARNEL_TEST_AB, which has no terminator after the A.
    EXPECT_EQ(GetEnvironmentVariable(std::string_view(longer).substr(0, 13)), "short");
}

TEST(EnvironmentTest, SetAndUnsetChangeTheProcessEnvironment) {
    Testing::ScopedEnv guard("VARNEL_TEST_SET", std::nullopt);
    SetEnvironmentVariable("VARNEL_TEST_SET", "1");
    EXPECT_EQ(GetEnvironmentVariable("VARNEL_TEST_SET"), "1");
    UnsetEnvironmentVariable("VARNEL_TEST_SET");
    EXPECT_EQ(GetEnvironmentVariable("VARNEL_TEST_SET"), std::nullopt);
}

TEST(SplitTest, FieldsBetweenDelimiters) {
    struct Case {
        const char* mName;
        std::string mText;
        std::string mDelimiter;
        std::vector<std::string> mFields;
    };
    // Each delimiter closes a field, and the text after the last one becomes a field only if there
    // is some. So "a,b," closes a and b and leaves nothing over.
    const Case cases[] = {
        {"trailing delimiter gives no empty last field", "a,b,", ",", {"a", "b"}},
        {"leading delimiter gives an empty first field", ",a", ",", {"", "a"}},
        {"adjacent delimiters give an empty field", "a,,b", ",", {"a", "", "b"}},
        {"empty text gives no field", "", ",", {}},
        {"text without delimiter is one field", "abc", ",", {"abc"}},
        {"only a delimiter gives one empty field", ",", ",", {""}},
        {"multi-character delimiter", "a::b", "::", {"a", "b"}},
        {"partial delimiter is text", "a:b::c", "::", {"a:b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_THAT(Split(c.mText, c.mDelimiter), ElementsAreArray(c.mFields));
    }
}

// An empty delimiter matches at every position and so cannot mark the end of a field.
TEST(SplitTest, EmptyDelimiterIsRefused) { EXPECT_THROW((void)Split("abc", ""), std::invalid_argument); }

TEST(TextConversionTest, RoundTripsValidUtf8) {
    // The last text passes its length of 10, because a string built from the literal alone would
    // stop at the zero byte. The conversions must carry that byte through.
    const std::string texts[] = {
        "",
        "plain ASCII",
        "K\xC3\xA4" "fer \xE2\x82\xAC",          // two- and three-byte sequences
        "\xF0\x9F\x98\x80 outside the BMP",  // a surrogate pair in UTF-16
        std::string("nul\0inside", 10),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ToUtf8(ToWide(text)), text);
    }
    // A round trip would also pass if both directions shared a mistake, so exact units are checked
    // too. U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D and its lower ten bits
    // 0x200 give DE00.
    EXPECT_EQ(ToWide("\xF0\x9F\x98\x80"), (std::u16string{char16_t(0xD83D), char16_t(0xDE00)}));
    EXPECT_EQ(ToWide("\xE2\x82\xAC"), std::u16string(1, char16_t(0x20AC)));
}

TEST(TextConversionTest, MalformedInputThrowsBadConversion) {
    // Some of these would decode to a number if only the bit layout were checked: ED A0 80 gives
    // the surrogate D800, and F4 90 80 80 gives 0x110000, one past the last code point.
    const std::string badUtf8[] = {
        "\x80",              // stray continuation byte
        "\xC3",              // truncated sequence
        "\xC0\xAF",          // overlong form of '/'
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\xFF",
    };
    for (const std::string& text : badUtf8) {
        // PrintToString escapes the malformed bytes, which would otherwise go raw into the test
        // output.
        SCOPED_TRACE(::testing::PrintToString(text));
        try {
            (void)ToWide(text);
            // This failure is not fatal, so the remaining inputs are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::range_error& error) {
            EXPECT_STREQ(error.what(), "bad conversion");
        }
    }
    const std::u16string badUtf16[] = {
        std::u16string(1, char16_t(0xD800)),                    // lone high surrogate
        std::u16string(1, char16_t(0xDC00)),                    // lone low surrogate
        std::u16string{char16_t(0xD800), char16_t('a')},        // high surrogate without its pair
    };
    for (const std::u16string& text : badUtf16) {
        EXPECT_THROW((void)ToUtf8(text), std::range_error);
    }
}

} // namespace
} // namespace Varnel::Utilities
