#pragma once

// Usage events: the property values and maps they carry, the event record,
// and the process-wide manager through which any code raises one. The manager
// can limit how often an event of one name passes and hands every accepted
// event to the registered listeners (the usage analytics client is one).

#include "graph_data/callback_provider.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace Varnel::Analytics {

// The alternatives in this order; callers rely on the index. Yes/no
// properties are the signed 8-bit values 0 and 1.
using AnalyticsPropertyValue = std::variant<std::string, float, double, int8_t, int16_t, int32_t, int64_t,
                                            uint8_t, uint16_t, uint32_t, uint64_t>;
using AnalyticsProperties = std::unordered_map<std::string, AnalyticsPropertyValue>;

struct AnalyticsEvent {
    std::string name;
    AnalyticsProperties args;
    bool shouldUploadLogs = false;
};

struct SendEventOptions {
    bool shouldUploadLogs = false;
    // At most this many events of the name pass during the process's life.
    std::optional<uint64_t> maxSendsPerName;
};

using AnalyticsListeners = Graph::Detail::CallbackProviderImplementation<std::function<void(AnalyticsEvent)>>;

// One per process, made on first use and never destroyed. Thread-safe.
class AnalyticsManager {
public:
    AnalyticsManager();

    // Listeners register here and keep the handle while they listen. They run
    // on the sending thread with the registry's lock held, so they must not
    // send an event themselves.
    [[nodiscard]] const std::shared_ptr<AnalyticsListeners>& GetListeners() const { return mListeners; }

    // Counts the send of `name`; false (nothing counted) once a maximum is
    // reached. A name never sent before always passes.
    [[nodiscard]] bool CountSend(const std::string& name, const std::optional<uint64_t>& maxSendsPerName);

private:
    std::shared_ptr<AnalyticsListeners> mListeners;
    // Guards mCounts.
    std::mutex mMutex;
    std::unordered_map<std::string, uint64_t> mCounts;
};

[[nodiscard]] AnalyticsManager& GetAnalyticsManager();

// Delivers the event to every listener, in registration order, on the calling
// thread before returning, unless the name's maximum is reached. An exception
// from a listener reaches the caller.
void SendEvent(std::string name, AnalyticsProperties args, SendEventOptions options);

} // namespace Varnel::Analytics
