#pragma once

// The whole render road of one viewer in a graph over the program's kernel
// factory, as the server builds it: a rendering manager node fed on
// "events-in" from the graph input "events", its "frame-out" on the graph
// output "frames", and, as asked, a serial analyzer node (plug-in given by
// path), a high-level analyzer node, an analyzer trigger node feeding
// "trigger-events-in" and a measurement node, each on its own pipes and API.
// Capture data goes straight into the session's collections; frames are
// collected by the graph output callback.
//
// Built and destroyed on one thread. The collection accessors, PushAction,
// PushJson, StartFrame and the frame accessors may be called from any
// thread; frames arrive on the node's thread.

#include "rendering_manager_node/frame_records.h"

#include "analog_data/analog_data_collection.h"
#include "digital/bit_state.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/analyzer_render_messages.h"
#include "graph_data/analyzer_trigger_messages.h"
#include "graph_data/data.h"
#include "trigger_data/trigger_data_collection.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel {
class DataCollectionManager;
class DependencyInjector;
class JsonConverterRegistry;
} // namespace Varnel

namespace Varnel::Graph {
class Graph;
} // namespace Varnel::Graph

namespace Varnel::Graph::Testing {

// Sample zero of every capture the harness writes.
inline const GraphTime kPipelineCaptureStart(1'700'000'000'000, 0.0);

struct RenderPipelineOptions {
    // With a path: an analyzer node running the serial plug-in of that path
    // over mSerialChannel (1 Mbaud, 8 bits), on analyzer pipe index
    // kAnalyzerIndex.
    std::string mSerialPlugin;
    DataId mSerialChannel{"serial"};
    // A high-level analyzer node without an extension, on kHlaIndex. This
    // and the measurement node need the process's Python manager started.
    bool mHla = false;
    // An analyzer trigger node over the analyzer's frames feeding
    // "trigger-events-in" (needs the analyzer); its results are also
    // collected (TriggerResults).
    bool mAnalyzerTrigger = false;
    // A measurement node on both measurement ports and its API.
    bool mMeasurement = false;
};

class RenderPipelineGraph {
public:
    static constexpr uint64_t kAnalyzerIndex = 0;
    static constexpr uint64_t kHlaIndex = 1;

    // Starts the graph. Throws what the graph and the nodes throw.
    explicit RenderPipelineGraph(const RenderPipelineOptions& options = {});
    ~RenderPipelineGraph();
    RenderPipelineGraph(const RenderPipelineGraph&) = delete;
    RenderPipelineGraph& operator=(const RenderPipelineGraph&) = delete;

    // The session's collections (created on first use).
    [[nodiscard]] std::shared_ptr<DigitalDataCollection2> Digital(const DataId& id) const;
    [[nodiscard]] std::shared_ptr<AnalogDataCollection> Analog(const DataId& id) const;
    [[nodiscard]] std::shared_ptr<TriggerDataCollection> Triggers() const;
    [[nodiscard]] const std::shared_ptr<DataCollectionManager>& Collections() const { return mCollections; }

    // Starts the serial analysis and waits until it has completed and its
    // FrameV2 frames are all published; false at the deadline. The analyzer's channel must hold its data (SetDone) first.
    [[nodiscard]] bool RunSerialAnalysis(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Sends the analyzer trigger node its settings (JSON of
    // AnalyzerTriggerSettingsData) and waits until it has taken them.
    [[nodiscard]] bool ConfigureAnalyzerTrigger(std::string_view settingsJson);

    // A ConfigureRenders action with a template for each analyzer node of
    // the graph: every decoded channel, 1-bit gaps, merge thresholds of 5 px.
    [[nodiscard]] std::shared_ptr<Data> AnalyzerTemplates() const;

    // Queues data on "events-in" (actions, frame start events).
    void PushAction(std::shared_ptr<const Data> action);
    // Reads any record the kernel factory knows from JSON ("/type" first)
    // and queues it on "events-in". Throws what the converter throws.
    void PushJson(std::string_view json);
    // Queues a frame start event with the next id (from 1) and a timestamp
    // 16 ms after the previous one; returns the id.
    uint64_t StartFrame(FrameStartEvent event);

    // The frames received so far, in order.
    [[nodiscard]] std::vector<std::shared_ptr<const RenderedFrameData>> Frames() const;
    [[nodiscard]] size_t FrameCount() const;
    // The first complete frame after the first `seen` frames; empty at the
    // deadline.
    [[nodiscard]] std::shared_ptr<const RenderedFrameData> WaitForCompleteFrame(
        size_t seen, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    // The first frame after the first `seen` frames whose triggering frame
    // start event is `eventId`; empty at the deadline.
    [[nodiscard]] std::shared_ptr<const RenderedFrameData> WaitForDeltaFrame(
        size_t seen, uint64_t eventId, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    // The analyzer trigger node's results so far, in order.
    [[nodiscard]] std::vector<std::shared_ptr<const AnalyzerTriggerResultData>> TriggerResults() const;

    // Called on the node's thread for each frame, before it is stored (the
    // waits find it afterwards). Set before the frames of interest start.
    void SetFrameObserver(std::function<void(const RenderedFrameData&)> observer);

    // A record written as JSON through the kernel factory's converters.
    [[nodiscard]] std::string ToJson(const std::shared_ptr<const Data>& data) const;

    [[nodiscard]] Graph& GetGraph() { return *mGraph; }
    [[nodiscard]] uint64_t RenderNode() const { return mRender; }
    [[nodiscard]] std::optional<uint64_t> AnalyzerNode() const { return mAnalyzer; }
    [[nodiscard]] std::optional<uint64_t> MeasurementNode() const { return mMeasurement; }

private:
    void OnOutput(const std::string& port, std::shared_ptr<const Data> data);

    std::unique_ptr<DependencyInjector> mInjector;
    std::shared_ptr<DataCollectionManager> mCollections;
    std::unique_ptr<JsonConverterRegistry> mRegistry;
    std::unique_ptr<Graph> mGraph;
    RenderPipelineOptions mOptions;
    uint64_t mRender = 0;
    std::optional<uint64_t> mAnalyzer;
    std::optional<uint64_t> mHla;
    std::optional<uint64_t> mTrigger;
    std::optional<uint64_t> mMeasurement;

    mutable std::mutex mMutex;  // guards the six below
    mutable std::condition_variable mFrameArrived;
    std::vector<std::shared_ptr<const RenderedFrameData>> mFrames;
    std::vector<std::shared_ptr<const AnalyzerTriggerResultData>> mTriggerResults;
    std::function<void(const RenderedFrameData&)> mObserver;
    uint64_t mNextEventId = 1;
    double mNextTimestampMs = 0.0;
};

// Appends runs of alternating levels, starting at `initial`, through a
// channel's writer as one record per at most 65,536 runs. Returns the level
// after the last run.
Digital::BitState AppendRuns(DigitalDataCollection2::Writer& writer, const std::vector<int64_t>& runs,
                             Digital::BitState initial);
// Appends sample codes to an analog channel in chunks of `chunk` samples.
void AppendCodes(AnalogDataCollection& channel, const std::vector<int16_t>& codes, size_t chunk = 65536);

// The runs of a 1 Mbaud 8N1 signal of `bytes` seeded random bytes at
// `samplesPerBit`, idle high with random gaps; starts and ends with 100 idle
// samples. The first run is high. The bytes go to `bytes` when given.
[[nodiscard]] std::vector<int64_t> SerialRuns(uint64_t seed, int64_t bytes, int64_t samplesPerBit,
                                              std::vector<uint8_t>* values = nullptr);

} // namespace Varnel::Graph::Testing
