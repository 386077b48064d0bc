// ExportDataTableCsv and LegacyExportAnalyzer: the two exports of analyzer
// results, which share the request radix numbering.

#include "service_impl.h"

#include "analyzer_requests.h"
#include "data_table_export.h"
#include "error_status.h"

#include "analytics/analytics_properties.h"
#include "automation_app/session.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

namespace Varnel::Automation {

namespace {

// The API's RadixType as the export's radix number (binary 0, decimal 1,
// hexadecimal 2, ASCII 3); unspecified gives ASCII, a value outside the enum
// gives nothing.
std::optional<int32_t> RadixNumber(int radixType)
{
    // Unspecified shares the ASCII case, so a request that leaves the radix unset still exports. A
    // protobuf enum field can carry a number the enum does not name, which is why the default
    // returns nothing and does not assume a radix.
    switch (radixType) {
    case api::RADIX_TYPE_BINARY:
        return static_cast<int32_t>(DataTableRadix::Binary);
    case api::RADIX_TYPE_DECIMAL:
        return static_cast<int32_t>(DataTableRadix::Decimal);
    case api::RADIX_TYPE_HEXADECIMAL:
        return static_cast<int32_t>(DataTableRadix::Hexadecimal);
    case api::RADIX_TYPE_UNSPECIFIED:
    case api::RADIX_TYPE_ASCII:
        return static_cast<int32_t>(DataTableRadix::Ascii);
    default:
        return std::nullopt;
    }
}

// Both exports reject a radix through this function, so the message is the same and carries the
// number as received: 99 gives "Unknown radix type 99.".
grpc::Status UnknownRadixStatus(int radixType)
{
    return InvalidRequestStatus(fmt::format("Unknown radix type {}.", radixType));
}

} // namespace

// Translates the API request into a DataTableExportRequest, records the usage properties, then
// runs the export. A request rejected for its path or a radix returns before any property is set,
// while a failed export keeps them.
grpc::Status AutomationServer::ServiceImpl::DoExportDataTableCsv(grpc::ServerContext*,
                                                                 const api::ExportDataTableCsvRequest* request,
                                                                 api::ExportDataTableCsvReply*,
                                                                 CallAnalytics& analytics)
{
    if (grpc::Status path = CheckRequestPath(request->filepath()); !path.ok()) {
        return path;
    }
    DataTableExportRequest exportRequest;
    exportRequest.mCaptureId = request->capture_id();
    exportRequest.mFilePath = std::filesystem::path(request->filepath());
    exportRequest.mIso8601Timestamp = request->iso8601_timestamp();
    for (const api::DataTableAnalyzerConfiguration& analyzer : request->analyzers()) {
        const std::optional<int32_t> radix = RadixNumber(analyzer.radix_type());
        // One unknown radix rejects the whole request; nothing has been exported yet.
        if (!radix) {
            return UnknownRadixStatus(analyzer.radix_type());
        }
        exportRequest.mAnalyzers.push_back({analyzer.analyzer_id(), *radix});
    }
    exportRequest.mExportColumns.assign(request->export_columns().begin(), request->export_columns().end());
    // A filter without query text counts as no filter: with query "" and two columns, mFilter
    // stays unset and the columns are ignored.
    if (request->has_filter() && !request->filter().query().empty()) {
        exportRequest.mFilter = DataTableFilter{
            request->filter().query(),
            {request->filter().columns().begin(), request->filter().columns().end()}};
    }

    Analytics::SetFlagProperty(analytics.properties, "iso8601Timestamp", request->iso8601_timestamp());
    Analytics::SetCountProperty(analytics.properties, "analyzerCount",
                                static_cast<uint64_t>(request->analyzers_size()));
    Analytics::SetCountProperty(analytics.properties, "exportColumnCount",
                                static_cast<uint64_t>(request->export_columns_size()));
    // Tests only for presence, unlike the condition above, so a filter with an empty query is
    // still recorded although it does not reach the export.
    if (request->has_filter()) {
        Analytics::AddDataTableFilterProperties(analytics.properties, request->filter());
    }

    Result<void, ExportError> exported = ExportDataTable(mApp, exportRequest);
    if (!exported.HasValue()) {
        return ToStatus(exported.Error());
    }
    return grpc::Status::OK;
}

// Exports one analyzer of a capture. The checks run from the request's own fields to the capture
// and then the analyzer, so folders are created only once all of them have passed.
grpc::Status AutomationServer::ServiceImpl::DoLegacyExportAnalyzer(grpc::ServerContext*,
                                                                   const api::LegacyExportAnalyzerRequest* request,
                                                                   api::LegacyExportAnalyzerReply*,
                                                                   CallAnalytics& analytics)
{
    // Tested first so that a missing path gets its own message.
    if (request->filepath().empty()) {
        return InvalidRequestStatus("A filepath is required.");
    }
    if (grpc::Status path = CheckRequestPath(request->filepath()); !path.ok()) {
        return path;
    }
    const std::optional<int32_t> radix = RadixNumber(request->radix_type());
    if (!radix) {
        return UnknownRadixStatus(request->radix_type());
    }
    // Records the API's number, not the mapped one, so unspecified and ASCII stay distinct here
    // though both export as ASCII. Must follow the radix check: a negative number would wrap to a
    // huge count in the cast.
    Analytics::SetCountProperty(analytics.properties, "radixType", static_cast<uint64_t>(request->radix_type()));

    const SessionId captureId = request->capture_id();
    // The shared pointer keeps the analyzer system alive through the wait and the export, even if
    // the session lets go of it meanwhile.
    const std::shared_ptr<AnalyzerSystem> analyzers = SessionAnalyzers(mApp, captureId);
    const std::string unknownCapture = fmt::format("Unknown capture id {}.", captureId);
    if (!analyzers) {
        return InvalidRequestStatus(unknownCapture);
    }
    if (auto waited = analyzers->WaitForAnalyzer(std::nullopt); !waited.HasValue()) {
        return ToStatus(waited.Error());
    }
    // Looks the session up again, since it may have gone during the wait; that gives the same
    // error as an unknown id. The callback returns the time by value, so the session pointer never
    // leaves it.
    const std::optional<Graph::GraphTime> zeroTime =
        mApp.Run([captureId](App::Context& context) -> std::optional<Graph::GraphTime> {
            Session* session = context.FindSession(captureId);
            if (session == nullptr) {
                return std::nullopt;
            }
            return session->CaptureZeroTime();
        });
    if (!zeroTime) {
        return InvalidRequestStatus(unknownCapture);
    }
    // Comes before the folders are created, so a mistyped analyzer id leaves nothing on disk.
    if (!analyzers->DescribeAnalyzer(request->analyzer_id())) {
        return InvalidRequestStatus(fmt::format("Unknown analyzer id {}.", request->analyzer_id()));
    }
    const std::filesystem::path filePath(request->filepath());
    // Folders made here are not removed if the export below fails.
    if (auto created = CreateParentFolders(filePath); !created.HasValue()) {
        return ToStatus(created.Error());
    }
    // Both optionals were checked above, so dereferencing them is valid; keep those checks ahead
    // of this call.
    Result<void, AddAnalyzerError> exported =
        analyzers->ExportAnalyzer(request->analyzer_id(), filePath,
                                  *radix, *zeroTime);
    if (!exported.HasValue()) {
        return ToStatus(exported.Error());
    }
    return grpc::Status::OK;
}

} // namespace Varnel::Automation
