#pragma once

#include "automation_server/call_analytics.h"

#include "automation_app/app.h"

namespace Varnel::Automation {

// "captureDurationSeconds" of the session's data; nothing when the session is
// gone or recorded nothing. Not on the App thread.
void AddSessionCaptureDuration(App& app, SessionId id, CallAnalytics& analytics);

} // namespace Varnel::Automation
