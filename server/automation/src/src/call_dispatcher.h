#pragma once

// Serves the Manager service's calls through gRPC's asynchronous API. The
// completion-queue thread polls its queue (and the sockets) and answers a
// quick call itself (GetAppInfo; GetDevices once no device is still
// starting), so such a call costs no hand-over between threads. Every other
// call may block (devices, captures, exports, Python) and runs on a handler
// thread of its own, so it never holds a thread that polls.
// AutomationServer owns it and calls every method on the main thread.

#include "automation_server/automation_server.h"

#include <chrono>
#include <memory>

namespace grpc {
class Server;
class ServerBuilder;
} // namespace grpc

namespace Varnel::Automation {

class AutomationServer::CallDispatcher {
public:
    explicit CallDispatcher(ServiceImpl& service);
    // Shuts the queues down if Start never ran; after Start, Shutdown must
    // have run.
    ~CallDispatcher();
    CallDispatcher(const CallDispatcher&) = delete;
    CallDispatcher& operator=(const CallDispatcher&) = delete;

    // Registers the service and adds the completion queues. Before
    // ServerBuilder::BuildAndStart.
    void Register(grpc::ServerBuilder& builder);
    // Asks for the first calls and starts the completion-queue threads. Once,
    // after BuildAndStart succeeded.
    void Start();
    // Shuts the server down: calls in progress may finish until the
    // deadline, then they are cancelled; once none is left the shutdown goes
    // on at once, without waiting for connected clients to hang up. Then
    // waits for every handler to return, drains the queues and joins their
    // threads.
    void Shutdown(grpc::Server& server, std::chrono::system_clock::time_point deadline);

    struct Shared;

private:
    std::unique_ptr<Shared> mShared;
};

} // namespace Varnel::Automation
