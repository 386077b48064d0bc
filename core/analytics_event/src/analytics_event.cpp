#include "analytics_event/analytics_event.h"

#include <utility>

namespace Varnel::Analytics {

AnalyticsManager::AnalyticsManager()
    : mListeners(std::make_shared<AnalyticsListeners>())
{
}

bool AnalyticsManager::CountSend(const std::string& name, const std::optional<uint64_t>& maxSendsPerName)
{
    std::lock_guard lock(mMutex);
    auto found = mCounts.find(name);
    if (maxSendsPerName && found != mCounts.end() && found->second >= *maxSendsPerName) {
        return false;
    }
    ++mCounts[name];
    return true;
}

AnalyticsManager& GetAnalyticsManager()
{
    // Never destroyed: listeners may still unregister during exit.
    static AnalyticsManager* manager = new AnalyticsManager();
    return *manager;
}

void SendEvent(std::string name, AnalyticsProperties args, SendEventOptions options)
{
    AnalyticsManager& manager = GetAnalyticsManager();
    if (!manager.CountSend(name, options.maxSendsPerName)) {
        return;
    }
    AnalyticsEvent event{std::move(name), std::move(args), options.shouldUploadLogs};
    manager.GetListeners()->InvokeCallbacks(event);
}

} // namespace Varnel::Analytics
