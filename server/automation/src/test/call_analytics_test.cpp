/*
 * Checks how a finished call is turned into an analytics event. A status message such as "10:
 * text" is split into a numeric code and its text, the text is cut without breaking a UTF-8
 * character, and both become event properties next to the duration, the error flag and the build
 * details. The split and the cut are tested alone first, then through MakeCallEvent.
 */
#include "automation_server/call_analytics.h"

#include "analytics/analytics_properties.h"

#include <gtest/gtest.h>

#include <string>

namespace Varnel::Automation {
namespace {

TEST(CallAnalyticsTest, StatusMessageGivesItsCodeOnlyForADecimalPrefix)
{
    struct Case {
        const char* message;
        int64_t code;
        const char* text;
    };
    // The split is at the first ": ", so "1: a: b" keeps "a: b". Digits are read up to the first
    // other character, so "12abc" gives 12. Where no number can be read, or it is too large as in
    // 99999999999, the code is -1 and the whole message stays as the text.
    const Case cases[] = {
        {"10: A capture filepath is required.", 10, "A capture filepath is required."},
        {"-5: negative", -5, "negative"},
        {"12abc: rest", 12, "rest"},
        {"no separator", -1, "no separator"},
        {"abc: text", -1, "abc: text"},
        {"+5: plus", -1, "+5: plus"},
        {" 5: blank", -1, " 5: blank"},
        {"-: minus alone", -1, "-: minus alone"},
        {"99999999999: too big", -1, "99999999999: too big"},
        {"", -1, ""},
        {"1: a: b", 1, "a: b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        StatusMessageParts parts = SplitStatusMessage(c.message);
        EXPECT_EQ(parts.mCode, c.code);
        EXPECT_EQ(parts.mText, c.text);
    }
}

TEST(CallAnalyticsTest, CutNeverSplitsACodePoint)
{
    // "é" is two bytes, "€" three, "𝄞" four.
    EXPECT_EQ(CutOnCodePoint("abcdef", 4), "abcd");
    EXPECT_EQ(CutOnCodePoint("abc", 4), "abc");
    EXPECT_EQ(CutOnCodePoint("ab\xC3\xA9", 3), "ab");
    // The limit of 3 would keep "a" and two of the three bytes of the character, so the whole
    // character goes.
    EXPECT_EQ(CutOnCodePoint("a\xE2\x82\xAC", 3), "a");
    EXPECT_EQ(CutOnCodePoint("a\xF0\x9D\x84\x9E", 4), "a");
    EXPECT_EQ(CutOnCodePoint("a\xF0\x9D\x84\x9E", 5), "a\xF0\x9D\x84\x9E");
}

TEST(CallAnalyticsTest, SuccessfulCallCarriesBuildAndTimingButNoError)
{
    CallAnalytics analytics;
    Analytics::SetFlagProperty(analytics.properties, "includeSimulationDevices", true);
    Analytics::AnalyticsEvent event =
        MakeCallEvent("automation::GetDevices", 1'999'900, 0, "", std::move(analytics));
    EXPECT_EQ(event.name, "automation::GetDevices");
    const auto& p = event.args;
    // 1'999'900 ns is 1.9999 ms; the fraction is dropped, where rounding would give 2.
    EXPECT_EQ(std::get<int64_t>(p.at("durationMs")), 1);
    EXPECT_EQ(std::get<int8_t>(p.at("isError")), 0);
    EXPECT_EQ(std::get<int8_t>(p.at("includeSimulationDevices")), 1);
    EXPECT_EQ(std::get<std::string>(p.at("version")), "2.4.45-insider.1");
    EXPECT_EQ(std::get<std::string>(p.at("commitId")), "407561e05287");
    EXPECT_EQ(std::get<int8_t>(p.at("productionBuild")), 0);
    EXPECT_FALSE(p.contains("errorCode"));
    EXPECT_FALSE(p.contains("errorMessage"));
}

TEST(CallAnalyticsTest, FailedCallCarriesItsCodeAndACutText)
{
    CallAnalytics analytics;
    // A body cannot overrule the frame's own properties.
    Analytics::SetFlagProperty(analytics.properties, "isError", false);
    std::string text = "10: " + std::string(3999, 'x') + "\xC3\xA9" + std::string(1000, 'y');
    Analytics::AnalyticsEvent event = MakeCallEvent("automation::StartCapture", 0, 10, text, std::move(analytics));
    const auto& p = event.args;
    EXPECT_EQ(std::get<int8_t>(p.at("isError")), 1);
    EXPECT_EQ(std::get<int64_t>(p.at("errorCode")), 10);
    // The prefix is removed before the cut: cutting the full message first would leave four fewer
    // x's. The two-byte character straddles the limit and is dropped whole.
    EXPECT_EQ(std::get<std::string>(p.at("errorMessage")), std::string(3999, 'x'));
}

TEST(CallAnalyticsTest, ErrorStatusWithEmptyMessageGivesMinusOneAndEmptyText)
{
    Analytics::AnalyticsEvent event = MakeCallEvent("automation::WaitCapture", 0, 1, "", CallAnalytics{});
    // The code comes from the message, not from the status value 1 passed in.
    EXPECT_EQ(std::get<int64_t>(event.args.at("errorCode")), -1);
    EXPECT_EQ(std::get<std::string>(event.args.at("errorMessage")), "");
}

} // namespace
} // namespace Varnel::Automation
