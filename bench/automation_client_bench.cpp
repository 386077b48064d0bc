// GetAppInfo and GetDevices from 16 concurrent clients over loopback against an
// in-process automation server, or a running one on the given port: calls per
// second, p50/p99 latency and the CPU time of this process per call (user and
// system; client and in-process server together).
// Usage: automation_client_bench [seconds per call, default 3] [server port]
// In one process client and server share gRPC's pollers; a server of its own
// shows the CPU of each side apart.

#include "bench_arguments.h"

#include "automation_server/automation_server.h"

#include "varnel_base/varnel_log.h"
#include "process_usage.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>
#include <varnel/grpc/varnel.grpc.pb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


namespace {

using Varnel::Bench::ProcessCpuSeconds;
namespace api = ::varnel::automation;
using Clock = std::chrono::steady_clock;
// Also the number of threads and channels that Measure creates.
constexpr int kClients = 16;

// Runs the given call in a closed loop on each client thread until a shared end time, then merges
// the latencies and prints one result line. A client has one call in flight at a time, so the rate
// depends directly on the latency.
void Measure(const char* name, const std::string& target, double seconds,
             const std::function<grpc::Status(api::Manager::Stub&, grpc::ClientContext&)>& call)
{
    // Guards latenciesUs while the clients merge into it; the failure counter is atomic and needs
    // no lock.
    std::mutex mutex;
    std::vector<double> latenciesUs;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    const double cpuBefore = ProcessCpuSeconds();
    // Fixed before the threads start, so creating threads and channels uses up part of the
    // measured time.
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto started = Clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            // One channel per client, so calls do not share a connection.
            grpc::ChannelArguments arguments;
            // gRPC can let channels with equal target and arguments share a connection. A
            // different value per client makes the arguments differ.
            arguments.SetInt("client_index", i);
            auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
            auto stub = api::Manager::NewStub(channel);
            // Collected per thread and merged once at the end, so the clients do not contend for
            // the lock between calls.
            std::vector<double> own;
            while (Clock::now() < end) {
                // A ClientContext serves a single call and cannot be reused, hence a new one each
                // time round.
                grpc::ClientContext context;
                auto before = Clock::now();
                grpc::Status status = call(*stub, context);
                // Failed calls are recorded too, so they count in both the rate and the
                // percentiles.
                own.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
                if (!status.ok()) {
                    ++failures;
                }
            }
            std::lock_guard lock(mutex);
            latenciesUs.insert(latenciesUs.end(), own.begin(), own.end());
        });
    }
    // After the joins no client writes any more, so the latencies can be read and sorted without
    // the lock.
    for (std::thread& client : clients) {
        client.join();
    }
    // Measured rather than taken from `seconds`, since a call begun just before the end time still
    // runs to completion.
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpuSeconds = ProcessCpuSeconds() - cpuBefore;
    std::sort(latenciesUs.begin(), latenciesUs.end());
    // Picks an element of the sorted list, rounding the index down without interpolation: with 200
    // latencies p50 is index 99 (99.5) and p99 is index 197 (197.01). The empty check also keeps
    // size() - 1 from wrapping around.
    auto percentile = [&](double p) {
        return latenciesUs.empty() ? 0.0 : latenciesUs[static_cast<std::size_t>(p * (latenciesUs.size() - 1))];
    };
    // At least 1, so that the CPU time per call never divides by zero.
    const double calls = static_cast<double>(std::max<std::size_t>(latenciesUs.size(), 1));
    fmt::print("{:<11} {:>2} clients: {:>9.0f} calls/s  p50 {:>7.1f} us  p99 {:>7.1f} us  "
               "cpu {:>6.1f} us/call  failures {}\n",
               name, kClients, static_cast<double>(latenciesUs.size()) / elapsed, percentile(0.50),
               percentile(0.99), cpuSeconds * 1e6 / calls, failures.load());
}

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = Varnel::Bench::ParsePositionalArguments(
        argc, argv, {{3.0, 0.001, 3'600.0, false}, {0.0, 0.0, 65'535.0, true}},
        "usage: automation_client_bench [seconds per call, 0.001 to 3600, default 3] "
        "[port of a running server, default 0: an in-process server]");
    if (!arguments) {
        return 2;
    }
    const double seconds = (*arguments)[0];
    const auto runningPort = static_cast<int>((*arguments)[1]);
    Varnel::InitializeLogger(nullptr, false);
    std::unique_ptr<Varnel::Automation::AutomationServer> server;
    // Port 0, the default, means a server in this process.
    if (runningPort == 0) {
        Varnel::Automation::AutomationServer::Options options;
        options.mPort = 0;
        options.mUsbScanning = false;
        server = std::make_unique<Varnel::Automation::AutomationServer>(options);
        server->Start();
    }
    // The in-process server was given port 0, so its actual port is asked for after Start.
    std::string target = fmt::format("127.0.0.1:{}", runningPort == 0 ? server->Port() : runningPort);

    Measure("GetAppInfo", target, seconds, [](api::Manager::Stub& stub, grpc::ClientContext& context) {
        api::GetAppInfoReply reply;
        return stub.GetAppInfo(&context, api::GetAppInfoRequest(), &reply);
    });
    Measure("GetDevices", target, seconds, [](api::Manager::Stub& stub, grpc::ClientContext& context) {
        api::GetDevicesRequest request;
        request.set_include_simulation_devices(true);
        api::GetDevicesReply reply;
        return stub.GetDevices(&context, request, &reply);
    });
    // Only a server started here is shut down; one that was already running is left alone.
    if (server) {
        server->Shutdown();
    }
    return 0;
}
