// Kavro captures through an in-process automation server on the simulated
// devices, over loopback gRPC:
//  1. back-to-back 0.1 s timed captures on the Kavro Pro 16: p50/p99 of the
//     StartCapture-to-WaitCapture time beyond the 0.1 s captured, and the
//     process's CPU time of the first capture after the server started
//     against the median of the others (the client connects first, and the
//     connection's CPU time is reported on its own);
//  2. manual captures on the Kavro Pro 16, one with all 16 digital channels at
//     the highest rate the device offers for them, one at the device's top
//     digital rate with the most channels that rate allows: whether each ends
//     without a buffer or device error, and the process's CPU time per
//     captured second and memory growth per captured second.
// Usage: kavro_capture_bench [timed captures, default 50] [manual seconds, default 30]

#include "bench_arguments.h"
#include "capture_client.h"

#include "automation_server/automation_server.h"

#include "varnel_base/varnel_log.h"
#include "process_usage.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>
#include <varnel/grpc/varnel.grpc.pb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Varnel::Bench::ProcessCpuSeconds;
using Varnel::Bench::ResidentBytes;
namespace api = ::varnel::automation;
using BenchCapture::Close;
using BenchCapture::Invoke;
using BenchCapture::Start;
using BenchCapture::Stop;
using BenchCapture::Wait;
using Clock = std::chrono::steady_clock;
constexpr const char* kPro16 = "F4241";

api::StartCaptureRequest Request(int digitalChannels, uint32_t rate)
{
    api::StartCaptureRequest request;
    request.set_device_id(kPro16);
    auto* kavro = request.mutable_kavro_device_configuration();
    for (int i = 0; i < digitalChannels; ++i) {
        kavro->mutable_kavro_channels()->add_digital_channels(i);
    }
    kavro->set_digital_sample_rate(rate);
    return request;
}

// The first (highest) digital rate the refusal of an impossible rate lists.
uint32_t HighestDigitalRate(api::Manager::Stub& stub, int digitalChannels)
{
    api::StartCaptureReply reply;
    api::StartCaptureRequest request = Request(digitalChannels, 1);
    grpc::Status status = Invoke([&](grpc::ClientContext& c) { return stub.StartCapture(&c, request, &reply); });
    std::smatch match;
    const std::string message = status.error_message();
    if (!std::regex_search(message, match, std::regex(R"(\{ (\d+), 0 \})"))) {
        fmt::print(stderr, "no digital rate offered: {}\n", message);
        std::exit(1);
    }
    return static_cast<uint32_t>(std::stoul(match[1].str()));
}

void TimedCaptures(api::Manager::Stub& stub, int count)
{
    api::StartCaptureRequest request = Request(4, 10000000);
    request.mutable_capture_configuration()->mutable_timed_capture_mode()->set_duration_seconds(0.1);
    std::vector<double> overheadMs;
    std::vector<double> cpuSeconds;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        auto before = Clock::now();
        const double cpuBefore = ProcessCpuSeconds();
        uint64_t id = Start(stub, request);
        if (!Wait(stub, id).ok()) {
            ++failures;
        }
        overheadMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count() - 100.0);
        Close(stub, id);
        cpuSeconds.push_back(ProcessCpuSeconds() - cpuBefore);
    }
    const double firstCpu = cpuSeconds.front();
    std::sort(overheadMs.begin(), overheadMs.end());
    auto percentile = [&](double p) { return overheadMs[static_cast<std::size_t>(p * (overheadMs.size() - 1))]; };
    fmt::print("{} timed 0.1 s captures: overhead beyond 0.1 s p50 {:.1f} ms  p99 {:.1f} ms  failures {}\n", count,
               percentile(0.50), percentile(0.99), failures);
    if (count > 1) {
        std::vector<double> others(cpuSeconds.begin() + 1, cpuSeconds.end());
        std::sort(others.begin(), others.end());
        fmt::print("  CPU of the first capture {:.3f} s; median of the others {:.3f} s\n", firstCpu,
                   others[others.size() / 2]);
    }
}

void ManualCapture(api::Manager::Stub& stub, int digitalChannels, uint32_t rate, double seconds)
{
    api::StartCaptureRequest request = Request(digitalChannels, rate);
    request.mutable_capture_configuration()->mutable_manual_capture_mode();
    const double rssBefore = ResidentBytes();
    const double cpuBefore = ProcessCpuSeconds();
    uint64_t id = Start(stub, request);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    grpc::Status stopped = Stop(stub, id);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double rss = ResidentBytes() - rssBefore;
    fmt::print("manual capture, {} digital channels at {} Hz for {:.0f} s: outcome {}\n", digitalChannels, rate,
               seconds, stopped.ok() ? "OK (no overrun, no device error)" : stopped.error_message());
    fmt::print("  CPU {:.3f} s per captured second; resident memory growth {:.0f} KiB per captured second\n",
               cpu / seconds, rss / seconds / 1024.0);
    Close(stub, id);
}

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = Varnel::Bench::ParsePositionalArguments(
        argc, argv, {{50.0, 1.0, 1e6, true}, {30.0, 0.001, 86'400.0, false}},
        "usage: kavro_capture_bench [timed captures, 1 to 1000000, default 50] "
        "[manual seconds, 0.001 to 86400, default 30]");
    if (!arguments) {
        return 2;
    }
    const auto timedCount = static_cast<int>((*arguments)[0]);
    const double manualSeconds = (*arguments)[1];
    Varnel::InitializeLogger(nullptr, false);
    Varnel::Automation::AutomationServer::Options options;
    options.mPort = 0;
    options.mUsbScanning = false;
    Varnel::Automation::AutomationServer server(options);
    server.Start();
    auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", server.Port()), grpc::InsecureChannelCredentials());
    auto stub = api::Manager::NewStub(channel);
    // The connection is set up before the first capture, so that capture's
    // CPU time holds the capture's work, not the channel's handshake.
    const double cpuBeforeConnect = ProcessCpuSeconds();
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
        fmt::print(stderr, "no connection to the server\n");
        return 1;
    }
    fmt::print("CPU of connecting to the server {:.3f} s\n", ProcessCpuSeconds() - cpuBeforeConnect);

    TimedCaptures(*stub, timedCount);
    ManualCapture(*stub, 16, HighestDigitalRate(*stub, 16), manualSeconds);
    // The top digital rate, with as many channels as it allows.
    uint32_t topRate = 0;
    int topChannels = 1;
    for (int channels = 1; channels <= 16; ++channels) {
        const uint32_t rate = HighestDigitalRate(*stub, channels);
        if (rate >= topRate) {
            topRate = rate;
            topChannels = channels;
        }
    }
    ManualCapture(*stub, topChannels, topRate, manualSeconds);
    server.Shutdown();
    return 0;
}
