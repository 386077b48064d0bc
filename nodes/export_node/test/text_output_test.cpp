#include "text_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace Varnel::Graph::Detail {
namespace {

TEST(TextOutputTest, FixedNumbersMatchPrintf)
{
    const struct {
        double mValue;
        int mDecimals;
    } cases[] = {
        {0.5, 9},       {1.23456, 3},   {-0.001, 9},     {0.0005, 3},   {2.5, 0},
        {1e-13, 12},    {-1e-13, 12},   {12500000.7, 3}, {1e300, 6},    {-3.0000005, 6},
        {0.1 + 0.2, 9}, {123.4567, 12}, {-0.0, 3},       {9.9999995, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mValue << " with " << c.mDecimals);
        std::ostringstream stream;
        {
            TextOutput output(stream);
            output.AppendFixed(c.mValue, c.mDecimals);
        }
        char expected[512];
        std::snprintf(expected, sizeof(expected), "%.*f", c.mDecimals, c.mValue);
        EXPECT_EQ(stream.str(), expected);
    }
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

} // namespace
} // namespace Varnel::Graph::Detail
