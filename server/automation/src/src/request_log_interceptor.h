#pragma once

// Logs every call: "--> {method}" (debug) when the request has arrived and
// "{method} -> OK [{ms} ms]" or "{method} -> {status} ({message}) [{ms} ms]"
// (info) when the status goes out. Never changes a call.

#include <grpcpp/support/server_interceptor.h>

#include <string>
#include <string_view>

namespace Varnel::Automation {

[[nodiscard]] std::string_view StatusCodeName(grpc::StatusCode code);
// The text after the last "/" of a method path (all of it without one).
[[nodiscard]] std::string_view ShortMethodName(std::string_view path);

class RequestLogInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
public:
    grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;
};

} // namespace Varnel::Automation
