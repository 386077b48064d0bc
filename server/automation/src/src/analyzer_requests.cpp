#include "service_impl.h"

#include "pending_body.h"

namespace Varnel::Automation {

// TODO(issue 34): the bodies of these calls; until then they answer UNIMPLEMENTED.
grpc::Status AutomationServer::ServiceImpl::DoAddAnalyzer(grpc::ServerContext*, const api::AddAnalyzerRequest*, api::AddAnalyzerReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("AddAnalyzer");
}

grpc::Status AutomationServer::ServiceImpl::DoRemoveAnalyzer(grpc::ServerContext*, const api::RemoveAnalyzerRequest*, api::RemoveAnalyzerReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("RemoveAnalyzer");
}

grpc::Status AutomationServer::ServiceImpl::DoAddHighLevelAnalyzer(grpc::ServerContext*, const api::AddHighLevelAnalyzerRequest*, api::AddHighLevelAnalyzerReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("AddHighLevelAnalyzer");
}

grpc::Status AutomationServer::ServiceImpl::DoRemoveHighLevelAnalyzer(grpc::ServerContext*, const api::RemoveHighLevelAnalyzerRequest*, api::RemoveHighLevelAnalyzerReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("RemoveHighLevelAnalyzer");
}

} // namespace Varnel::Automation
