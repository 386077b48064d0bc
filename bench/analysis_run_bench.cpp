// The analysis run of the analyzer node: "Async Serial" over a finished
// channel of about 20 M samples at 10 MS/s holding a 1 Mbaud 8N1 signal of
// random bytes with random idle gaps of 0 to 29 samples (seeded). Timed from
// StartAnalysis to the end of the run's FrameV2 publication (no database),
// and, in the second benchmark, to the end of the database stream.
#include "analyzer_node/analyzer_node.h"

#include "allocators/allocator_provider.h"
#include "digital_data/digital_data_collection2.h"
#include "graph/graph.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"

#include "digital_data_testing/digital_test_support.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <filesystem>
#include <future>
#include <random>

namespace {

using namespace Varnel;
using namespace Varnel::Graph;

constexpr int64_t kTargetSamples = 20'000'000;
constexpr int64_t kSamplesPerBit = 10;  // 1 Mbaud at 10 MS/s
const SamplingConfiguration kConfiguration{10'000'000.0, GraphTime(1'700'000'000'000, 0.0)};

struct Signal {
    std::vector<int64_t> mRuns;  // from the idle high level
    int64_t mSamples = 0;
    int64_t mBytes = 0;
    // CPU time of all threads of the process over the timed runs: on a
    // loaded machine the rate per CPU second says more than wall time.
    double mCpuSeconds = 0.0;

private:
    static double ProcessCpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
};

Signal MakeSignal()
{
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> byteValue(0, 255);
    std::uniform_int_distribution<int> gap(0, 29);
    std::vector<int> bits;  // one entry per bit time, then idle samples as runs below
    Signal signal;
    int level = 1;
    int64_t length = 100;  // leading idle
    const auto add = [&](int bit, int64_t samples) {
        if (bit != level) {
            signal.mRuns.push_back(length);
            length = 0;
            level = bit;
        }
        length += samples;
        signal.mSamples += samples;
    };
    signal.mSamples = length;
    while (signal.mSamples < kTargetSamples) {
        const int value = byteValue(random);
        add(0, kSamplesPerBit);
        for (int bit = 0; bit < 8; ++bit) {
            add((value >> bit) & 1, kSamplesPerBit);
        }
        add(1, kSamplesPerBit);
        const int idle = gap(random);
        if (idle > 0) {
            add(1, idle);
        }
        ++signal.mBytes;
    }
    add(1, 100);
    signal.mRuns.push_back(length);
    return signal;
}

class Session {
public:
    Session()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        mInjector.Add(mManager);
        mInjector.Add(MakeKernelFactory());
        mGraph = std::make_unique<Graph::Graph>(mInjector, nullptr);
        mNode = mGraph->AddNode("analyzer", "Varnel::Graph::AnalyzerNode");
        mApi = mGraph->GetApi<AnalyzerApi>(mNode);
        mDatabaseApi = mGraph->GetApi<FrameDBApi>(mNode);

        auto collection = mManager->FindOrCreate_Digital(DataId("serial"));
        {
            auto writer = collection->GetWriter();
            writer.SetSamplingConfiguration(kConfiguration);
            const Signal signal = MakeSignal();
            mSamples = signal.mSamples;
            mBytes = signal.mBytes;
            auto level = Digital::BitState::High;
            constexpr size_t kRunsPerRecord = 1 << 16;
            for (size_t at = 0; at < signal.mRuns.size(); at += kRunsPerRecord) {
                const size_t end = std::min(signal.mRuns.size(), at + kRunsPerRecord);
                writer.PushBack(Testing::MakeDigitalData(
                    {signal.mRuns.begin() + static_cast<ptrdiff_t>(at), signal.mRuns.begin() + static_cast<ptrdiff_t>(end)},
                    level));
                if ((end - at) % 2 == 1) {
                    level = level == Digital::BitState::High ? Digital::BitState::Low : Digital::BitState::High;
                }
            }
            writer.SetDone();
        }

        auto load = std::make_unique<LegacyAnalyzerActions::LoadAnalyzers>();
        load->mPaths = {ASYNC_SERIAL_PLUGIN};
        (void)mGraph->SendRequestAsync(mNode, std::move(load)).get();
        LegacyAnalyzerActions::SelectAnalyzer select;
        select.mAnalyzerPlugin.mName = "Async Serial";
        select.mAnalyzerId = "1";
        mGraph->SendRequestSync(mNode, select);
        LegacyAnalyzerActions::SetAnalyzerSettings settings;
        settings.mNewSettings = {LegacyAnalyzer::ChannelValue{0}, LegacyAnalyzer::IntegerValue{1'000'000},
                                 LegacyAnalyzer::NumberListValue{8}, LegacyAnalyzer::BoolValue{false}};
        settings.mChannelIndexToDataId = {{0, DataId("serial")}};
        mGraph->SendRequestSync(mNode, settings);
    }
    ~Session() { mGraph.reset(); }

    // One run from start to the end of the stream that `register` watches;
    // the frames published.
    uint64_t Run(bool publishFramesV2,
                 const std::function<RegistrationHandle(std::function<void()>)>& registerEnd)
    {
        const double cpuBefore = ProcessCpuSeconds();
        std::promise<void> ended;
        RegistrationHandle handle = registerEnd([&ended] { ended.set_value(); });
        LegacyAnalyzerActions::StartAnalysis start;
        start.mStartingTime = kConfiguration.mSampleZeroTime;
        start.mPublishFramesV2 = publishFramesV2;
        mGraph->SendRequestSync(mNode, start);
        ended.get_future().wait();
        mCpuSeconds += ProcessCpuSeconds() - cpuBefore;
        handle.Reset();
        const FramesV2Snapshot frames = mApi->GetFramesV2Snapshot();
        return frames.mFrames ? frames.mFrames->GetReader().Size() : 0;
    }

    void Stop() { mGraph->SendRequestSync(mNode, LegacyAnalyzerActions::StopAnalysis{}); }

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
    int64_t mSamples = 0;
    int64_t mBytes = 0;
    // CPU time of all threads of the process over the timed runs: on a
    // loaded machine the rate per CPU second says more than wall time.
    double mCpuSeconds = 0.0;

private:
    static double ProcessCpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
};

void BM_AsyncSerialRunFramesV2(benchmark::State& state)
{
    Session session;
    uint64_t frames = 0;
    for (auto _ : state) {
        frames = session.Run(true, [&session](std::function<void()> callback) {
            return session.mApi->RegisterFramesV2CompleteCallback(std::move(callback));
        });
        state.PauseTiming();
        session.Stop();
        state.ResumeTiming();
    }
    if (frames != static_cast<uint64_t>(session.mBytes)) {
        state.SkipWithError("the run did not decode every byte");
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(session.mSamples) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["samples/cpu-s"] =
        static_cast<double>(session.mSamples) * static_cast<double>(state.iterations()) / session.mCpuSeconds;
}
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
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(session.mBytes) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["samples/cpu-s"] =
        static_cast<double>(session.mSamples) * static_cast<double>(state.iterations()) / session.mCpuSeconds;
}
BENCHMARK(BM_AsyncSerialRunAnalysisOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AsyncSerialRunDatabase(benchmark::State& state)
{
    Session session;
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
BENCHMARK(BM_AsyncSerialRunDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
