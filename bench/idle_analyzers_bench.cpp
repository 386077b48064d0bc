// The cost of idle protocol analyzers in an in-process automation server on
// the simulated Kavro Pro 16, over loopback gRPC. Short timed captures end
// first; then Async Serial analyzers are added to them (at most 100 to a
// capture) and their analyses are waited for (a LegacyExportAnalyzer of each
// capture waits for every analysis of it). With nothing left to analyse, the
// process is left alone for the idle interval, once before the analyzers are
// added and once after. Reported: the process's threads (/proc/self/task),
// open descriptors (/proc/self/fd) and CPU time over each idle interval.
// Usage: idle_analyzers_bench [analyzers, default 300] [idle seconds, default 10]

#include "bench_arguments.h"

#include "automation_server/automation_server.h"

#include "varnel_base/varnel_log.h"
#include "process_usage.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>
#include <varnel/grpc/varnel.grpc.pb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Varnel::Bench::ProcessCpuSeconds;
namespace api = ::varnel::automation;
namespace fs = std::filesystem;
constexpr const char* kPro16 = "F4241";
// Sets both how many captures are made and which capture an analyzer index falls into, so the two
// loops in main must keep using the same value.
constexpr int kAnalyzersPerCapture = 100;

// Counts by walking the folder; the iterator leaves out "." and "..", so /proc/self/task gives
// exactly one entry per thread.
std::size_t EntriesOf(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

// One reading: the two counts are taken at the start of the idle interval, the CPU time is the
// difference across it.
struct Figures {
    std::size_t mThreads = 0;
    std::size_t mDescriptors = 0;
    double mIdleCpuSeconds = 0.0;
};

// Threads and descriptors now, then the CPU time of an idle interval.
Figures Measure(double idleSeconds)
{
    Figures figures;
    figures.mThreads = EntriesOf("/proc/self/task");
    // The iterator's own descriptor is counted too: the same in every reading.
    figures.mDescriptors = EntriesOf("/proc/self/fd");
    // Read after the two directory walks, so their CPU time stays outside the interval.
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    figures.mIdleCpuSeconds = ProcessCpuSeconds() - before;
    return figures;
}

// Runs one blocking call with a context of its own, because a gRPC client context must not be
// reused for a second call. The deadline is an absolute time five minutes ahead; a call that
// outlasts it returns a failed status, so even the wait for all analyses of a capture has to fit
// into it.
template <typename Call>
grpc::Status Invoke(Call call)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    return call(context);
}

// Ends the process with code 1 on a failed status, so code after it can read the reply without
// checking again.
void Require(const grpc::Status& status, const char* what)
{
    if (!status.ok()) {
        fmt::print(stderr, "{} failed: {}\n", what, status.error_message());
        std::exit(1);
    }
}

// Starts a capture and blocks until it has ended, so the id returned belongs to a capture that no
// longer records.
uint64_t FinishedCapture(api::Manager::Stub& stub)
{
    api::StartCaptureRequest request;
    request.set_device_id(kPro16);
    auto* kavro = request.mutable_kavro_device_configuration();
    // Channels 0 and 1 are the ones main hands to the analyzers through `index % 2`; an analyzer
    // on another channel would have no recorded input.
    kavro->mutable_kavro_channels()->add_digital_channels(0);
    kavro->mutable_kavro_channels()->add_digital_channels(1);
    kavro->set_digital_sample_rate(10'000'000);
    // At 10,000,000 samples per second, 0.1 s comes to 1,000,000 sample periods per channel.
    request.mutable_capture_configuration()->mutable_timed_capture_mode()->set_duration_seconds(0.1);
    api::StartCaptureReply started;
    Require(Invoke([&](grpc::ClientContext& c) { return stub.StartCapture(&c, request, &started); }), "StartCapture");
    const uint64_t id = started.capture_info().capture_id();
    api::WaitCaptureRequest wait;
    wait.set_capture_id(id);
    api::WaitCaptureReply waited;
    Require(Invoke([&](grpc::ClientContext& c) { return stub.WaitCapture(&c, wait, &waited); }), "WaitCapture");
    return id;
}

// The channel also forms the label, so labels repeat within a capture: only "serial 0" and "serial
// 1" occur.
uint64_t AddSerialAnalyzer(api::Manager::Stub& stub, uint64_t captureId, int channel)
{
    api::AddAnalyzerRequest request;
    request.set_capture_id(captureId);
    request.set_analyzer_name("Async Serial");
    request.set_analyzer_label(fmt::format("serial {}", channel));
    auto& settings = *request.mutable_settings();
    settings["Input Channel"].set_int64_value(channel);
    settings["Bit Rate"].set_int64_value(115200);
    settings["Bits per Frame"].set_string_value("8 Bits");
    settings["Invert"].set_bool_value(false);
    api::AddAnalyzerReply reply;
    Require(Invoke([&](grpc::ClientContext& c) { return stub.AddAnalyzer(&c, request, &reply); }), "AddAnalyzer");
    return reply.analyzer_id();
}

// Returns once every analysis of the capture has ended.
void WaitForAnalyses(api::Manager::Stub& stub, uint64_t captureId, uint64_t analyzerId, const fs::path& folder)
{
    api::LegacyExportAnalyzerRequest request;
    request.set_capture_id(captureId);
    request.set_analyzer_id(analyzerId);
    // The capture id in the name keeps the exports of different captures from overwriting each
    // other in the shared folder.
    request.set_filepath((folder / fmt::format("capture-{}.txt", captureId)).string());
    api::LegacyExportAnalyzerReply reply;
    Require(Invoke([&](grpc::ClientContext& c) { return stub.LegacyExportAnalyzer(&c, request, &reply); }),
            "LegacyExportAnalyzer");
}

// CPU time is set against one core: 0.05 s over 10 s prints as 50.0 ms and 0.50 %. Several busy
// threads together can pass 100 %.
void PrintFigures(const char* label, const Figures& figures, double idleSeconds)
{
    fmt::print("{}: {} threads, {} descriptors, idle CPU {:.1f} ms over {:.0f} s ({:.2f} % of one core)\n", label,
               figures.mThreads, figures.mDescriptors, figures.mIdleCpuSeconds * 1e3, idleSeconds,
               figures.mIdleCpuSeconds / idleSeconds * 100.0);
}

} // namespace

int main(int argc, char** argv)
{
    // Each entry starts with the default, the lower and the upper bound, which the usage text
    // repeats and must match.
    const auto arguments = Varnel::Bench::ParsePositionalArguments(
        argc, argv, {{300.0, 1.0, 100'000.0, true}, {10.0, 0.1, 3'600.0, false}},
        "usage: idle_analyzers_bench [analyzers, 1 to 100000, default 300] "
        "[idle seconds, 0.1 to 3600, default 10]");
    if (!arguments) {
        return 2;
    }
    // The bounds keep the count within int and at least 1, so the per-analyzer divisions below
    // never divide by zero.
    const auto analyzerCount = static_cast<int>((*arguments)[0]);
    const double idleSeconds = (*arguments)[1];
    Varnel::InitializeLogger(nullptr, false);

    // A writable array, since mkdtemp replaces the X characters in place; the path is therefore
    // built only after the call.
    char folderTemplate[] = "/tmp/idle_analyzers_bench_XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
        fmt::print(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const fs::path folder(folderTemplate);

    Varnel::Automation::AutomationServer::Options options;
    options.mPort = 0;
    options.mUsbScanning = false;
    options.mAnalyzerPaths = {VARNEL_BENCH_ANALYZER_PATH};
    Varnel::Automation::AutomationServer server(options);
    server.Start();
    auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", server.Port()), grpc::InsecureChannelCredentials());
    auto stub = api::Manager::NewStub(channel);

    std::vector<uint64_t> captures;
    // Rounds up to whole captures: 250 analyzers give the steps 0, 100 and 200, hence three
    // captures, the last with 50 analyzers.
    for (int added = 0; added < analyzerCount; added += kAnalyzersPerCapture) {
        captures.push_back(FinishedCapture(*stub));
    }
    // Taken with the server, the connection and the finished captures already in place, so the
    // later difference comes from the analyzers.
    const Figures before = Measure(idleSeconds);

    const auto addStart = std::chrono::steady_clock::now();
    // Holds the last analyzer added to each capture, the one exported below. With 250 analyzers,
    // index 249 lands in slot 2.
    std::vector<uint64_t> lastAnalyzer(captures.size());
    for (int index = 0; index < analyzerCount; ++index) {
        const std::size_t capture = static_cast<std::size_t>(index / kAnalyzersPerCapture);
        lastAnalyzer[capture] = AddSerialAnalyzer(*stub, captures[capture], index % 2);
    }
    // Must finish for every capture before the second reading, or running analyses would be
    // counted as idle CPU time.
    for (std::size_t capture = 0; capture < captures.size(); ++capture) {
        WaitForAnalyses(*stub, captures[capture], lastAnalyzer[capture], folder);
    }
    const double addSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - addStart).count();
    const Figures after = Measure(idleSeconds);

    fmt::print("{} Async Serial analyzers on {} finished captures, added and analysed in {:.1f} s\n", analyzerCount,
               captures.size(), addSeconds);
    PrintFigures("  without analyzers", before, idleSeconds);
    PrintFigures("  with the analyzers idle", after, idleSeconds);
    // The counts are unsigned, so they are converted before subtracting: a fall from 40 to 38
    // gives -2 instead of wrapping round. For CPU, 0.03 s more over 10 s with 300 analyzers is 0.3
    // % in total, or 0.0010 % each.
    fmt::print("  per analyzer: {:.2f} threads, {:.2f} descriptors, {:.4f} % of one core\n",
               (static_cast<double>(after.mThreads) - static_cast<double>(before.mThreads)) / analyzerCount,
               (static_cast<double>(after.mDescriptors) - static_cast<double>(before.mDescriptors)) / analyzerCount,
               (after.mIdleCpuSeconds - before.mIdleCpuSeconds) / idleSeconds * 100.0 / analyzerCount);

    // Closing needs the server still running, so it comes before the shutdown. The status is
    // dropped because the figures are already printed.
    for (const uint64_t capture : captures) {
        api::CloseCaptureRequest request;
        request.set_capture_id(capture);
        api::CloseCaptureReply reply;
        (void)Invoke([&](grpc::ClientContext& c) { return stub->CloseCapture(&c, request, &reply); });
    }
    server.Shutdown();
    // With an error code passed in, remove_all reports a failure there instead of throwing, and a
    // leftover folder does not change the exit code.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
