#include "service_impl.h"

#include "pending_body.h"

namespace Varnel::Automation {

// TODO(issue 35): the bodies of these calls; until then they answer UNIMPLEMENTED.
grpc::Status AutomationServer::ServiceImpl::DoLoadCapture(grpc::ServerContext*, const api::LoadCaptureRequest*, api::LoadCaptureReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("LoadCapture");
}

grpc::Status AutomationServer::ServiceImpl::DoSaveCapture(grpc::ServerContext*, const api::SaveCaptureRequest*, api::SaveCaptureReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("SaveCapture");
}

} // namespace Varnel::Automation
