/*
 * Wraps the capture calls of the automation API, each building its request and going through
 * Invoke for the deadline. They differ in how failure ends: Start exits the process, Stop and Wait
 * return the status for the caller to check, and Close drops it.
 */
#include "capture_client.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

namespace BenchCapture {

uint64_t Start(api::Manager::Stub& stub, const api::StartCaptureRequest& request)
{
    api::StartCaptureReply reply;
    grpc::Status status = Invoke([&](grpc::ClientContext& c) { return stub.StartCapture(&c, request, &reply); });
    if (!status.ok()) {
        fmt::print(stderr, "StartCapture failed: {}\n", status.error_message());
        std::exit(1);
    }
    return reply.capture_info().capture_id();
}

grpc::Status Stop(api::Manager::Stub& stub, uint64_t id)
{
    api::StopCaptureRequest request;
    request.set_capture_id(id);
    api::StopCaptureReply reply;
    return Invoke([&](grpc::ClientContext& c) { return stub.StopCapture(&c, request, &reply); });
}

// A capture that outlasts Invoke's deadline comes back as a failed status, not as a longer wait.
grpc::Status Wait(api::Manager::Stub& stub, uint64_t id)
{
    api::WaitCaptureRequest request;
    request.set_capture_id(id);
    api::WaitCaptureReply reply;
    return Invoke([&](grpc::ClientContext& c) { return stub.WaitCapture(&c, request, &reply); });
}

void Close(api::Manager::Stub& stub, uint64_t id)
{
    api::CloseCaptureRequest request;
    request.set_capture_id(id);
    api::CloseCaptureReply reply;
    (void)Invoke([&](grpc::ClientContext& c) { return stub.CloseCapture(&c, request, &reply); });
}

} // namespace BenchCapture
