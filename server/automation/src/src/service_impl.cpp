/*
 * Builds the App and the analytics client behind the gRPC handlers and gives every handler the
 * same frame. A macro generates one public handler per listed call; it passes the matching Do body
 * to RunCall, which times it, maps a std::exception to a status and hands the outcome to
 * TrackCall. TrackCall queues a usage event on mAnalytics, whose worker sends it later, so a
 * handler does not wait for the network to report itself.
 */
#include "service_impl.h"

#include "error_status.h"

#include "analytics/analytics_properties.h"
#include "kavro_interface/kavro_driver_factory.h"

#include "capture_sources/capture_source_services.h"

#include <utility>

namespace Varnel::Automation {

namespace {

App::Options MakeAppOptions(const AutomationServer::Options& options)
{
    App::Options appOptions;
    appOptions.enableUsbScanning = options.mUsbScanning;
    // count() gives a bare number in the duration's own unit and converts nothing, so
    // mCalibrationTimeout has to be counted in seconds.
    appOptions.calibrationTimeoutSeconds = options.mCalibrationTimeout.count();
    appOptions.allowUncalibratedDevices = options.mAllowUncalibratedDevices;
    for (const std::filesystem::path& path : options.mAnalyzerPaths) {
        appOptions.analyzerPaths.push_back(path.string());
    }
    return appOptions;
}

App::Services MakeAppServices()
{
    App::Services services;
    services.mDriverFactory = std::make_shared<KavroDriverFactory>();
    AddCaptureSources(services);
    return services;
}

} // namespace

// Members are initialized in their declaration order: mApp first, while options is still intact,
// and mOptions by moving from it afterwards. Swapping the two declarations would build the App
// from moved-from options. The body therefore reads mOptions, not options.
AutomationServer::ServiceImpl::ServiceImpl(AutomationServer::Options options)
    : mApp(MakeAppOptions(options), MakeAppServices())
    , mOptions(std::move(options))
    , mAnalytics(MakeAnalyticsConfig())
{
    mAnalytics.ObserveAnalyticsManager();
    // Without a write key the client refuses and logs why; the server runs
    // on without reporting.
    (void)mAnalytics.SetEnabled(mOptions.mReportAnalytics);
}

// AutomationServer::Shutdown has given queued events their one flush; the
// client's destructor drops the rest and abandons a transfer in flight, so
// shutdown never waits for the network beyond that.
AutomationServer::ServiceImpl::~ServiceImpl() = default;

void AutomationServer::ServiceImpl::FlushAnalytics() { mAnalytics.Flush(1000); }

// The time is taken first, so building the event does not count towards the call's duration.
void AutomationServer::ServiceImpl::TrackCall(const char* eventName, std::chrono::steady_clock::time_point start,
                                              const grpc::Status& status, CallAnalytics&& analytics)
{
    auto elapsed = std::chrono::steady_clock::now() - start;
    int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    mAnalytics.Enqueue(MakeCallEvent(eventName, nanoseconds, static_cast<int>(status.error_code()),
                                     status.error_message(), std::move(analytics)));
}

// Only the body is guarded; anything thrown that is not a std::exception
// goes on to gRPC, which answers UNKNOWN.
template <class Body>
grpc::Status AutomationServer::ServiceImpl::RunCall(const char* eventName, Body&& body)
{
    auto start = std::chrono::steady_clock::now();
    CallAnalytics analytics;
    grpc::Status status = grpc::Status::OK;
    try {
        status = body(analytics);
    } catch (const std::exception& error) {
        status = ExceptionStatus(error);
    }
    // Runs for successful and failed calls alike, but not when something other than a
    // std::exception leaves the body. analytics is moved from here and must not be used
    // afterwards.
    TrackCall(eventName, start, status, std::move(analytics));
    return status;
}

// For GetDevices this defines a handler that calls DoGetDevices and records the event
// "automation::GetDevices". A new entry in the call list therefore also needs a Do body, or the
// program does not link.
#define VARNEL_DEFINE_HANDLER(Name)                                                                           \
    grpc::Status AutomationServer::ServiceImpl::Name(grpc::ServerContext* context,                             \
                                                     const api::Name##Request* request,                       \
                                                     api::Name##Reply* reply)                                 \
    {                                                                                                          \
        return RunCall("automation::" #Name, [&](CallAnalytics& analytics) {                                  \
            return Do##Name(context, request, reply, analytics);                                               \
        });                                                                                                    \
    }
VARNEL_AUTOMATION_CALLS(VARNEL_DEFINE_HANDLER)
#undef VARNEL_DEFINE_HANDLER

grpc::Status AutomationServer::ServiceImpl::GetDevicesWithoutWait(grpc::ServerContext*,
                                                                  const api::GetDevicesRequest* request,
                                                                  api::GetDevicesReply* reply)
{
    // Uses the same event name as the waiting handler, so usage events do not tell the two apart.
    return RunCall("automation::GetDevices", [&](CallAnalytics& analytics) {
        ListDevices(*request, *reply, analytics);
        return grpc::Status::OK;
    });
}

} // namespace Varnel::Automation
