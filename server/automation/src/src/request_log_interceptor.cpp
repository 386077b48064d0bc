/*
 * Logs the arrival of each call's request and, when the status goes out, the outcome with the
 * elapsed time. The factory creates an interceptor that holds the short method name and the start
 * time until the status hook needs them.
 */
#include "request_log_interceptor.h"

#include "varnel_base/varnel_log.h"

#include <chrono>

namespace Varnel::Automation {

namespace {

using grpc::experimental::InterceptionHookPoints;

// One per call, created when the call begins; gRPC deletes it when it ends.
class RequestLogInterceptor : public grpc::experimental::Interceptor {
public:
    // The steady clock keeps durations right when the system time is adjusted. Timing starts here,
    // so receiving the request is included.
    explicit RequestLogInterceptor(std::string method)
        : mMethod(std::move(method))
        , mStart(std::chrono::steady_clock::now())
    {
    }

    // One batch can contain several hook points, so each is tested on its own.
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override
    {
        if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
            VARNEL_LOG_DEBUG(Loggers::automation, "--> {}", mMethod);
        }
        if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
            grpc::Status status = methods->GetSendStatus();
            // Dividing nanoseconds keeps the fraction: 1540000 ns is logged as 1.5 ms.
            double elapsedMs = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       std::chrono::steady_clock::now() - mStart)
                                                       .count()) /
                               1'000'000.0;
            if (status.ok()) {
                VARNEL_LOG_INFO(Loggers::automation, "{} -> OK [{:.1f} ms]", mMethod, elapsedMs);
            } else {
                VARNEL_LOG_INFO(Loggers::automation, "{} -> {} ({}) [{:.1f} ms]", mMethod,
                                StatusCodeName(status.error_code()), status.error_message(), elapsedMs);
            }
        }
        // Every batch must be passed on, including those that log nothing, or the call would
        // stall.
        methods->Proceed();
    }

private:
    std::string mMethod;
    std::chrono::steady_clock::time_point mStart;
};

} // namespace

std::string_view StatusCodeName(grpc::StatusCode code)
{
    switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    // Codes without a case, such as PERMISSION_DENIED, end up here.
    default: return "OTHER";
    }
}

// "/package.Service/Save" gives "Save", and a trailing slash gives an empty name. The result
// points into the caller's text.
std::string_view ShortMethodName(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

grpc::experimental::Interceptor* RequestLogInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info)
{
    // A null method is logged as an empty name. The view is copied into a string because the
    // interceptor keeps it for the whole call.
    const char* method = info->method();
    return new RequestLogInterceptor(std::string(ShortMethodName(method != nullptr ? method : "")));
}

} // namespace Varnel::Automation
