/*
 * Looks up the session and computes its capture duration inside one App::Run task, then writes the
 * property on the calling thread. Only a number leaves the task, so no session pointer is used
 * outside it.
 */
#include "capture_duration.h"

#include "analytics/analytics_properties.h"
#include "automation_app/session.h"
#include "session/data_collection_manager.h"

#include <optional>

namespace Varnel::Automation {

void AddSessionCaptureDuration(App& app, SessionId id, CallAnalytics& analytics)
{
    std::optional<double> duration = app.Run([id](App::Context& context) -> std::optional<double> {
        Session* session = context.FindSession(id);
        if (session == nullptr) {
            return std::nullopt;
        }
        return Analytics::CaptureDurationSeconds(session->DataCollections().GetState());
    });
    if (duration) {
        Analytics::AddCaptureDurationProperty(analytics.properties, *duration);
    }
}

} // namespace Varnel::Automation
