// AddAnalyzer and RemoveAnalyzer.

#include "service_impl.h"

#include "analyzer_requests.h"
#include "error_status.h"

#include "analytics/analytics_properties.h"
#include "automation_app/session.h"

#include <fmt/format.h>

#include <utility>

namespace Varnel::Automation {

// Settings are converted and the capture looked up before anything is added, so a refused request
// leaves the capture unchanged. Only then is the analyzer added and its settings applied, in that
// order because applying needs the new id.
grpc::Status AutomationServer::ServiceImpl::DoAddAnalyzer(grpc::ServerContext*, const api::AddAnalyzerRequest* request,
                                                          api::AddAnalyzerReply* reply, CallAnalytics& analytics)
{
    if (request->analyzer_name().empty()) {
        return InvalidRequestStatus("An analyzer name is required.");
    }
    // Set before the later checks, so a call refused further down still carries these properties.
    Analytics::AddAnalyzerNameProperties(analytics.properties, *request);

    const SessionId captureId = request->capture_id();
    // Each MSO channel setting makes its own hop to the App thread. Conversion runs before the
    // capture lookup below, so with an unknown capture id a request holding such a setting is
    // refused with the resolver's text instead.
    auto settings = ToAnalyzerSettings(request->settings(), [&](const api::MsoChannel& channel) {
        return ResolveMsoAnalyzerChannel(mApp, captureId, channel);
    });
    if (!settings.HasValue()) {
        return InvalidRequestStatus(settings.Error());
    }
    // The shared pointer keeps the analyzer system alive for the rest of the call, even if the
    // capture closes meanwhile.
    const std::shared_ptr<AnalyzerSystem> analyzers = SessionAnalyzers(mApp, captureId);
    if (!analyzers) {
        return InvalidRequestStatus(fmt::format("Unknown capture id {}.", captureId));
    }
    auto added = analyzers->AddAnalyzer(request->analyzer_name(), request->analyzer_label());
    if (!added.HasValue()) {
        return ToStatus(added.Error());
    }
    const AnalyzerId id = added.Value();
    auto applied = analyzers->ApplyAnalyzerSettings(id, std::move(settings).Value());
    // An analyzer whose settings were refused must not stay in the capture, since the client never
    // receives its id.
    if (!applied.HasValue()) {
        (void)analyzers->RemoveAnalyzer(id);  // whether it was still there does not matter
        return ToStatus(applied.Error());
    }
    reply->set_analyzer_id(id);
    return grpc::Status::OK;
}

grpc::Status AutomationServer::ServiceImpl::DoRemoveAnalyzer(grpc::ServerContext*,
                                                             const api::RemoveAnalyzerRequest* request,
                                                             api::RemoveAnalyzerReply*, CallAnalytics&)
{
    const SessionId captureId = request->capture_id();
    const AnalyzerId analyzerId = request->analyzer_id();
    const auto [analyzers, hlas] = SessionAnalysisOf(mApp, captureId);
    if (!analyzers || !hlas || !analyzers->DescribeAnalyzer(analyzerId)) {
        return InvalidRequestStatus(fmt::format("Unknown analyzer id {}.", analyzerId));
    }
    // High-level analyzers go first, so that none is left reading from an analyzer that no longer
    // exists.
    hlas->RemoveHighLevelAnalyzersFedBy(analyzerId);
    (void)analyzers->RemoveAnalyzer(analyzerId);  // known above; a concurrent removal is as good
    return grpc::Status::OK;
}

} // namespace Varnel::Automation
