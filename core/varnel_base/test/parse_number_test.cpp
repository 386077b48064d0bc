/*
 * Checks ParseNumber over integer targets from 8 to 64 bits and over float and double. A helper
 * turns the outcome of a call into a string, empty on success, so accepted and refused input are
 * compared in the same way. The tests cover which text is accepted, how narrow and unsigned
 * targets wrap, which message each failure carries, and that a failed call leaves the target
 * alone.
 */
#include "varnel_base/utilities.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace Varnel::Utilities {
namespace {

// The text of the exception ParseNumber throws, or "" when it succeeds.
template <typename T>
std::string ParseError(const std::string& text, T& out) {
    // The prefix records which exception type was caught, so a right message on the wrong type
    // still fails. Other exception types are not caught here and fail the test that made the call.
    try {
        ParseNumber(out, text);
    } catch (const std::invalid_argument& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (const std::out_of_range& error) {
        return std::string("out_of_range: ") + error.what();
    }
    return "";
}

TEST(ParseNumberTest, ParsesWithStandardSemantics) {
    int32_t i32 = 0;
    // Leading spaces are skipped and parsing stops at the first character that cannot continue the
    // number, so trailing text is not an error.
    EXPECT_EQ(ParseError("  -42xyz", i32), "");
    EXPECT_EQ(i32, -42);
    EXPECT_EQ(ParseError("+2147483647", i32), "");
    EXPECT_EQ(i32, 2147483647);

    int64_t i64 = 0;
    EXPECT_EQ(ParseError("-9223372036854775808", i64), "");
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());

    uint64_t u64 = 0;
    EXPECT_EQ(ParseError("18446744073709551615", u64), "");
    EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());

    double d = 0;
    EXPECT_EQ(ParseError(" 1.5e3 volts", d), "");
    EXPECT_EQ(d, 1500.0);

    float f = 0;
    EXPECT_EQ(ParseError("0.25", f), "");
    // 0.25 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(f, 0.25f);
}

// The value is parsed in 32 bits and then cut to 8: 300 is 256 + 44 and leaves 44, and 257 leaves
// 1. Only text beyond the 32-bit range is refused, as the error table below shows.
TEST(ParseNumberTest, NarrowFormsKeepTheLowByte) {
    int8_t i8 = 0;
    EXPECT_EQ(ParseError("300", i8), "");
    EXPECT_EQ(i8, 44);
    EXPECT_EQ(ParseError("-1", i8), "");
    EXPECT_EQ(i8, -1);
    uint8_t u8 = 0;
    EXPECT_EQ(ParseError("257", u8), "");
    EXPECT_EQ(u8, 1);
}

// The minus is applied modulo 2^32, so -1 becomes 4294967295, the same value as the largest plain
// input.
TEST(ParseNumberTest, UnsignedThirtyTwoBitWrapsALeadingMinus) {
    uint32_t u32 = 0;
    EXPECT_EQ(ParseError("-1", u32), "");
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_EQ(ParseError("4294967295", u32), "");
    EXPECT_EQ(u32, 4294967295u);
}

// Targets of 8 and 32 bits share the stol and stoul messages, while 64-bit ones report stoll and
// stoull. For unsigned targets the range check looks at the magnitude before the minus is applied,
// so -4294967296 is refused although -1 wraps.
TEST(ParseNumberTest, ErrorsNameTheStandardFunction) {
    struct Case {
        const char* mName;
        std::string mActual;
        const char* mExpected;
    };
    int8_t i8 = 0;
    uint8_t u8 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    float f = 0;
    double d = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    // Each ParseError call runs while the table is being built, so the loop below only compares
    // finished strings.
    const Case cases[] = {
        {"int8 no digits", ParseError("x1", i8), "invalid_argument: invalid stol argument"},
        {"int8 beyond 32 bits", ParseError("2147483648", i8), "out_of_range: stol argument out of range"},
        {"uint8 no digits", ParseError("", u8), "invalid_argument: invalid stoul argument"},
        {"uint8 beyond 32 bits", ParseError("4294967296", u8), "out_of_range: stoul argument out of range"},
        {"int32 no digits", ParseError(" - 1", i32), "invalid_argument: invalid stol argument"},
        {"int32 above range", ParseError("2147483648", i32), "out_of_range: stol argument out of range"},
        {"int32 below range", ParseError("-2147483649", i32), "out_of_range: stol argument out of range"},
        {"uint32 no digits", ParseError("--1", u32), "invalid_argument: invalid stoul argument"},
        {"uint32 above range", ParseError("4294967296", u32), "out_of_range: stoul argument out of range"},
        {"uint32 negative beyond range", ParseError("-4294967296", u32),
         "out_of_range: stoul argument out of range"},
        {"float no digits", ParseError("e5", f), "invalid_argument: invalid stof argument"},
        {"float above range", ParseError("1e39", f), "out_of_range: stof argument out of range"},
        {"double no digits", ParseError(".", d), "invalid_argument: invalid stod argument"},
        {"double above range", ParseError("1e309", d), "out_of_range: stod argument out of range"},
        {"int64 no digits", ParseError("abc", i64), "invalid_argument: invalid stoll argument"},
        {"int64 above range", ParseError("9223372036854775808", i64),
         "out_of_range: stoll argument out of range"},
        {"uint64 no digits", ParseError("", u64), "invalid_argument: invalid stoull argument"},
        {"uint64 above range", ParseError("18446744073709551616", u64),
         "out_of_range: stoull argument out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(c.mActual, c.mExpected);
    }
}

// Covers both kinds of failure, out of range and no digits. The targets start at non-zero values
// so that a reset to zero would be noticed.
TEST(ParseNumberTest, FailureLeavesTheTargetUntouched) {
    int32_t i32 = 17;
    EXPECT_NE(ParseError("99999999999", i32), "");
    EXPECT_EQ(i32, 17);
    uint8_t u8 = 9;
    EXPECT_NE(ParseError("none", u8), "");
    EXPECT_EQ(u8, 9);
}

} // namespace
} // namespace Varnel::Utilities
