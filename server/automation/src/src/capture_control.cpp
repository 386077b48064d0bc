/*
 * Answers the four capture-control calls with PendingBodyStatus and the call's name, without
 * reading the request, filling the reply or touching the analytics. The same member functions are
 * defined in capture_handlers.cpp, so one program can link only one of the two files. A body added
 * here has to keep the signatures that ServiceImpl declares.
 */
#include "service_impl.h"

#include "pending_body.h"

namespace Varnel::Automation {

// TODO(issue 28): the bodies of these calls; until then they answer UNIMPLEMENTED.
grpc::Status AutomationServer::ServiceImpl::DoStartCapture(grpc::ServerContext*, const api::StartCaptureRequest*, api::StartCaptureReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("StartCapture");
}

grpc::Status AutomationServer::ServiceImpl::DoStopCapture(grpc::ServerContext*, const api::StopCaptureRequest*, api::StopCaptureReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("StopCapture");
}

grpc::Status AutomationServer::ServiceImpl::DoWaitCapture(grpc::ServerContext*, const api::WaitCaptureRequest*, api::WaitCaptureReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("WaitCapture");
}

grpc::Status AutomationServer::ServiceImpl::DoCloseCapture(grpc::ServerContext*, const api::CloseCaptureRequest*, api::CloseCaptureReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("CloseCapture");
}

} // namespace Varnel::Automation
