#pragma once

// The answer of a call whose body this build does not have yet.

#include <grpcpp/support/status.h>

#include <string>

namespace Varnel::Automation {

[[nodiscard]] inline grpc::Status PendingBodyStatus(const char* call)
{
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        std::string(call) + " is not available in this version of the automation server.");
}

} // namespace Varnel::Automation
