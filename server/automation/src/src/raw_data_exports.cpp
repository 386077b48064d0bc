/*
 * Answers both raw-export calls with a pending status that carries the name of the call, and
 * leaves request, reply and analytics untouched.
 */
#include "service_impl.h"

#include "pending_body.h"

namespace Varnel::Automation {

// TODO(issue 37): the bodies of these calls; until then they answer UNIMPLEMENTED.
grpc::Status AutomationServer::ServiceImpl::DoExportRawDataCsv(grpc::ServerContext*, const api::ExportRawDataCsvRequest*, api::ExportRawDataCsvReply*,
                                                 CallAnalytics&)
{
    // The name is plain text, so renaming the call means changing it here too.
    return PendingBodyStatus("ExportRawDataCsv");
}

grpc::Status AutomationServer::ServiceImpl::DoExportRawDataBinary(grpc::ServerContext*, const api::ExportRawDataBinaryRequest*, api::ExportRawDataBinaryReply*,
                                                 CallAnalytics&)
{
    return PendingBodyStatus("ExportRawDataBinary");
}

} // namespace Varnel::Automation
