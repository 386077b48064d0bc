#pragma once

// The capture calls the capture benchmarks make on an automation server over
// gRPC, each with a 5-minute deadline.

#include <grpcpp/grpcpp.h>
#include <varnel/grpc/varnel.grpc.pb.h>

#include <chrono>
#include <cstdint>

namespace BenchCapture {

namespace api = ::varnel::automation;

template <typename Call>
grpc::Status Invoke(Call call)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    return call(context);
}

// The new capture's id; a refused start ends the process with its message.
uint64_t Start(api::Manager::Stub& stub, const api::StartCaptureRequest& request);
grpc::Status Stop(api::Manager::Stub& stub, uint64_t id);
grpc::Status Wait(api::Manager::Stub& stub, uint64_t id);
// Best effort: a failed close is ignored.
void Close(api::Manager::Stub& stub, uint64_t id);

} // namespace BenchCapture
