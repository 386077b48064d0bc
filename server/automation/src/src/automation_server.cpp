#include "automation_server/automation_server.h"

#include "call_dispatcher.h"
#include "request_log_interceptor.h"
#include "service_impl.h"

#include "automation_analyzer/hla_system.h"
#include "capture_file/capture_file_helpers.h"
#include "named_pipe/named_pipe.h"
#include "varnel_base/varnel_log.h"

#include <absl/synchronization/mutex.h>
#include <fmt/core.h>
#include <grpcpp/grpcpp.h>

#include <stdexcept>

namespace Varnel::Automation {

AutomationServer::AutomationServer(Options options)
    : mOptions(std::move(options))
    , mService(std::make_unique<ServiceImpl>(mOptions))
{
}

AutomationServer::~AutomationServer() { Shutdown(); }

App& AutomationServer::GetApp() { return mService->GetApp(); }

void AutomationServer::Start()
{
    // A server killed while it saved or analysed leaves its temporary capture
    // folders and analyzer pipes behind; those of ended processes go here.
    if (const size_t removed = RemoveAbandonedCaptureDirectories(); removed > 0) {
        VARNEL_LOG_INFO(Loggers::main, "Removed {} temporary capture folders of ended servers", removed);
    }
    RemoveAbandonedNamedPipes("VarnelAnalyzer-");
    // The packaged Abseil is built with its debug checks, so every lock that
    // gRPC takes also updated a deadlock graph (a few per cent of a call's
    // CPU). Our own locks are plain std::mutex and unaffected.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    grpc::ServerBuilder builder;
    std::string address = fmt::format("{}:{}", mOptions.mHost, mOptions.mPort);
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &mSelectedPort);
    // Linux gRPC sets SO_REUSEPORT by default, which would let a second
    // server bind the same port and take half of the clients.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    mCalls = std::make_unique<CallDispatcher>(*mService);
    mCalls->Register(builder);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::make_unique<RequestLogInterceptorFactory>());
    builder.experimental().SetInterceptorCreators(std::move(creators));
    mServer = builder.BuildAndStart();
    if (!mServer) {
        mCalls.reset();
        mSelectedPort = 0;
        throw std::runtime_error(
            fmt::format("Failed to start automation server on {}:{}.", mOptions.mHost, mOptions.mPort));
    }
    mCalls->Start();
}

void AutomationServer::Shutdown()
{
    if (mServer) {
        // Once only: a repeated Shutdown (the destructor's) adds no second
        // wait for an endpoint that does not answer.
        mService->FlushAnalytics();
        // Calls blocked waiting for devices would otherwise hold the
        // shutdown until its deadline.
        mService->GetApp().StopWaits();
        // Python code that an export's high-level analyzer runs would hold
        // its call, and so the shutdown, for as long as it runs.
        HlaSystem::CancelAllRuns();
        mCalls->Shutdown(*mServer, std::chrono::system_clock::now() + std::chrono::seconds(2));
        mServer.reset();
    }
}

} // namespace Varnel::Automation
