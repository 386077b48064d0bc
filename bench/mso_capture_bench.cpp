// MSO captures through an in-process automation server over loopback gRPC,
// on the simulated MSO "F424C" (a digital probe on port_index 0):
//  1. StartCapture to first sample: from the call to the first recorded
//     sample on any channel, p50 and the largest of several captures;
//  2. a manual capture at 25 MHz with every channel on (four scope channels
//     analog and digital, the probe's four channels): whether it ends without
//     a buffer or device error and every digital channel covers the captured
//     time without a gap, and the process's CPU time and resident memory
//     growth per captured second.
// Usage: mso_capture_bench [starts, default 10] [manual seconds, default 10]

#include "bench_arguments.h"
#include "capture_client.h"
#include "test_mso.h"

#include "automation_app/app.h"
#include "automation_app/session.h"
#include "automation_server/automation_server.h"
#include "session/data_collection_manager.h"
#include "session/data_collection_manager_state.h"
#include "varnel_base/varnel_log.h"
#include "process_usage.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>
#include <varnel/grpc/varnel.grpc.pb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Varnel::Bench::ProcessCpuSeconds;
using Varnel::Bench::ResidentBytes;
namespace api = ::varnel::automation;
using BenchCapture::Close;
using BenchCapture::Start;
using BenchCapture::Stop;
using Varnel::Automation::App;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 25'000'000;

// Every scope channel analog and digital, the probe's four channels.
api::StartCaptureRequest ManualRequest()
{
    api::StartCaptureRequest request;
    request.set_device_id("F424C");
    auto* mso = request.mutable_mso_device_configuration();
    auto* scope = mso->mutable_oscilloscope();
    scope->set_analog_sample_rate(kRate);
    for (uint32_t index = 0; index < 4; ++index) {
        auto* channel = scope->add_channels();
        channel->set_index(index);
        auto* analog = channel->mutable_analog();
        analog->set_voltage_range(4.0);
        analog->set_probe_attenuation(1.0);
        analog->set_coupling(api::COUPLING_DC);
        analog->set_bandwidth_limit(api::BANDWIDTH_LIMIT_20MHZ);
        channel->mutable_digital()->set_threshold_high_voltage(0.1);
        channel->mutable_digital()->set_threshold_low_voltage(-0.1);
    }
    auto* probe = mso->add_digital_probes();
    probe->set_port_index(0);
    probe->mutable_configuration()->set_threshold_voltage(1.2);
    for (uint32_t index = 0; index < 4; ++index) {
        probe->mutable_configuration()->add_channels()->set_index(index);
    }
    request.mutable_capture_configuration()->mutable_manual_capture_mode();
    return request;
}

// The capture's recorded intervals, per data id.
Varnel::DataCollectionManagerState StateOf(App& app, uint64_t id)
{
    return app.Run([id](App::Context& context) {
        Varnel::Automation::Session* session = context.FindSession(id);
        return session != nullptr ? session->DataCollections().GetState() : Varnel::DataCollectionManagerState{};
    });
}

bool AnySample(const Varnel::DataCollectionManagerState& state)
{
    return std::any_of(state.mDataIntervals.begin(), state.mDataIntervals.end(), [](const auto& entry) {
        return entry.second.mGraphInterval.mBegin < entry.second.mGraphInterval.mEnd;
    });
}

void StartToFirstSample(api::Manager::Stub& stub, App& app, int count)
{
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto before = Clock::now();
        const uint64_t id = Start(stub, ManualRequest());
        const auto deadline = before + std::chrono::seconds(30);
        while (!AnySample(StateOf(app, id)) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        (void)Stop(stub, id);
        Close(stub, id);
    }
    std::sort(ms.begin(), ms.end());
    fmt::print("StartCapture to first sample over {} captures: p50 {:.1f} ms  largest {:.1f} ms\n", count,
               ms[ms.size() / 2], ms.back());
}

void ManualCapture(api::Manager::Stub& stub, App& app, double seconds)
{
    const double rssBefore = ResidentBytes();
    const double cpuBefore = ProcessCpuSeconds();
    const uint64_t id = Start(stub, ManualRequest());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const grpc::Status stopped = Stop(stub, id);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double rss = ResidentBytes() - rssBefore;
    fmt::print("manual capture at {} Hz, every channel on, for {:.0f} s: outcome {}\n", kRate, seconds,
               stopped.ok() ? "OK (no overrun, no device error)" : stopped.error_message());
    const Varnel::DataCollectionManagerState state = StateOf(app, id);
    for (const auto& [dataId, interval] : state.mDataIntervals) {
        const double covered = interval.mGraphInterval.mEnd - interval.mGraphInterval.mBegin;
        fmt::print("  {}: {:.3f} s recorded, {:.1f} MiB\n", dataId.mValue, covered,
                   static_cast<double>(interval.mMemoryUsageBytes) / 1048576.0);
    }
    fmt::print("  CPU {:.3f} s per captured second; resident memory growth {:.0f} KiB per captured second\n",
               cpu / seconds, rss / seconds / 1024.0);
    Close(stub, id);
}

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = Varnel::Bench::ParsePositionalArguments(
        argc, argv, {{10.0, 1.0, 1e4, true}, {10.0, 0.1, 86'400.0, false}},
        "usage: mso_capture_bench [starts, 1 to 10000, default 10] [manual seconds, 0.1 to 86400, default 10]");
    if (!arguments) {
        return 2;
    }
    Varnel::InitializeLogger(nullptr, false);
    // The simulator's signal folder lies beside the server program, not
    // beside this one.
    setenv("VARNEL_MSO_SIMULATOR_SIGNALS", VARNEL_BENCH_MSO_SIGNALS, 0);
    Varnel::Automation::AutomationServer::Options options;
    options.mPort = 0;
    options.mUsbScanning = false;
    Varnel::Automation::AutomationServer server(options);
    Varnel::Automation::AddTestMso(server);
    server.Start();
    auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", server.Port()), grpc::InsecureChannelCredentials());
    auto stub = api::Manager::NewStub(channel);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
        fmt::print(stderr, "no connection to the server\n");
        return 1;
    }
    StartToFirstSample(*stub, server.GetApp(), static_cast<int>((*arguments)[0]));
    ManualCapture(*stub, server.GetApp(), (*arguments)[1]);
    server.Shutdown();
    return 0;
}
