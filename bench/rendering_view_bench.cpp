// One frame's view work of the rendering manager node: the frame-start event
// is checked and taken, the data intervals of 16 digital and 4 analog
// channels and 3 analyzers are collected, the displayable and renderable
// intervals and the view limits derived, the view re-applied, 10 queued pan
// and zoom actions applied and the eased animation they leave advanced.
// Target: at most 0.1 ms per frame. items_per_second counts frames.

#include "rendering_manager_node/rendering_manager_node.h"

#include "allocators/allocator_provider.h"
#include "analog_data/analog_data.h"
#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "digital_data_testing/digital_test_support.h"
#include "frame_db/analyzer_api.h"
#include "frame_db/frame_collections.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace Varnel::Graph {
namespace {

const GraphTime kStart(1'700'000'000'000, 0.0);

// Hands the node a prepared frame collection in place of a running analyzer. The callbacks are
// dropped and empty handles returned, so no change is ever announced, and the generation stays 0
// in both getters.
class FramesApi : public AnalyzerApi {
public:
    explicit FramesApi(std::shared_ptr<AnalyzerDataCollection> frames) : mFrames(std::move(frames)) {}
    RegistrationHandle RegisterResultsChangedCallback(std::function<void()>) override { return {}; }
    RegistrationHandle RegisterAnalysisCompleteCallback(std::function<void()>) override { return {}; }
    RegistrationHandle RegisterProgressCallback(std::function<void(GraphInterval)>) override { return {}; }
    RegistrationHandle RegisterFramesV2CompleteCallback(std::function<void()>) override { return {}; }
    int64_t GetCompletedResultsGeneration() override { return 0; }
    FramesV2Snapshot GetFramesV2Snapshot() override { return FramesV2Snapshot{0, mFrames}; }

private:
    std::shared_ptr<AnalyzerDataCollection> mFrames;
};

// Prepares the channels, the node and a starting view once, then times only the queuing of ten
// actions and the ApplyFrameStartView call that consumes them. The node's pending actions are
// filled directly, without going through a running graph.
void BM_FrameViewWork(benchmark::State& state)
{
    DependencyInjector injector;
    // Both providers are in the injector before the collection manager is constructed from it. The
    // manager is then added as well, so the node is initialized with the same manager that holds
    // the channels filled below.
    injector.Add(std::make_shared<AllocatorProvider>());
    injector.Add(std::make_shared<DefaultTaskExecutorProvider>());
    auto collections = std::make_shared<DataCollectionManager>(injector);
    injector.Add(collections);

    FrameStartEvent event;
    event.mCSSPixelWidth = 1200.0;
    event.mPhysicalPixelRatio = 2.0;
    FrameConfiguration& configuration = event.mFrameConfiguration;
    configuration.mPanLimitMode = ViewLimitMode::DataLimited;
    configuration.mZoomLimitMode = ViewLimitMode::DataLimited;
    // 10 s of data at 1 MS/s on every channel, in chunks of 100,000 samples.
    for (int channel = 0; channel < 16; ++channel) {
        const DataId id("digital" + std::to_string(channel));
        auto collection = collections->FindOrCreate_Digital(id);
        // The writer lives for one pass of the loop, so it is gone before the next channel is
        // looked up.
        auto writer = collection->GetWriter();
        writer.SetSamplingConfiguration({1e6, kStart});
        for (int chunk = 0; chunk < 100; ++chunk) {
            // Two runs of 50,000 samples make one chunk. The second run is high, so the next chunk
            // can start low again with a real edge between them.
            writer.PushBack(Testing::MakeDigitalData({50'000, 50'000}, Digital::BitState::Low));
        }
        // The digital channels are listed both as rendered and as capturing; the analog channels
        // below are only listed as rendered.
        configuration.mDigitalChannelsToRender.push_back(id);
        configuration.mCapturingChannels.push_back(id);
    }
    for (int channel = 0; channel < 4; ++channel) {
        const DataId id("analog" + std::to_string(channel));
        auto collection = collections->FindOrCreate_Analog(id);
        collection->SetSamplingConfiguration({1e6, kStart});
        for (int chunk = 0; chunk < 100; ++chunk) {
            (void)collection->PushBack(
                std::make_shared<AnalogData>(std::make_shared<std::vector<int16_t>>(100'000, int16_t{0})));
        }
        configuration.mAnalogChannelsToRender.push_back(id);
    }

    RenderingManagerNode node;
    (void)node.Initialize(injector, {});
    for (uint64_t analyzer = 0; analyzer < 3; ++analyzer) {
        auto frames = std::make_shared<AnalyzerDataCollection>();
        // Frames start 1 ms apart and last 0.5 ms, so the last one ends at 9.9995 s, just inside
        // the 10 s of channel data.
        for (int frame = 0; frame < 10'000; ++frame) {
            frames->PushBack(FrameV2Data{"byte", GraphInterval{kStart + frame * 1e-3, kStart + frame * 1e-3 + 5e-4}, {}});
        }
        node.SetApi(std::make_shared<FramesApi>(frames), analyzer);
    }

    // Places the view 4 s into the data with a time scale of 1 s. One untimed frame applies it, so
    // the first measured frame starts from an established view rather than from the node's initial
    // state.
    SetRenderViewState start;
    start.mLeftEdge = LeftEdgeTime{kStart + 4.0};
    start.mTimeScaleSeconds = 1.0;
    node.mPendingActions.emplace_back(start);
    (void)node.ApplyFrameStartView(event);

    double timestamp = 0.0;
    uint64_t id = 1;
    for (auto _ : state) {
        for (int action = 0; action < 10; ++action) {
            // Actions 2, 5 and 8 are zooms, by 1.25, 0.8 and 1.25; the other seven are pans of 40
            // pixels in alternating directions by parity. Zooms and pans draw their ids from one
            // counter, so no id repeats across frames.
            if (action % 3 == 2) {
                AnimateViewStateZoom zoom;
                zoom.mId = id++;
                zoom.mDuration = DurationSeconds(0.25);
                // The fixed point is the middle of the 1,200 CSS pixel width.
                zoom.mFixpointCSSPixels = 600.0;
                zoom.mZoomFactor = action % 2 == 0 ? 1.25 : 0.8;
                node.mPendingActions.emplace_back(zoom);
            } else {
                AnimateViewStatePanPixels pan;
                pan.mId = id++;
                pan.mDuration = DurationSeconds(0.25);
                pan.mDeltaCSSPixels = action % 2 == 0 ? 40.0 : -40.0;
                node.mPendingActions.emplace_back(pan);
            }
        }
        // The clock is simulated: a frame advances it by 16 ms however long the work takes, so
        // animation progress does not depend on the machine's speed. The first measured frame is
        // at 16 ms.
        timestamp += 16.0;
        event.mStartTimestamp = TimestampMilliseconds(timestamp);
        auto intervals = node.ApplyFrameStartView(event);
        benchmark::DoNotOptimize(intervals);
        // Guards against timing a frame that did too little. The animations last 250 ms against a
        // step of 16 ms, so one must still be active, and 16 digital channels, 4 analog channels
        // and 3 analyzers must give 23 intervals.
        if (!node.mActiveAnimation || !intervals || intervals->size() != 23) {
            state.SkipWithError("the frame did not do the expected work");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// In this unit the target of 0.1 ms reads as 100.
BENCHMARK(BM_FrameViewWork)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace Varnel::Graph

BENCHMARK_MAIN();
