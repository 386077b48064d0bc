// GetAppInfo and SetReporting: what the program is, and its reporting
// switches.

#include "service_impl.h"

#include "automation_server/crash_reporting.h"
#include "error_status.h"

#include "analytics/analytics_properties.h"
#include "automation_version/version.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <string>

namespace Varnel::Automation {

// The call dispatcher answers GetAppInfo directly on the completion-queue thread, so nothing here
// may block: that would hold up the other calls on that queue.
grpc::Status AutomationServer::ServiceImpl::DoGetAppInfo(grpc::ServerContext*, const api::GetAppInfoRequest*,
                                                         api::GetAppInfoReply* reply, CallAnalytics&)
{
    api::AppInfo* info = reply->mutable_app_info();
    // The API version comes from constants generated with the protocol and is separate from the
    // application version set below.
    info->mutable_api_version()->set_major(api::THIS_API_VERSION_MAJOR);
    info->mutable_api_version()->set_minor(api::THIS_API_VERSION_MINOR);
    info->mutable_api_version()->set_patch(api::THIS_API_VERSION_PATCH);
    info->set_application_version(std::string(GetApplicationVersion()));
    // The server never forks: its id is read once, not with a system call
    // per call.
    static const uint64_t launchPid = Utilities::GetCurrentProcessId();
    info->set_launch_pid(launchPid);
    return grpc::Status::OK;
}

// Both switches are optional, and a field left out of the request leaves its switch as it is. A
// request with neither field succeeds and changes nothing.
grpc::Status AutomationServer::ServiceImpl::DoSetReporting(grpc::ServerContext*,
                                                           const api::SetReportingRequest* request,
                                                           api::SetReportingReply*, CallAnalytics& analytics)
{
    // These two flags record which switches the request named, whatever value it gave them.
    Analytics::SetFlagProperty(analytics.properties, "setAnalytics", request->has_enable_analytics());
    Analytics::SetFlagProperty(analytics.properties, "setCrashReporting", request->has_enable_crash_reporting());
    // The value is recorded only when it was sent; otherwise an absent field would look like a
    // request to switch off. All properties are set before any switch changes, so a failed call
    // carries them too.
    if (request->has_enable_analytics()) {
        Analytics::SetFlagProperty(analytics.properties, "enableAnalytics", request->enable_analytics());
    }
    if (request->has_enable_crash_reporting()) {
        Analytics::SetFlagProperty(analytics.properties, "enableCrashReporting", request->enable_crash_reporting());
    }
    // Crash uploads switch first; a failure there leaves analytics untouched.
    if (request->has_enable_crash_reporting() && !SetCrashUploadsEnabled(request->enable_crash_reporting())) {
        return MakeErrorStatus(1, "The crash report upload setting could not be changed.");
    }
    if (request->has_enable_analytics()) {
        bool enable = request->enable_analytics();
        // SetEnabled tells whether reporting is now on.
        if (mAnalytics.SetEnabled(enable) != enable) {
            return MakeErrorStatus(1, "Analytics could not be switched on: no analytics write key and https "
                                      "endpoint are configured.");
        }
        // Reached only once the reported state equals the requested one, so the log line tells
        // what is in force.
        VARNEL_LOG_INFO(Loggers::main, "Analytics {}.", enable ? "enabled" : "disabled");
    }
    return grpc::Status::OK;
}

} // namespace Varnel::Automation
