#pragma once

// The handlers of the gRPC service Manager, one per entry of
// VARNEL_AUTOMATION_CALLS (varnel/grpc/automation_calls.h). Each runs the
// same frame (see service_impl.cpp): it times the call, runs the call's body
// (Do...), turns a thrown std::exception into an error status and records one
// usage event. CallDispatcher runs them on its threads, any number at once;
// App-thread state is reached only through App::Run (the device list and the
// readiness of devices need no App thread). The bodies of each group of calls
// live in a file named after them, <calls>_handlers.cpp.

#include "automation_server/automation_server.h"
#include "automation_server/call_analytics.h"

#include "analytics/usage_analytics_client.h"
#include "automation_app/app.h"
#include "varnel/grpc/automation_calls.h"

#include <varnel/grpc/varnel.grpc.pb.h>

#include <chrono>

namespace Varnel::Automation {

namespace api = ::varnel::automation;

class AutomationServer::ServiceImpl final {
public:
    // Builds the App, then the analytics client (switched on when
    // mReportAnalytics is set). Exceptions from either reach the caller.
    explicit ServiceImpl(AutomationServer::Options options);
    ~ServiceImpl();

#define VARNEL_DECLARE_HANDLER(Name)                                                                          \
    grpc::Status Name(grpc::ServerContext* context, const api::Name##Request* request,                         \
                      api::Name##Reply* reply);                                                                \
    grpc::Status Do##Name(grpc::ServerContext* context, const api::Name##Request* request,                     \
                          api::Name##Reply* reply, CallAnalytics& analytics);
    VARNEL_AUTOMATION_CALLS(VARNEL_DECLARE_HANDLER)
#undef VARNEL_DECLARE_HANDLER

    // GetDevices for a caller that has just seen DevicesReady() true: the
    // same frame and answer without the wait for devices, so it never
    // blocks.
    grpc::Status GetDevicesWithoutWait(grpc::ServerContext* context, const api::GetDevicesRequest* request,
                                       api::GetDevicesReply* reply);
    // See App::DevicesReady. Never blocks.
    [[nodiscard]] bool DevicesReady() { return mApp.DevicesReady(); }

    // Gives queued usage events at most 1000 ms to leave.
    void FlushAnalytics();
    [[nodiscard]] App& GetApp() { return mApp; }

private:
    // The frame of every call: times it, runs `body` (a thrown
    // std::exception becomes an error status) and records the usage event.
    template <class Body>
    grpc::Status RunCall(const char* eventName, Body&& body);
    // The list GetDevices answers with, from the devices as they are now.
    void ListDevices(const api::GetDevicesRequest& request, api::GetDevicesReply& reply, CallAnalytics& analytics);
    // Turns the finished call into its usage event and queues it. Request thread.
    void TrackCall(const char* eventName, std::chrono::steady_clock::time_point start, const grpc::Status& status,
                   CallAnalytics&& analytics);

    App mApp;
    AutomationServer::Options mOptions;
    UsageAnalyticsClient mAnalytics;
};

} // namespace Varnel::Automation
