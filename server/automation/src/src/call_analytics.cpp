/*
 * Builds the analytics event that describes one finished call. MakeCallEvent adds duration and
 * outcome to the properties gathered during the call; for a failed call it splits the status
 * message into code and text and shortens the text without breaking a UTF-8 character. The two
 * text helpers return views into their argument, so the message must outlive them.
 */
#include "automation_server/call_analytics.h"

#include "analytics/analytics_properties.h"

#include <charconv>
#include <limits>
#include <utility>

namespace Varnel::Automation {

namespace {
// Counted in bytes, so text outside ASCII is cut after fewer characters.
constexpr std::size_t kMaxErrorMessageBytes = 4000;
} // namespace

std::string_view CutOnCodePoint(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return text;
    }
    // Step back over at most three continuation bytes to the start of the
    // code point that the cut would split.
    std::size_t end = maxBytes;
    // For the bytes 61 C3 A9 and a limit of 2, the cut falls on A9, a continuation byte; one step
    // back finds the lead byte C3, and only 61 is kept.
    for (int steps = 0; steps < 3 && end > 0; ++steps) {
        auto byte = static_cast<unsigned char>(text[end]);
        if ((byte & 0xC0) != 0x80) {
            return text.substr(0, end);
        }
        --end;
    }
    auto byte = static_cast<unsigned char>(text[end]);
    // Still a continuation byte after three steps means the text is not valid UTF-8, so it is cut
    // at the plain byte limit.
    return (byte & 0xC0) != 0x80 ? text.substr(0, end) : text.substr(0, maxBytes);
}

StatusMessageParts SplitStatusMessage(std::string_view message)
{
    // The result for a message without a leading code: -1 and the whole text.
    StatusMessageParts parts{-1, message};
    std::size_t separator = message.find(": ");
    if (separator == std::string_view::npos) {
        return parts;
    }
    std::string_view prefix = message.substr(0, separator);
    int32_t code = 0;
    // from_chars takes an optional '-' and then digits, stopping at the first
    // other character; it refuses '+', blanks and values beyond 32 bits.
    auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), code);
    if (error != std::errc{}) {
        return parts;
    }
    (void)end;
    // "12: No device" gives 12 and "No device". Digits need not fill the prefix: "3 of 4: failed"
    // gives 3 and "failed".
    parts.mCode = code;
    parts.mText = message.substr(separator + 2);
    return parts;
}

Analytics::AnalyticsEvent MakeCallEvent(std::string name, int64_t elapsedNanoseconds, int statusCode,
                                        std::string_view statusMessage, CallAnalytics&& analytics)
{
    Analytics::AnalyticsProperties& properties = analytics.properties;
    Analytics::AddAppBuildProperties(properties);
    // Integer division drops the fraction, so 1,999,999 ns is reported as 1 ms.
    Analytics::SetInt64Property(properties, "durationMs", elapsedNanoseconds / 1'000'000);
    const bool isError = statusCode != 0;
    Analytics::SetFlagProperty(properties, "isError", isError);
    if (isError) {
        StatusMessageParts parts = SplitStatusMessage(statusMessage);
        Analytics::SetInt64Property(properties, "errorCode", parts.mCode);
        Analytics::SetStringProperty(properties, "errorMessage",
                                     std::string(CutOnCodePoint(parts.mText, kMaxErrorMessageBytes)));
    }
    return Analytics::AnalyticsEvent{std::move(name), std::move(properties), false};
}

} // namespace Varnel::Automation
