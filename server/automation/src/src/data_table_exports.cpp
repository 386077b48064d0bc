/*
 * Answers the two table export calls with the status that PendingBodyStatus makes from the call's
 * name, which is the one thing that differs between them; request, reply, context and analytics
 * stay untouched.
 */
#include "service_impl.h"

#include "pending_body.h"

namespace Varnel::Automation {

// TODO(issue 38): the bodies of these calls; until then they answer UNIMPLEMENTED.
grpc::Status AutomationServer::ServiceImpl::DoExportDataTableCsv(grpc::ServerContext*, const api::ExportDataTableCsvRequest*, api::ExportDataTableCsvReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("ExportDataTableCsv");
}

grpc::Status AutomationServer::ServiceImpl::DoLegacyExportAnalyzer(grpc::ServerContext*, const api::LegacyExportAnalyzerRequest*, api::LegacyExportAnalyzerReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("LegacyExportAnalyzer");
}

} // namespace Varnel::Automation
