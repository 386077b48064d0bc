/*
 * Applies the two optional switches of a reporting request, crash uploads and analytics, and
 * leaves a switch that the request omits as it is. What was asked for is recorded before anything
 * changes, so the call's properties describe the request even when a switch fails.
 */
#include "service_impl.h"

#include "automation_server/crash_reporting.h"
#include "error_status.h"

#include "varnel_base/varnel_log.h"

namespace Varnel::Automation {

grpc::Status AutomationServer::ServiceImpl::DoSetReporting(grpc::ServerContext*,
                                                           const api::SetReportingRequest* request,
                                                           api::SetReportingReply*, CallAnalytics& analytics)
{
    // Presence and value are separate properties, which keeps "not mentioned" distinct from
    // "switched off".
    SetFlagProperty(analytics, "setAnalytics", request->has_enable_analytics());
    SetFlagProperty(analytics, "setCrashReporting", request->has_enable_crash_reporting());
    if (request->has_enable_analytics()) {
        SetFlagProperty(analytics, "enableAnalytics", request->enable_analytics());
    }
    if (request->has_enable_crash_reporting()) {
        SetFlagProperty(analytics, "enableCrashReporting", request->enable_crash_reporting());
    }
    // Crash uploads switch first; a failure there leaves analytics untouched.
    if (request->has_enable_crash_reporting() && !SetCrashUploadsEnabled(request->enable_crash_reporting())) {
        return MakeErrorStatus(1, "The crash report upload setting could not be changed.");
    }
    if (request->has_enable_analytics()) {
        bool enable = request->enable_analytics();
        // A failure here does not undo a crash upload change made above.
        if (!mAnalytics.SetEnabled(enable)) {
            return MakeErrorStatus(1, "Analytics could not be switched on: no analytics endpoint and write key "
                                      "are configured.");
        }
        VARNEL_LOG_INFO(Loggers::main, "Analytics {}.", enable ? "enabled" : "disabled");
    }
    return grpc::Status::OK;
}

} // namespace Varnel::Automation
