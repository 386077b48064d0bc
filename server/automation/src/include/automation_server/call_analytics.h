#pragma once

// Usage events: the tagged property values, the event record, the process-wide
// event source and the per-call record the service handlers fill.
//
// TODO(issue 39): the online-services library replaces AnalyticsEvent,
// PropertyValue and the event source here with its own; only the least the
// server needs is declared.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace Varnel::Analytics {

// Text, float, double, then the signed and unsigned integer widths.
using PropertyValue = std::variant<std::string, float, double, int8_t, int16_t, int32_t, int64_t, uint8_t,
                                   uint16_t, uint32_t, uint64_t>;
using PropertyMap = std::unordered_map<std::string, PropertyValue>;

struct AnalyticsEvent {
    std::string mName;
    PropertyMap mProperties;
    // Set by the client when the event is queued.
    std::string mTimestamp;
};

// The process-wide event source. Observers are called on the publishing
// thread; an observer must not publish or (un)register from inside the call.
void SendEvent(const AnalyticsEvent& event);
// Returns a token for RemoveObserver. Any thread.
[[nodiscard]] uint64_t AddObserver(std::function<void(const AnalyticsEvent&)> observer);
void RemoveObserver(uint64_t token);

} // namespace Varnel::Analytics

namespace Varnel::Automation {

// The properties one call records. A later value under a name replaces the
// earlier one. Moved, never copied, into the call's event.
struct CallAnalytics {
    Analytics::PropertyMap properties;

    [[nodiscard]] static Analytics::PropertyMap TakeProperties(CallAnalytics&& analytics)
    {
        return std::move(analytics.properties);
    }
};

void SetTextProperty(CallAnalytics& analytics, const std::string& name, std::string value);
void SetFlagProperty(CallAnalytics& analytics, const std::string& name, bool value);
void SetNumberProperty(CallAnalytics& analytics, const std::string& name, double value);
void SetCountProperty(CallAnalytics& analytics, const std::string& name, uint64_t value);
void SetIntegerProperty(CallAnalytics& analytics, const std::string& name, int64_t value);
// "version", "commitId", "productionBuild".
void AddBuildProperties(CallAnalytics& analytics);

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
