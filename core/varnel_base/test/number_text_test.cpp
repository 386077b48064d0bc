/*
 * Checks how doubles are turned into text, in a shortest form and in a form with a set number of
 * decimals. The shortest form is held to a table of expected strings, because its layout rules are
 * fixed. The fixed form is held to a small table as well, then to fmt's output with trailing zeros
 * removed, over special, random and near-tie values. The random values come from fixed seeds, so a
 * failure shows up again on the next run.
 */
#include "varnel_base/number_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Varnel {
namespace {

// Pins the points where the layout changes: 0.000001 and 1e20 are still written out in plain
// digits, while 1e-7 and 1e21 switch to an exponent, with an explicit plus when it is positive.
// Negative zero loses its sign here.
TEST(DoubleToShortestStringTest, WritesTheEcmaScriptForm) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {100.0, "100"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {-0.0, "0"},
        {-2.5, "-2.5"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        // A fresh string is needed for each case, since the function appends instead of replacing.
        std::string out;
        EXPECT_EQ(DoubleToShortestString(out, value), text);
    }
}

TEST(DoubleToShortestStringTest, AppendsToTheGivenText) {
    std::string out = "x=";
    std::string& result = DoubleToShortestString(out, 0.25);
    // Comparing addresses proves that the caller's own string comes back, not a copy.
    EXPECT_EQ(&result, &out);
    EXPECT_EQ(out, "x=0.25");
}

// Unlike the shortest form, a negative value that rounds to zero keeps its sign and gives "-0".
// With zero decimals there is no fraction to trim, so the last zero of 120 has to stay. The exact
// tie 2.5 goes to the even neighbour, 2.
TEST(DoubleToFixedStringTest, RoundsAndDropsTrailingZeros) {
    struct Case {
        int decimals;
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {9, 2.5, "2.5"},
        {9, 3.0, "3"},
        {9, 0.000000125, "0.000000125"},
        {9, 0.0000000004, "0"},
        {9, -0.0000000004, "-0"},
        {9, 1.0000000006, "1.000000001"},
        {9, 100.0, "100"},
        {2, 1.005, "1"},  // 1.005 is stored just below 1.005
        {0, 120.0, "120"},
        {0, 2.5, "2"},
        {3, -12.25, "-12.25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DoubleToFixedString(c.decimals, c.value), c.text);
    }
}

// The fixed text is written without the formatter where it can be; it must
// stay the formatter's text (trailing zeros dropped) for every value,
// including halfway cases, huge and tiny magnitudes and non-finite values.
TEST(DoubleToFixedStringTest, MatchesTheFormatterText) {
    // Builds the reference text. At 3 decimals, 3.0 gives "3.000"; erasing after the last
    // character that is not a zero leaves "3.", and the bare point is then dropped. Infinities and
    // NaN have no point and are returned as fmt writes them. A negative count is treated as zero
    // decimals.
    const auto expected = [](int decimals, double value) {
        std::string text = fmt::format("{:.{}f}", value, std::max(decimals, 0));
        if (decimals > 0 && text.find('.') != std::string::npos) {
            text.erase(text.find_last_not_of('0') + 1);
            if (text.back() == '.') {
                text.pop_back();
            }
        }
        return text;
    };
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.5,
                                  1.5,
                                  2.5,
                                  -2.5,
                                  0.0000000005,
                                  0.0000000015,
                                  123456789.123456789,
                                  1e300,
                                  -1.7976931348623157e308,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 random(20261218);
    for (int i = 0; i < 2000; ++i) {
        // Any bit pattern (every exponent) and plain time-like values.
        values.push_back(std::bit_cast<double>(random()));
        // Gives values from 0 to 99999.999 in steps of a thousandth, which random bit patterns
        // would rarely hit.
        values.push_back(static_cast<double>(random() % 100000000) / 1000.0);
    }
    // -1 must act like 0, while 40 and 120 ask for far more digits than the 17 that identify a
    // double, so the exact binary value has to be written out.
    for (const int decimals : {-1, 0, 1, 3, 9, 17, 40, 120}) {
        for (const double value : values) {
            SCOPED_TRACE(fmt::format("{} decimals of {}", decimals, value));
            // The leading "x" shows that text already in the string survives the call.
            std::string out = "x";
            AppendDoubleFixed(out, decimals, value);
            ASSERT_EQ(out, "x" + expected(decimals, value));
        }
    }
}

// Values a few ulps from a halfway point of the last decimal: the rounding
// there cannot be told from a scaled product, so it must still come out as
// the formatter rounds the exact value.
TEST(DoubleToFixedStringTest, NeighboursOfHalfwayPointsRoundAsTheFormatter) {
    std::mt19937_64 random(20261219);
    for (const int decimals : {0, 1, 3, 6, 9, 12, 15, 17}) {
        const double scale = std::pow(10.0, decimals);
        for (int i = 0; i < 300; ++i) {
            // Halfway points of small and of large whole parts.
            const double limit = i % 2 == 0 ? 1e4 : 0x1p52 / scale;
            // The shifted random bits give a fraction from 0 up to 1, which is scaled, floored and
            // moved up by a half. With one decimal, a floor of 123 becomes 123.5 / 10 = 12.35, a
            // tie between 12.3 and 12.4. For odd i the scaled number stays around 2^52 at most,
            // near the limit where a double can still hold a half.
            const double halfway = (std::floor(std::ldexp(static_cast<double>(random() >> 11), -53) * limit * scale) +
                                    0.5) / scale;
            double value = halfway;
            // Starts three representable values below the tie, so the seven steps of the next loop
            // cover three on each side and the middle itself.
            for (int step = 0; step < 3; ++step) {
                value = std::nextafter(value, 0.0);
            }
            for (int step = 0; step < 7; ++step, value = std::nextafter(value, 1e300)) {
                for (const double signedValue : {value, -value}) {
                    // 17 significant digits identify a double exactly, so the trace is enough to
                    // rebuild the failing value.
                    SCOPED_TRACE(fmt::format("{} decimals of {:.17g}", decimals, signedValue));
                    std::string out;
                    AppendDoubleFixed(out, decimals, signedValue);
                    std::string expected = fmt::format("{:.{}f}", signedValue, decimals);
                    // The values here are finite, so any positive count of decimals guarantees a
                    // point and the trimming cannot eat into the whole part.
                    if (decimals > 0) {
                        expected.erase(expected.find_last_not_of('0') + 1);
                        if (expected.back() == '.') {
                            expected.pop_back();
                        }
                    }
                    ASSERT_EQ(out, expected);
                }
            }
        }
    }
}

} // namespace
} // namespace Varnel
