#include "text_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Varnel::Graph::Detail {
namespace {

// printf's "%.*f", without the sign of a value that rounds to zero: the
// export writes "0.000" for -0.0001 with three decimals (once, a loaded
// capture's trigger row read "-0.000000000" where the live one read
// "0.000000000").
std::string Printf(double value, int decimals)
{
    char text[512];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    std::string printed(text);
    if (printed.starts_with('-') && printed.find_first_not_of("-0.") == std::string::npos) {
        printed.erase(0, 1);
    }
    return printed;
}

TEST(TextOutputTest, FixedNumbersMatchPrintf)
{
    const struct {
        double mValue;
        int mDecimals;
    } cases[] = {
        {0.5, 9},       {1.23456, 3},   {-0.001, 9},     {0.0005, 3},   {2.5, 0},
        {1e-13, 12},    {-1e-13, 12},   {12500000.7, 3}, {1e300, 6},    {-3.0000005, 6},
        {0.1 + 0.2, 9}, {123.4567, 12}, {-0.0, 3},       {9.9999995, 6},  {-3.5e-18, 9},
        {-0.0004, 3},   {-0.0005, 3},   {-0.0006, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mValue << " with " << c.mDecimals);
        std::ostringstream stream;
        {
            TextOutput output(stream);
            output.AppendFixed(c.mValue, c.mDecimals);
        }
        EXPECT_EQ(stream.str(), Printf(c.mValue, c.mDecimals));
    }
}

TEST(TextOutputTest, ManyFixedNumbersMatchPrintf)
{
    // Halves of the last decimal, their neighbours, subnormals and values of
    // every magnitude the integer path takes and leaves.
    std::vector<double> values = {5e-10, 1.5e-9, 2.5e-9, 0.0000000025, 4.9406564584124654e-324, 1e-300,
                                  0.125, 0.375, 1e15, 9007199254740993.0, 1.8446744073709552e19,
                                  1e21, -2.5e-9, 1e-3 / 2.0};
    uint64_t state = 88172645463325252u;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const int exponent = static_cast<int>(state % 80) - 50;
        const double mantissa = static_cast<double>(state >> 11) / 9007199254740992.0;
        values.push_back((i % 2 == 0 ? 1.0 : -1.0) * std::ldexp(mantissa, exponent));
        values.push_back(std::nextafter(values.back(), 0.0));
    }
    for (int decimals : {0, 3, 6, 9, 12}) {
        std::ostringstream stream;
        std::string expected;
        {
            TextOutput output(stream);
            for (double value : values) {
                output.AppendFixed(value, decimals);
                output.EndLine();
                expected += Printf(value, decimals) + "\n";
            }
        }
        EXPECT_EQ(stream.str(), expected) << decimals << " decimals";
    }
}

TEST(TextOutputTest, TextLongerThanTheBufferArrivesWhole)
{
    const std::string label(3 << 20, 'a');
    std::ostringstream stream;
    {
        TextOutput output(stream);
        output.AppendFixed(1.5, 1);
        output.Append(label);
        output.EndLine();
        output.AppendFixed(2.5, 1);
    }
    EXPECT_EQ(stream.str(), "1.5" + label + "\n2.5");
}

TEST(TextOutputTest, TimesAreRelativeOrIso)
{
    const GraphTime zero(1709294400000, 0.0);
    std::ostringstream stream;
    {
        TextOutput output(stream);
        output.AppendTime(zero + 5.25, zero, false, 9);
        output.Append(',');
        output.AppendTime(zero + 5.25, zero, true, 9);
        output.EndLine();
    }
    EXPECT_EQ(stream.str(), "5.250000000,2024-03-01T12:00:05.250000000+00:00\n");
}

TEST(TextOutputTest, IsoTimesMatchTheGraphTimeText)
{
    std::vector<GraphTime> times = {
        GraphTime(0, 0.0),
        GraphTime(-1, 0.0),                    // the last millisecond before the epoch
        GraphTime(-86'400'000, 0.0),           // a day boundary before the epoch
        GraphTime(951'782'400'000, 0.0),       // 2000-02-29
        GraphTime(1'709'294'399'999, 0.9999995),  // rounds up into the next day
        GraphTime(1'709'294'400'000, 0.0000005),  // a tie, rounded half up
        GraphTime(253'402'300'799'999, 0.5),   // 9999-12-31T23:59:59.9995
        GraphTime(253'402'300'800'000, 0.0),   // year 10000
        GraphTime(-62'167'219'200'001, 0.0),   // before year 0
        GraphTime(std::numeric_limits<int64_t>::max(), 0.0),  // the latest time
        GraphTime(std::numeric_limits<int64_t>::min(), 0.0),  // the earliest time
    };
    // A walk over many days and times of day, with fractions.
    for (int64_t i = 0; i < 2000; ++i) {
        times.emplace_back(i * 7'919'999'983 - 2'000'000'000'000, static_cast<double>(i % 97) / 97.0);
    }
    // Rows 10 ns apart across a second and a day boundary, then the same
    // second of the next day (a new date before a kept clock).
    for (int64_t i = -3; i <= 3; ++i) {
        times.emplace_back(1'709'337'599'999, 0.99999 + static_cast<double>(i) * 0.00001);
    }
    times.emplace_back(1'709'337'600'000 + 86'400'000, 0.00001);
    // Parts not in normal form, as a caller may set them.
    for (const auto& [whole, fraction] : std::vector<std::pair<int64_t, double>>{
             {1'709'294'400'000, 1.5}, {1'709'294'400'000, -0.25}, {-5, 0.75}, {-5, -2.5},
             {1'709'294'400'000, std::numeric_limits<double>::quiet_NaN()}}) {
        GraphTime time;
        time.mUnixTimeMilliseconds = whole;
        time.mFractionalMilliseconds = fraction;
        times.push_back(time);
    }
    std::ostringstream stream;
    std::string expected;
    {
        TextOutput output(stream);
        for (const GraphTime& time : times) {
            output.AppendTime(time, GraphTime(), true, 9);
            output.EndLine();
            expected += time.ToIsoString() + "\n";
        }
    }
    EXPECT_EQ(stream.str(), expected);
}

} // namespace
} // namespace Varnel::Graph::Detail
