// ExportRawDataCsv and ExportRawDataBinary.

#include "service_impl.h"

#include "error_status.h"
#include "raw_data_channels.h"
#include "raw_data_export.h"

#include "analytics/analytics_properties.h"

#include <filesystem>
#include <utility>

namespace Varnel::Automation {

namespace {

// The body shared by both calls; `csv` selects the table format.
template <typename Request>
grpc::Status ExportRawDataBody(App& app, const Request& request, bool csv, bool iso8601Timestamp,
                               CallAnalytics& analytics)
{
    // Checked first, so an unacceptable path costs no visit to the App thread and adds no
    // analytics properties.
    if (grpc::Status path = CheckRequestPath(request.directory()); !path.ok()) {
        return path;
    }
    // Pointers keep an absent selection apart from one that is present but empty; both being null
    // asks for every channel.
    const api::KavroChannels* kavro = request.has_kavro_channels() ? &request.kavro_channels() : nullptr;
    const api::MsoChannels* mso = request.has_mso_channels() ? &request.mso_channels() : nullptr;
    if (kavro != nullptr) {
        Analytics::AddKavroChannelsProperties(analytics.properties, *kavro);
    }
    const SessionId captureId = request.capture_id();
    // The references captured here stay valid because Run hands back the result before this
    // function goes on.
    RawDataExportChannels channels = app.Run([&](App::Context& context) {
        return ResolveRawDataExportChannels(context, captureId, kavro, mso);
    });
    if (!channels.HasValue()) {
        return ToStatus(channels.Error());
    }
    // Added after the channels are resolved, so a call with a bad selection does not record the
    // ratio.
    Analytics::SetCountProperty(analytics.properties, "analogDownsampleRatio", request.analog_downsample_ratio());

    RawDataExportRequest exportRequest;
    exportRequest.mCaptureId = captureId;
    exportRequest.mDirectory = std::filesystem::path(request.directory());
    // An empty list passes through unchanged and is expanded when the plan is built.
    exportRequest.mChannels = std::move(channels).Value();
    exportRequest.mAnalogDownsampleRatio = request.analog_downsample_ratio();
    exportRequest.mIso8601Timestamp = iso8601Timestamp;
    exportRequest.mFormat = csv ? Graph::ExportFormat::TextCsv : Graph::ExportFormat::Binary;
    // This visits the App thread a second time. The capture may have changed since its channels
    // were resolved, so the plan looks it up again by id.
    Result<void, ExportError> exported = ExportRawData(app, exportRequest);

    // Set before the result is examined, so failed exports report their format too.
    Analytics::SetStringProperty(analytics.properties, "exportFormat", csv ? "csv" : "binary");
    if (csv) {
        Analytics::SetFlagProperty(analytics.properties, "iso8601Timestamp", iso8601Timestamp);
    }
    if (!exported.HasValue()) {
        return ToStatus(exported.Error());
    }
    return grpc::Status::OK;
}

} // namespace

grpc::Status AutomationServer::ServiceImpl::DoExportRawDataCsv(grpc::ServerContext*,
                                                               const api::ExportRawDataCsvRequest* request,
                                                               api::ExportRawDataCsvReply*, CallAnalytics& analytics)
{
    return ExportRawDataBody(mApp, *request, true, request->iso8601_timestamp(), analytics);
}

grpc::Status AutomationServer::ServiceImpl::DoExportRawDataBinary(grpc::ServerContext*,
                                                                  const api::ExportRawDataBinaryRequest* request,
                                                                  api::ExportRawDataBinaryReply*,
                                                                  CallAnalytics& analytics)
{
    // The binary request supplies no timestamp option, so false is passed, and the body leaves
    // that property out for this format.
    return ExportRawDataBody(mApp, *request, false, false, analytics);
}

} // namespace Varnel::Automation
