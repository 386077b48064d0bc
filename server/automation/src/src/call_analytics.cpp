#include "automation_server/call_analytics.h"

#include "automation_server/version.h"

#include <charconv>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace Varnel::Analytics {
namespace {

struct Observers {
    // Guards mList and mNextToken.
    std::mutex mMutex;
    std::vector<std::pair<uint64_t, std::function<void(const AnalyticsEvent&)>>> mList;
    uint64_t mNextToken = 1;
};

Observers& GetObservers()
{
    static Observers observers;
    return observers;
}

} // namespace

void SendEvent(const AnalyticsEvent& event)
{
    Observers& observers = GetObservers();
    std::lock_guard lock(observers.mMutex);
    for (const auto& [token, observer] : observers.mList) {
        observer(event);
    }
}

uint64_t AddObserver(std::function<void(const AnalyticsEvent&)> observer)
{
    Observers& observers = GetObservers();
    std::lock_guard lock(observers.mMutex);
    uint64_t token = observers.mNextToken++;
    observers.mList.emplace_back(token, std::move(observer));
    return token;
}

void RemoveObserver(uint64_t token)
{
    Observers& observers = GetObservers();
    std::lock_guard lock(observers.mMutex);
    std::erase_if(observers.mList, [token](const auto& entry) { return entry.first == token; });
}

} // namespace Varnel::Analytics

namespace Varnel::Automation {

namespace {
constexpr std::size_t kMaxErrorMessageBytes = 4000;
} // namespace

void SetTextProperty(CallAnalytics& analytics, const std::string& name, std::string value)
{
    analytics.properties.insert_or_assign(name, std::move(value));
}

void SetFlagProperty(CallAnalytics& analytics, const std::string& name, bool value)
{
    analytics.properties.insert_or_assign(name, static_cast<int8_t>(value ? 1 : 0));
}

void SetNumberProperty(CallAnalytics& analytics, const std::string& name, double value)
{
    analytics.properties.insert_or_assign(name, value);
}

void SetCountProperty(CallAnalytics& analytics, const std::string& name, uint64_t value)
{
    analytics.properties.insert_or_assign(name, value);
}

void SetIntegerProperty(CallAnalytics& analytics, const std::string& name, int64_t value)
{
    analytics.properties.insert_or_assign(name, value);
}

void AddBuildProperties(CallAnalytics& analytics)
{
    SetTextProperty(analytics, "version", std::string(GetApplicationVersion()));
    SetTextProperty(analytics, "commitId", std::string(GetCommitId()));
    SetFlagProperty(analytics, "productionBuild", IsProductionBuild());
}

std::string_view CutOnCodePoint(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return text;
    }
    // Step back over at most three continuation bytes to the start of the
    // code point that the cut would split.
    std::size_t end = maxBytes;
    for (int steps = 0; steps < 3 && end > 0; ++steps) {
        auto byte = static_cast<unsigned char>(text[end]);
        if ((byte & 0xC0) != 0x80) {
            return text.substr(0, end);
        }
        --end;
    }
    auto byte = static_cast<unsigned char>(text[end]);
    return (byte & 0xC0) != 0x80 ? text.substr(0, end) : text.substr(0, maxBytes);
}

StatusMessageParts SplitStatusMessage(std::string_view message)
{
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
    parts.mCode = code;
    parts.mText = message.substr(separator + 2);
    return parts;
}

Analytics::AnalyticsEvent MakeCallEvent(std::string name, int64_t elapsedNanoseconds, int statusCode,
                                        std::string_view statusMessage, CallAnalytics&& analytics)
{
    AddBuildProperties(analytics);
    Analytics::AnalyticsEvent event;
    event.mName = std::move(name);
    event.mProperties = CallAnalytics::TakeProperties(std::move(analytics));
    event.mProperties.insert_or_assign("durationMs", static_cast<int64_t>(elapsedNanoseconds / 1'000'000));
    bool isError = statusCode != 0;
    event.mProperties.insert_or_assign("isError", static_cast<int8_t>(isError ? 1 : 0));
    if (isError) {
        StatusMessageParts parts = SplitStatusMessage(statusMessage);
        event.mProperties.insert_or_assign("errorCode", parts.mCode);
        event.mProperties.insert_or_assign("errorMessage",
                                           std::string(CutOnCodePoint(parts.mText, kMaxErrorMessageBytes)));
    }
    return event;
}

} // namespace Varnel::Automation
