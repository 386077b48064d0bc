// The analysis run of the analyzer node: "Async Serial" over the serial
// capture of serial_signal.h. Timed from StartAnalysis to the end of the
// run's FrameV2 publication (no database), and, in the second benchmark, to
// the end of the database stream.
#include "analyzer_node/analyzer_node.h"

#include "allocators/allocator_provider.h"
#include "digital_data/digital_data_collection2.h"
#include "graph/graph.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"

#include "process_usage.h"
#include "serial_signal.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>

namespace {

using namespace Varnel;
using namespace Varnel::Graph;

// Run takes the analysis start time from here, so that a run begins at the sampling's sample zero.
const SamplingConfiguration kConfiguration = Bench::kSerialSampling;

// One graph with a single analyzer node, built once per benchmark call and reused by its runs. The
// constructor writes the capture, loads the plugin and applies the settings, so none of that falls
// into the timed loop; Run and Stop then alternate on the same node.
class Session {
public:
    Session()
    {
        // The manager and the graph are handed the injector when they are constructed, so the
        // services are added to it first, and the manager itself before the graph.
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        mInjector.Add(mManager);
        mInjector.Add(MakeKernelFactory());
        mGraph = std::make_unique<Graph::Graph>(mInjector, nullptr);
        mNode = mGraph->AddNode("analyzer", "Varnel::Graph::AnalyzerNode");
        mApi = mGraph->GetApi<AnalyzerApi>(mNode);
        mDatabaseApi = mGraph->GetApi<FrameDBApi>(mNode);

        // The id "serial" ties the stored samples to the analyzer: the settings below map channel
        // 0 to the same id. The capture is written once and each run decodes it again.
        auto collection = mManager->FindOrCreate_Digital(DataId("serial"));
        const Bench::SerialCapture capture = Bench::WriteSerialCapture(*collection);
        mSamples = capture.mSamples;
        mBytes = capture.mBytes;

        auto load = std::make_unique<LegacyAnalyzerActions::LoadAnalyzers>();
        load->mPaths = {ASYNC_SERIAL_PLUGIN};
        (void)mGraph->SendRequestAsync(mNode, std::move(load)).get();
        // Selecting goes by the analyzer's name, which the plugin brings, so the load request
        // above is waited for with get() before this one is sent.
        LegacyAnalyzerActions::SelectAnalyzer select;
        select.mAnalyzerPlugin.mName = "Async Serial";
        select.mAnalyzerId = "1";
        mGraph->SendRequestSync(mNode, select);
        LegacyAnalyzerActions::SetAnalyzerSettings settings;
        // The values carry no names and are told apart by position and type, so their order must
        // stay as it is.
        settings.mNewSettings = {LegacyAnalyzer::ChannelValue{0}, LegacyAnalyzer::IntegerValue{1'000'000},
                                 LegacyAnalyzer::NumberListValue{8}, LegacyAnalyzer::BoolValue{false}};
        settings.mChannelIndexToDataId = {{0, DataId("serial")}};
        mGraph->SendRequestSync(mNode, settings);
    }
    // Members would otherwise go in reverse order of declaration, releasing both API pointers
    // before the graph. The reset destroys the graph while they, the manager and the injector
    // still exist.
    ~Session() { mGraph.reset(); }

    // One run from start to the end of the stream that `register` watches;
    // the frames published.
    uint64_t Run(bool publishFramesV2,
                 const std::function<RegistrationHandle(std::function<void()>)>& registerEnd)
    {
        const double cpuBefore = Bench::ProcessCpuSeconds();
        // The callback is registered before the start request, so even a very short run cannot end
        // unnoticed. It must fire at most once per run, since a second set_value on the same
        // promise throws.
        std::promise<void> ended;
        RegistrationHandle handle = registerEnd([&ended] { ended.set_value(); });
        LegacyAnalyzerActions::StartAnalysis start;
        start.mStartingTime = kConfiguration.mSampleZeroTime;
        start.mPublishFramesV2 = publishFramesV2;
        mGraph->SendRequestSync(mNode, start);
        ended.get_future().wait();
        // Added up over the runs of this session, with the snapshot below and the later Stop left
        // out. The reading covers the whole process, so it includes the worker threads while this
        // one only waits.
        mCpuSeconds += Bench::ProcessCpuSeconds() - cpuBefore;
        // The callback refers to the promise on this stack frame, so the registration ends before
        // the function returns.
        handle.Reset();
        const FramesV2Snapshot frames = mApi->GetFramesV2Snapshot();
        // Without a published collection the count is 0. The callers that pass false for
        // publishFramesV2 discard the result.
        return frames.mFrames ? frames.mFrames->GetReader().Size() : 0;
    }

    // Called between runs with the timer paused, so each Run starts from a stopped analysis.
    void Stop() { mGraph->SendRequestSync(mNode, LegacyAnalyzerActions::StopAnalysis{}); }

    // Needed once, before the first Run that waits for the database to complete.
    void OpenDatabase(const std::filesystem::path& path)
    {
        LegacyAnalyzerActions::OpenDatabase open;
        open.mDatabasePath = path;
        mGraph->SendRequestSync(mNode, open);
    }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
    std::unique_ptr<Graph::Graph> mGraph;
    uint64_t mNode = 0;
    std::shared_ptr<AnalyzerApi> mApi;
    std::shared_ptr<FrameDBApi> mDatabaseApi;
    // Both are set in the constructor and stay fixed; they are the amounts of work per run from
    // which the rates are computed.
    int64_t mSamples = 0;
    int64_t mBytes = 0;
    // CPU time of all threads of the process over the timed runs: on a
    // loaded machine the rate per CPU second says more than wall time.
    double mCpuSeconds = 0.0;
};

// Each iteration is a full run with frame publication on, ended by the FramesV2 completion
// callback.
void BM_AsyncSerialRunFramesV2(benchmark::State& state)
{
    Session session;
    uint64_t frames = 0;
    for (auto _ : state) {
        frames = session.Run(true, [&session](std::function<void()> callback) {
            return session.mApi->RegisterFramesV2CompleteCallback(std::move(callback));
        });
        // Pausing affects only the benchmark's own clocks. The CPU total is taken inside Run and
        // needs no pause.
        state.PauseTiming();
        session.Stop();
        state.ResumeTiming();
    }
    // The decoder is expected to give one frame per byte written. Only the count of the last run
    // is compared, as each iteration overwrites it.
    if (frames != static_cast<uint64_t>(session.mBytes)) {
        state.SkipWithError("the run did not decode every byte");
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(session.mSamples) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames) * state.iterations(), benchmark::Counter::kIsRate);
    // A plain value, not a kIsRate counter, because the division by time is done here. The CPU
    // total spans all iterations, so the samples are scaled to match: 10 runs of 1e6 samples at
    // 0.5 CPU seconds each give 1e7 / 5 = 2e6.
    state.counters["samples/cpu-s"] =
        static_cast<double>(session.mSamples) * static_cast<double>(state.iterations()) / session.mCpuSeconds;
}
// The calling thread mostly sleeps on the future, so its own CPU time says little about the run.
// Real time then decides the iteration count and the kIsRate counters.
BENCHMARK(BM_AsyncSerialRunFramesV2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The analysis alone: StartAnalysis to the run's complete report.
void BM_AsyncSerialRunAnalysisOnly(benchmark::State& state)
{
    Session session;
    for (auto _ : state) {
        (void)session.Run(false, [&session](std::function<void()> callback) {
            return session.mApi->RegisterAnalysisCompleteCallback(std::move(callback));
        });
        state.PauseTiming();
        session.Stop();
        state.ResumeTiming();
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(session.mSamples) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
    // No frames are published in this variant, so the bytes of the capture stand for the frames,
    // one per byte.
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(session.mBytes) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["samples/cpu-s"] =
        static_cast<double>(session.mSamples) * static_cast<double>(state.iterations()) / session.mCpuSeconds;
}
BENCHMARK(BM_AsyncSerialRunAnalysisOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Frame publication is off here as well; the run counts as ended when the database API reports
// completion, which may come later than the end of the analysis.
void BM_AsyncSerialRunDatabase(benchmark::State& state)
{
    Session session;
    // The process id keeps benchmark processes running side by side out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("analysis_run_bench_" + std::to_string(getpid()));
    session.OpenDatabase(folder);
    for (auto _ : state) {
        (void)session.Run(false, [&session](std::function<void()> callback) {
            return session.mDatabaseApi->RegisterDatabaseCompletedCallback(std::move(callback));
        });
        state.PauseTiming();
        session.Stop();
        state.ResumeTiming();
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(session.mBytes) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["frames/cpu-s"] =
        static_cast<double>(session.mBytes) * static_cast<double>(state.iterations()) / session.mCpuSeconds;
    session.Stop();
    std::filesystem::remove_all(folder);
}
// Fixed at one iteration, because the database is opened once, ahead of the loop: a second run
// would go on with a database that already holds the first run's results.
BENCHMARK(BM_AsyncSerialRunDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
