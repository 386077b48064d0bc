#pragma once

// The per-call usage record the service handlers fill, and the event each
// finished call becomes.

#include "analytics_event/analytics_event.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Varnel::Automation {

// The properties one call records, filled through the setters and builders of
// analytics/analytics_properties.h. Moved, never copied, into the call's event.
struct CallAnalytics {
    Analytics::AnalyticsProperties properties;
};

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a
// UTF-8 code-point boundary. Text that is not UTF-8 is cut at `maxBytes`.
[[nodiscard]] std::string_view CutOnCodePoint(std::string_view text, std::size_t maxBytes);

// What TrackCall reads out of an error status message "{code}: {text}":
// the code (-1 when the message has no such prefix) and the text.
struct StatusMessageParts {
    int64_t mCode = -1;
    std::string_view mText;
};
[[nodiscard]] StatusMessageParts SplitStatusMessage(std::string_view message);

// The common properties of a finished call: build properties, "durationMs",
// "isError" and, for an error, "errorCode" and "errorMessage" (at most 4000
// bytes, cut on a code-point boundary). `statusCode` 0 is OK.
[[nodiscard]] Analytics::AnalyticsEvent MakeCallEvent(std::string name, int64_t elapsedNanoseconds,
                                                      int statusCode, std::string_view statusMessage,
                                                      CallAnalytics&& analytics);

} // namespace Varnel::Automation
