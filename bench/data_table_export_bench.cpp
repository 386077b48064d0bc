// A protocol analyzer from its addition to the end of its data table CSV, in
// process: the serial capture of serial_signal.h, an "Async Serial" analyzer
// added through the session's analyzer system (which decodes the capture and
// publishes its frames), then the data table export of those frames written
// to a file, as ExportDataTableCsv writes it on a handler thread. Reported per
// CPU second of the whole process: samples end to end, and rows of the export
// alone; with the page faults of both (memory touched for the first time) and
// the resident memory after the last run. Each repetition is one more run in
// the same process: the first shows a fresh process, the later ones a warm
// one.

#include "data_table_export.h"

#include "automation_analyzer/analyzer_id_allocator.h"
#include "automation_analyzer/analyzer_system.h"

#include "allocators/allocator_provider.h"
#include "frame_db/frame_collections.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"

#include "process_usage.h"
#include "serial_signal.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

namespace {

using namespace Varnel;
using namespace Varnel::Automation;
namespace fs = std::filesystem;

class Capture {
public:
    Capture() : mFolder(fs::temp_directory_path() / ("data_table_export_bench_" + std::to_string(getpid())))
    {
        fs::create_directories(mFolder / "plugins");
        fs::copy_file(ASYNC_SERIAL_PLUGIN, mFolder / "plugins" / "serial.so", fs::copy_options::overwrite_existing);
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        mCapture = Bench::WriteSerialCapture(*mManager->FindOrCreate_Digital(DataId("digital-0")));
    }

    ~Capture()
    {
        mInjector.Get<Graph::TaskExecutorProvider>()->GetMemoryDeleterExecutor()->WaitForIdle();
        std::error_code ignored;
        fs::remove_all(mFolder, ignored);
    }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
    Bench::SerialCapture mCapture;
    std::shared_ptr<AnalyzerIdAllocator> mIds = std::make_shared<AnalyzerIdAllocator>();
    fs::path mFolder;
};

AnalyzerConfiguration Serial()
{
    AnalyzerConfiguration configuration;
    configuration.mType = "Async Serial";
    configuration.mName = "serial";
    configuration.mSettings = AnalyzerSettingsMap{{"Input Channel", int64_t{0}},
                                                  {"Bit Rate", int64_t{1'000'000}},
                                                  {"Bits per Frame", std::string("8 Bits")}};
    return configuration;
}

void BM_SerialAnalyzerToDataTable(benchmark::State& state)
{
    Capture capture;
    double cpuSeconds = 0.0;
    double exportCpuSeconds = 0.0;
    double faults = 0.0;
    double exportFaults = 0.0;
    uint64_t rows = 0;
    for (auto _ : state) {
        AnalyzerSystem system(capture.mInjector, {capture.mFolder / "plugins"}, capture.mIds);
        system.PointAtCapture(capture.mManager, {DataId("digital-0")}, true);
        const double start = Bench::ProcessCpuSeconds();
        const double startFaults = Bench::MinorPageFaults();

        const auto added = system.AddAnalyzer(Serial());
        if (!added.HasValue() || !system.WaitForAnalyzer(std::nullopt).HasValue()) {
            state.SkipWithError("the analyzer did not run");
            return;
        }
        const double exportStart = Bench::ProcessCpuSeconds();
        const double exportStartFaults = Bench::MinorPageFaults();
        const auto found = capture.mManager->Find_Analyzer(AnalyzerSystem::AnalyzerNodeName(added.Value()));
        auto frames = found ? std::dynamic_pointer_cast<Graph::AnalyzerDataCollection>(found->mCollection) : nullptr;
        if (!frames) {
            state.SkipWithError("no frames published");
            return;
        }
        DataTableExportRequest request;
        request.mFilePath = capture.mFolder / "table.csv";
        // On a thread of its own, as a request handler's thread runs it: the
        // memory the export takes is not what this thread freed before.
        std::optional<Result<void, ExportError>> written;
        std::thread([&] {
            written = WriteDataTableFile({{{"serial", Graph::Radix::Ascii}, frames}}, request,
                                         Bench::kSerialSampling.mSampleZeroTime);
        }).join();
        const double end = Bench::ProcessCpuSeconds();
        const double endFaults = Bench::MinorPageFaults();
        if (!written->HasValue()) {
            state.SkipWithError("the export failed");
            return;
        }
        cpuSeconds += end - start;
        exportCpuSeconds += end - exportStart;
        faults += endFaults - startFaults;
        exportFaults += endFaults - exportStartFaults;
        rows = frames->GetReader().Size();

        state.PauseTiming();
        frames.reset();
        (void)system.RemoveAnalyzer(added.Value());
        state.ResumeTiming();
    }
    if (rows != static_cast<uint64_t>(capture.mCapture.mBytes)) {
        state.SkipWithError("the analyzer did not decode every byte");
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["samples/cpu-s"] = static_cast<double>(capture.mCapture.mSamples) * iterations / cpuSeconds;
    state.counters["export rows/cpu-s"] = static_cast<double>(rows) * iterations / exportCpuSeconds;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["faults"] = faults / iterations;
    state.counters["export faults"] = exportFaults / iterations;
    state.counters["rss MB"] = Bench::ResidentBytes() / 1e6;
}
BENCHMARK(BM_SerialAnalyzerToDataTable)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
