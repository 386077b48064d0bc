// AddHighLevelAnalyzer and RemoveHighLevelAnalyzer: the request checks in
// their fixed order, the input analyzer rule and the translation of the
// request into the high-level analyzer system's configuration.

#include "service_impl.h"

#include "analyzer_requests.h"
#include "error_status.h"
#include "hla_requests.h"

#include "analytics/analytics_properties.h"
#include "automation_analyzer/hla_extension.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

namespace Varnel::Automation {

// The checks run one after another and the first failure is returned, so the client gets one
// refusal at a time. Nothing is added to the capture, and the reply stays untouched, until all of
// them have passed.
grpc::Status AutomationServer::ServiceImpl::DoAddHighLevelAnalyzer(grpc::ServerContext*,
                                                                   const api::AddHighLevelAnalyzerRequest* request,
                                                                   api::AddHighLevelAnalyzerReply* reply,
                                                                   CallAnalytics& analytics)
{
    if (request->extension_directory().empty()) {
        return InvalidRequestStatus("An extension directory is required.");
    }
    if (grpc::Status path = CheckRequestPath(request->extension_directory()); !path.ok()) {
        return path;
    }
    if (request->hla_name().empty()) {
        return InvalidRequestStatus("A high level analyzer name is required.");
    }
    // Recorded only once directory and name have passed, so a request refused above adds no name
    // properties, while one refused further down does.
    Analytics::AddHlaNameProperties(analytics.properties, *request);

    const SessionId captureId = request->capture_id();
    const auto [analyzers, hlas] = SessionAnalysisOf(mApp, captureId);
    if (!analyzers || !hlas) {
        return InvalidRequestStatus(fmt::format("Unknown capture id {}.", captureId));
    }

    const AnalyzerId inputId = request->input_analyzer_id();
    // Both branches refuse the request. The second lookup only picks the text, telling an id that
    // belongs to a high level analyzer from one that is unknown.
    if (!analyzers->DescribeAnalyzer(inputId)) {
        if (hlas->DescribeHla(inputId)) {
            return InvalidRequestStatus("High level analyzers cannot be used as inputs to other high level analyzers.");
        }
        return InvalidRequestStatus(fmt::format("Unknown input analyzer id {}.", inputId));
    }

    const std::filesystem::path directory(request->extension_directory());
    HlaExtensionEntry extension = ReadHlaExtension(directory, request->hla_name());
    // Reading the extension reports failure through mError, where an empty text means success.
    // mEntryPoint is used only after this test.
    if (!extension.mError.empty()) {
        return InvalidRequestStatus(extension.mError);
    }

    auto settings = ToHlaSettings(request->settings());
    if (!settings.HasValue()) {
        return InvalidRequestStatus(settings.Error());
    }

    HlaConfiguration configuration;
    configuration.mExtensionDirectory = directory;
    configuration.mName = request->hla_name();
    configuration.mEntryText = std::move(extension.mEntryPoint);
    configuration.mCustomName = request->hla_label();
    configuration.mInputAnalyzerId = inputId;
    configuration.mSettings = std::move(settings).Value();
    // Every refusal above carries the invalid-request code 10. From here on ToStatus derives the
    // code from the error's type, so a failed add can reach the client under another code.
    auto added = hlas->AddHighLevelAnalyzer(std::move(configuration));
    if (!added.HasValue()) {
        return ToStatus(added.Error());
    }
    reply->set_analyzer_id(added.Value());
    return grpc::Status::OK;
}

grpc::Status AutomationServer::ServiceImpl::DoRemoveHighLevelAnalyzer(grpc::ServerContext*,
                                                                      const api::RemoveHighLevelAnalyzerRequest* request,
                                                                      api::RemoveHighLevelAnalyzerReply*,
                                                                      CallAnalytics&)
{
    // The pointer is tested before use, so a capture without a high level analyzer system ends in
    // the same refusal as an analyzer id that could not be removed. The text names the analyzer id
    // in both cases.
    const std::shared_ptr<HlaSystem> hlas = SessionHlas(mApp, request->capture_id());
    if (hlas && hlas->RemoveHighLevelAnalyzer(request->analyzer_id())) {
        return grpc::Status::OK;
    }
    return InvalidRequestStatus(fmt::format("Unknown analyzer id {}.", request->analyzer_id()));
}

} // namespace Varnel::Automation
