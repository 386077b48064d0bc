#pragma once

// Hosts the automation service over gRPC. main constructs it, starts it, reads
// the bound port and shuts it down, all on the main thread. The service (and
// with it the App) lives from construction to destruction; the gRPC server
// from Start to Shutdown, so it is always gone before the service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace grpc {
class Server;
} // namespace grpc

namespace Varnel::Automation {

class App;

class AutomationServer {
public:
    struct Options {
        // Host part of the listening address, used unchanged.
        std::string mHost = "127.0.0.1";
        // 0 lets gRPC choose.
        uint16_t mPort = 10430;
        bool mUsbScanning = true;
        std::chrono::seconds mCalibrationTimeout{5};
        bool mAllowUncalibratedDevices = false;
        std::vector<std::filesystem::path> mAnalyzerPaths;
        // Usage reporting starts switched on.
        bool mReportAnalytics = false;
    };

    class ServiceImpl;
    class CallDispatcher;

    // Builds the service and its App; devices start to be discovered.
    explicit AutomationServer(Options options);
    ~AutomationServer();
    AutomationServer(const AutomationServer&) = delete;
    AutomationServer& operator=(const AutomationServer&) = delete;

    // Listens on mHost:mPort. Throws std::runtime_error
    // "Failed to start automation server on {host}:{requested port}." when the
    // address cannot be bound (also when another process holds the port).
    void Start();
    // The service's App, for test programs that add simulated devices before
    // Start. Lives as long as the server.
    [[nodiscard]] App& GetApp();
    // The bound port; 0 before Start succeeded.
    [[nodiscard]] int Port() const { return mSelectedPort; }
    // Flushes analytics (at most 1 s), then stops the gRPC server, letting
    // calls in progress finish for at most 2 s; connected clients without a
    // call in progress are not waited for. Repeatable; only the first call
    // after Start does anything.
    void Shutdown();

private:
    Options mOptions;
    std::unique_ptr<ServiceImpl> mService;
    // From Start to destruction; outlives mServer, whose completion queues
    // and threads it owns.
    std::unique_ptr<CallDispatcher> mCalls;
    std::unique_ptr<grpc::Server> mServer;
    int mSelectedPort = 0;
};

} // namespace Varnel::Automation
