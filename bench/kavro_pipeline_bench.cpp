// Whole processing pipeline per Kavro model at its heaviest channel set, fed
// from memory in 256 KiB transfers, on an executor of 2 worker threads:
// raw bytes in per second and samples out per second (digital and analog
// samples written to the collections).
//
// Arguments: the transfers of one capture, and the most bytes (MiB) the
// pipeline may hold queued before the next transfer goes in. A device hands
// over a transfer as it arrives, so a pipeline that keeps up holds only a few
// at once; with a limit the feed waits (sleeping) while the pipeline holds
// more, and the figures are those of a pipeline fed as fast as it takes the
// data. 0: every transfer is pushed at once, so that the decoded data of
// most of the capture waits in the queues, in memory the pipeline's pools do
// not keep. The CPU column is the process's CPU
// time (every thread), and "MB_per_cpu_s" the raw megabytes taken in per
// process CPU-second while the pipeline runs: on a loaded machine the real
// time says more about the neighbours than about the pipeline.

#include "data_processing/kavro_processing_pipeline.h"

#include "allocators/allocator_provider.h"
#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "kavro_interface/disaggregator_settings.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "process_usage.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

using Varnel::Bench::ProcessCpuSeconds;
using namespace Varnel;
using Graph::DisaggregatorCaptureSettings;

constexpr std::size_t kTransferBytes = 256 * 1024;
// The feed looks at the queue again when the root has taken a transfer, and
// at least this often (the later stages drain it too).
constexpr std::chrono::milliseconds kFeedPoll{1};

// Wakes the feed when the pipeline has taken a transfer.
struct FeedSignal {
    std::mutex mMutex;
    std::condition_variable mTaken;
};

struct Model {
    DeviceType type;
    int digitalChannels;
    int analogChannels;
    double digitalRate;
    double analogRate;
};

ProcessorPipelineSettings SettingsFor(const Model& model)
{
    DisaggregatorCaptureSettings capture;
    for (int i = 0; i < model.digitalChannels; ++i) {
        capture.mEnabledChannels.push_back({DisaggregatorCaptureSettings::ChannelKind::Digital, i});
    }
    for (int i = 0; i < model.analogChannels; ++i) {
        capture.mEnabledChannels.push_back({DisaggregatorCaptureSettings::ChannelKind::Analog, i});
    }
    capture.mDigitalSampleRate = model.digitalRate;
    if (model.analogRate > 0) {
        capture.mAnalogSampleRate = model.analogRate;
    }
    ProcessorPipelineSettings settings;
    settings.mDisaggregatorSettings =
        Graph::BuildDisaggregatorSettings(model.type, capture, Graph::GraphTime(1'700'000'000'000, 0.0));
    if (model.analogChannels > 0) {
        // A calibrated device: one low-pass cascade per analog channel.
        auto calibration = std::make_shared<Graph::Kavro2Device::Calibration>();
        Graph::Kavro2Device::CalibrationSet set;
        for (auto& section : set.mDf1SosCoefficients) {
            section = {0.15, 0.3, 0.15, -0.6, 0.2};
        }
        set.mImpulseLength = 32;
        set.mGroupDelay = 4;
        calibration->mCalibrationSets[model.analogRate] =
            std::vector<Graph::Kavro2Device::CalibrationSet>(static_cast<std::size_t>(model.analogChannels), set);
        settings.mCalibration = calibration;
    }
    return settings;
}

std::vector<DataSourceDescription> SourcesFor(const Model& model)
{
    std::vector<DataSourceDescription> sources;
    for (int i = 0; i < model.digitalChannels; ++i) {
        sources.push_back({DataId("d" + std::to_string(i)), DataSourceType::Digital});
    }
    for (int i = 0; i < model.analogChannels; ++i) {
        sources.push_back({DataId("a" + std::to_string(i)), DataSourceType::Analog});
    }
    return sources;
}

void BM_KavroPipeline(benchmark::State& state, Model model)
{
    Tasks::TaskExecutor executor(2, "PipelineBench");
    // Long runs of equal bytes: digital lines that toggle now and then.
    auto raw = std::make_shared<std::vector<uint8_t>>(kTransferBytes);
    for (std::size_t i = 0; i < raw->size(); ++i) {
        (*raw)[i] = ((i / 4096) % 2) != 0 ? 0xFF : 0x00;
    }
    const std::shared_ptr<const uint8_t> bytes(raw, raw->data());
    const std::size_t transfers = static_cast<std::size_t>(state.range(0));
    const uint64_t queueLimit = static_cast<uint64_t>(state.range(1)) << 20;
    uint64_t samplesOut = 0;
    double cpuSeconds = 0.0;
    FeedSignal signal;
    for (auto _ : state) {
        state.PauseTiming();
        DependencyInjector injector;
        injector.Add(std::make_shared<AllocatorProvider>());
        injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        auto manager = std::make_shared<DataCollectionManager>(injector);
        auto pipeline = BuildProcessingPipeline(
            executor, *manager,
            [&signal] {
                // Under the lock: the feed cannot miss it between its check
                // and its wait.
                std::lock_guard lock(signal.mMutex);
                signal.mTaken.notify_one();
            },
            [](int, std::shared_ptr<const Graph::Data>) {}, SourcesFor(model),
            SettingsFor(model));
        state.ResumeTiming();
        const double cpuBefore = ProcessCpuSeconds();
        for (std::size_t t = 0; t < transfers; ++t) {
            if (queueLimit != 0) {
                std::unique_lock lock(signal.mMutex);
                while (pipeline.GetQueuedBytes() > queueLimit) {
                    signal.mTaken.wait_for(lock, kFeedPoll);
                }
            }
            pipeline.PushTransfer(bytes, raw->size());
        }
        pipeline.PushEnd();
        pipeline.mGroup->WaitForIdle();
        cpuSeconds += ProcessCpuSeconds() - cpuBefore;
        state.PauseTiming();
        if (pipeline.mGroup->GetErrorCount() != 0) {
            state.SkipWithError(pipeline.mGroup->GetFirstError()->c_str());
        }
        for (int i = 0; i < model.digitalChannels; ++i) {
            auto reader = manager->FindOrCreate_Digital(DataId("d" + std::to_string(i)))->GetReader();
            samplesOut += static_cast<uint64_t>(reader.GetSampleInterval().Length());
        }
        for (int i = 0; i < model.analogChannels; ++i) {
            auto reader = manager->FindOrCreate_Analog(DataId("a" + std::to_string(i)))->GetReader();
            samplesOut += static_cast<uint64_t>(reader.GetSampleInterval().Length());
        }
        pipeline = {};
        manager.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transfers * kTransferBytes));
    state.counters["samples_out"] =
        benchmark::Counter(static_cast<double>(samplesOut), benchmark::Counter::kIsRate);
    state.counters["MB_per_cpu_s"] =
        static_cast<double>(state.iterations() * transfers * kTransferBytes) / 1e6 / cpuSeconds;
}

constexpr double M = 1e6;
BENCHMARK_CAPTURE(BM_KavroPipeline, Kavro, Model{DeviceType::Kavro, 8, 0, 24 * M, 0})
    ->Args({256, 0})
    ->Args({256, 16})
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KavroPipeline, Kavro16, Model{DeviceType::Kavro16, 16, 0, 100 * M, 0})
    ->Args({256, 0})
    ->Args({256, 16})
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KavroPipeline, Kavro4, Model{DeviceType::Kavro4, 4, 1, 12 * M, 6 * M})
    ->Args({256, 0})
    ->Args({256, 16})
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KavroPipeline, Kavro8, Model{DeviceType::Kavro8, 8, 8, 25 * M, 10 * M})
    ->Args({256, 0})
    ->Args({256, 16})
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KavroPipeline, KavroPro8, Model{DeviceType::KavroPro8, 8, 8, 50 * M, 50 * M})
    ->Args({256, 0})
    ->Args({256, 16})
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KavroPipeline, KavroPro16, Model{DeviceType::KavroPro16, 16, 16, 50 * M, 50 * M})
    ->Args({256, 0})
    ->Args({256, 16})
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// The Pro 16's top digital rate with the most channels it allows, the
// capture kavro_capture_bench times.
BENCHMARK_CAPTURE(BM_KavroPipeline, KavroPro16TopDigital, Model{DeviceType::KavroPro16, 6, 0, 500 * M, 0})
    ->Args({256, 0})
    ->Args({256, 16})
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
