// LoadCapture and SaveCapture.

#include "service_impl.h"

#include "capture_duration.h"
#include "error_status.h"

#include "capture_file/capture_io.h"

#include <filesystem>

namespace Varnel::Automation {

grpc::Status AutomationServer::ServiceImpl::DoLoadCapture(grpc::ServerContext*, const api::LoadCaptureRequest* request,
                                                          api::LoadCaptureReply* reply, CallAnalytics& analytics)
{
    // Checked before CheckRequestPath so that a missing path gets a message of its own.
    if (request->filepath().empty()) {
        return InvalidRequestStatus("A capture filepath is required.");
    }
    if (grpc::Status path = CheckRequestPath(request->filepath()); !path.ok()) {
        return path;
    }
    // The path conversion, the load and the duration lookup may all throw; whatever derives from
    // std::exception becomes a status instead of leaving the handler.
    try {
        auto loaded = LoadCaptureFile(mApp, std::filesystem::path(request->filepath()));
        if (!loaded.HasValue()) {
            return ToStatus(loaded.Error());
        }
        reply->mutable_capture_info()->set_capture_id(loaded.Value());
        // The session id exists only once the load succeeded, so a failed load records no
        // duration.
        AddSessionCaptureDuration(mApp, loaded.Value(), analytics);
        return grpc::Status::OK;
    } catch (const std::exception& error) {
        return ExceptionStatus(error);
    }
}

grpc::Status AutomationServer::ServiceImpl::DoSaveCapture(grpc::ServerContext*, const api::SaveCaptureRequest* request,
                                                          api::SaveCaptureReply*, CallAnalytics& analytics)
{
    if (request->filepath().empty()) {
        return InvalidRequestStatus("A capture filepath is required.");
    }
    if (grpc::Status path = CheckRequestPath(request->filepath()); !path.ok()) {
        return path;
    }
    try {
        // Recorded before the save, so a save that fails still carries the duration. An id without
        // a session adds nothing here and goes on to SaveCaptureFile.
        AddSessionCaptureDuration(mApp, request->capture_id(), analytics);
        auto saved = SaveCaptureFile(mApp, request->capture_id(), std::filesystem::path(request->filepath()));
        if (!saved.HasValue()) {
            return ToStatus(saved.Error());
        }
        return grpc::Status::OK;
    } catch (const std::exception& error) {
        return ExceptionStatus(error);
    }
}

} // namespace Varnel::Automation
