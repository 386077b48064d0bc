/*
 * Wires the nodes into a graph, pushes records into it and collects what comes out. Input passes
 * through PushAction to the "events" port; output comes back through OnOutput, which stores it
 * under mMutex and wakes the waits. A test reads FrameCount, pushes its actions and then waits
 * with that count, so older frames cannot satisfy the wait. For analyzer results the channel is
 * filled first, then RunSerialAnalysis is called, then AnalyzerTemplates is pushed. The free
 * functions at the end produce the capture data.
 */
#include "rendering_manager_node_testing/render_pipeline_graph.h"

#include "rendering_manager_node/action_records.h"

#include "allocators/allocator_provider.h"
#include "analog_data/analog_data.h"
#include "digital_data_testing/digital_test_support.h"
#include "frame_db/analyzer_api.h"
#include "graph/graph.h"
#include "graph_messages/legacy_analyzer_actions.h"
#include "kernel_factory/kernel_factory.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"
#include "varnel_python/manager.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

namespace Varnel::Graph::Testing {

namespace {

// Given to the analyzer as a setting. SerialRuns knows only samples per bit, so the capture's
// sample rate must be this rate times samplesPerBit: 10 samples per bit mean 10 MHz.
constexpr int64_t kSerialBaud = 1'000'000;

} // namespace

// Works in a fixed order: the injector is filled, the graph is built on it, nodes and pipes are
// added, the graph starts, and only then do requests go to the analyzer node.
RenderPipelineGraph::RenderPipelineGraph(const RenderPipelineOptions& options)
    : mInjector(std::make_unique<DependencyInjector>()), mRegistry(std::make_unique<JsonConverterRegistry>()),
      mOptions(options)
{
    // The collection manager is constructed with the injector, so the providers it may look up
    // there go in first.
    mInjector->Add(std::make_shared<AllocatorProvider>());
    mInjector->Add(std::make_shared<DefaultTaskExecutorProvider>());
    mCollections = std::make_shared<DataCollectionManager>(*mInjector);
    mInjector->Add(mCollections);
    if (options.mHla || options.mMeasurement) {
        mInjector->Add(std::make_shared<Python::PythonManager>());
    }
    auto factory = MakeKernelFactory();
    // Taken before the factory is moved into the injector, because the local pointer is not usable
    // afterwards.
    auto converters = factory->GetConverters();
    mRegistry->AddConverters(converters);
    mInjector->Add(std::move(factory));
    mGraph = std::make_unique<Graph>(*mInjector, nullptr);
    // Set before Start so that no output is missed. The callback holds this, so the object must
    // stay at its address while the graph lives.
    mGraph->SetGraphOutputCallback(
        [this](const std::string& port, uint64_t, std::shared_ptr<const Data> data) { OnOutput(port, std::move(data)); });

    mRender = mGraph->AddNode("render", "Varnel::Graph::RenderingManagerNode");
    // Node 0 stands for the graph itself: a pipe from it is a graph input, a pipe to it a graph
    // output.
    mGraph->AddPipe(0, "events", 0, mRender, "events-in", 0);
    mGraph->AddPipe(mRender, "frame-out", 0, 0, "frames", 0);

    // The index selects the pipe on the render node's side, while the analyzer's side uses 0.
    // Requests, responses and the API must share one index, or the render node would pair one
    // analyzer's results with another's requests.
    const auto addAnalyzerPipes = [this](uint64_t node, uint64_t index) {
        mGraph->AddPipe(mRender, "analyzer-render-requests", index, node, "requests", 0);
        mGraph->AddPipe(node, "results", 0, mRender, "analyzer-render-responses", index);
        (void)mGraph->ConnectApi(node, mRender, index);
    };
    if (!options.mSerialPlugin.empty()) {
        mAnalyzer = mGraph->AddNode("analyzer", "Varnel::Graph::AnalyzerNode");
        addAnalyzerPipes(*mAnalyzer, kAnalyzerIndex);
    }
    if (options.mHla) {
        mHla = mGraph->AddNode("hla", "Varnel::Graph::HlaNode");
        addAnalyzerPipes(*mHla, kHlaIndex);
    }
    if (options.mAnalyzerTrigger) {
        if (!mAnalyzer) {
            throw std::invalid_argument("the analyzer trigger node needs the analyzer");
        }
        mTrigger = mGraph->AddNode("trigger", "Varnel::Graph::AnalyzerTriggerNode");
        mGraph->AddPipe(0, "trigger-settings", 0, *mTrigger, "settings", 0);
        mGraph->AddPipe(*mTrigger, "results", 0, mRender, "trigger-events-in", 0);
        // A second index on the same output port, so the test sees the results as well as the
        // render node.
        mGraph->AddPipe(*mTrigger, "results", 1, 0, "triggers", 0);
        (void)mGraph->ConnectApi(*mAnalyzer, *mTrigger, 0);
    }
    if (options.mMeasurement) {
        // The API goes on index 2 because 0 and 1 are kAnalyzerIndex and kHlaIndex; a further
        // analyzer node needs an index that is still free.
        mMeasurement = mGraph->AddNode("measurement", "Varnel::Graph::MeasurementNode");
        mGraph->AddPipe(mRender, "measurement-render-requests", 0, *mMeasurement, "in", 0);
        mGraph->AddPipe(*mMeasurement, "out", 0, mRender, "measurement-render-responses", 0);
        (void)mGraph->ConnectApi(*mMeasurement, mRender, 2);
    }
    mGraph->Start();

    if (mAnalyzer) {
        // The analyzer takes its channel's collection with its settings.
        (void)mCollections->FindOrCreate_Digital(options.mSerialChannel);
        // Loading is waited for, since the plug-in can be selected by name only once it is loaded.
        // The settings follow last because they belong to the selected analyzer.
        auto load = std::make_unique<LegacyAnalyzerActions::LoadAnalyzers>();
        load->mPaths = {options.mSerialPlugin};
        (void)mGraph->SendRequestAsync(*mAnalyzer, std::move(load)).get();
        LegacyAnalyzerActions::SelectAnalyzer select;
        select.mAnalyzerPlugin.mName = "Async Serial";
        select.mAnalyzerId = "1";
        mGraph->SendRequestSync(*mAnalyzer, select);
        LegacyAnalyzerActions::SetAnalyzerSettings settings;
        // The values go by position. Channel 0 here is the index that the map below turns into the
        // data id of mSerialChannel.
        settings.mNewSettings = {LegacyAnalyzer::ChannelValue{0}, LegacyAnalyzer::IntegerValue{kSerialBaud},
                                 LegacyAnalyzer::NumberListValue{8}, LegacyAnalyzer::BoolValue{false}};
        settings.mChannelIndexToDataId = {{0, options.mSerialChannel}};
        mGraph->SendRequestSync(*mAnalyzer, settings);
    }
}

RenderPipelineGraph::~RenderPipelineGraph()
{
    // The graph goes first. In the default order the mutex, the frames and the observer, declared
    // after mGraph, would be destroyed while a node could still call OnOutput.
    mGraph.reset();
}

std::shared_ptr<DigitalDataCollection2> RenderPipelineGraph::Digital(const DataId& id) const
{
    return mCollections->FindOrCreate_Digital(id);
}

std::shared_ptr<AnalogDataCollection> RenderPipelineGraph::Analog(const DataId& id) const
{
    return mCollections->FindOrCreate_Analog(id);
}

std::shared_ptr<TriggerDataCollection> RenderPipelineGraph::Triggers() const
{
    return mCollections->GetTriggerDataCollection();
}

bool RenderPipelineGraph::RunSerialAnalysis(std::chrono::milliseconds deadline)
{
    if (!mAnalyzer) {
        throw std::logic_error("the graph has no analyzer");
    }
    auto api = mGraph->GetApi<AnalyzerApi>(*mAnalyzer);
    // The analysis completes before its FrameV2 stream has published every
    // frame; frames arriving later would start renders of their own.
    const auto signal = [] {
        // A std::function must be copyable and a promise is not, hence the shared pointers. The
        // once flag allows repeated calls, because a second set_value on the same promise would
        // throw.
        auto complete = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        return std::make_pair(complete->get_future(), std::function<void()>([complete, once] {
                                  std::call_once(*once, [&] { complete->set_value(); });
                              }));
    };
    auto [analysisDone, analysisCallback] = signal();
    auto [framesDone, framesCallback] = signal();
    // Registered before the analysis starts, as a short one could finish before a later
    // registration.
    RegistrationHandle analysisHandle = api->RegisterAnalysisCompleteCallback(std::move(analysisCallback));
    RegistrationHandle framesHandle = api->RegisterFramesV2CompleteCallback(std::move(framesCallback));
    LegacyAnalyzerActions::StartAnalysis start;
    start.mStartingTime = kPipelineCaptureStart;
    start.mPublishFramesV2 = true;
    mGraph->SendRequestSync(*mAnalyzer, start);
    // One point in time for both waits: if the analysis takes 40 s of a 60 s deadline, 20 s are
    // left for the frames. The start request itself is not counted.
    const auto until = std::chrono::steady_clock::now() + deadline;
    const bool completed = analysisDone.wait_until(until) == std::future_status::ready &&
                           framesDone.wait_until(until) == std::future_status::ready;
    analysisHandle.Reset();
    framesHandle.Reset();
    return completed;
}

bool RenderPipelineGraph::ConfigureAnalyzerTrigger(std::string_view settingsJson)
{
    if (!mTrigger) {
        throw std::logic_error("the graph has no analyzer trigger node");
    }
    rapidjson::Document document;
    document.Parse(settingsJson.data(), settingsJson.size());
    if (document.HasParseError()) {
        throw std::invalid_argument("settings are not JSON");
    }
    SerializeData data(static_cast<const JsonValue*>(&document));
    std::unique_ptr<ConvertableObject> object;
    mRegistry->Transfer(object, data);
    // Until the release below, both pointers own the record, so nothing may throw or return in
    // between once the cast has succeeded. After a failed cast the unique pointer still frees the
    // object.
    std::shared_ptr<const Data> settings(dynamic_cast<Data*>(object.get()));
    if (!settings) {
        throw std::invalid_argument("not a data record");
    }
    (void)object.release();
    // Read before the push. Read afterwards, it could already include the change, and the loop
    // would wait for another one until its 30 s are over.
    const uint64_t version = mGraph->GetNodeState(*mTrigger).version;
    mGraph->PushInput("trigger-settings", 0, settings);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (mGraph->GetNodeState(*mTrigger).version > version) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The templates are keyed by the pipe indexes used in the constructor, so each request leaves on
// the pipe of its own analyzer. Without analyzer nodes the action carries no analyzer template.
std::shared_ptr<Data> RenderPipelineGraph::AnalyzerTemplates() const
{
    auto configure = std::make_shared<ConfigureRenders>();
    AnalyzerRenderRequestData request;
    request.mMaxMultiBubbleStrings = 4;
    request.mMaxPixelsBetweenMergeableFrames = 5;
    request.mMaxPixelWidthForMergeableFrames = 5;
    request.mDisplayRadix = AnalyzerRenderRequestData::DisplayRadix::Hexadecimal;
    request.mChannels = {0};
    if (mAnalyzer) {
        configure->mAnalyzerRequestTemplates[kAnalyzerIndex] = request;
    }
    if (mHla) {
        configure->mAnalyzerRequestTemplates[kHlaIndex] = request;
    }
    return configure;
}

void RenderPipelineGraph::PushAction(std::shared_ptr<const Data> action)
{
    mGraph->PushInput("events", 0, std::move(action));
}

void RenderPipelineGraph::PushJson(std::string_view json)
{
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    if (document.HasParseError()) {
        throw std::invalid_argument("not JSON: " + std::string(json));
    }
    SerializeData data(static_cast<const JsonValue*>(&document));
    std::unique_ptr<ConvertableObject> object;
    mRegistry->Transfer(object, data);
    // The cast is tested while the unique pointer still owns the object, so the throw frees it;
    // ownership passes on only after that.
    auto* record = dynamic_cast<Data*>(object.get());
    if (record == nullptr) {
        throw std::invalid_argument("not a data record: " + std::string(json));
    }
    (void)object.release();
    PushAction(std::shared_ptr<const Data>(record));
}

uint64_t RenderPipelineGraph::StartFrame(FrameStartEvent event)
{
    {
        // Id and timestamp are assigned under one lock, so they rise together: event 1 gets 16 ms,
        // event 2 gets 32 ms. Values the caller put in these fields are overwritten. The lock ends
        // before the push, leaving OnOutput free to take it.
        std::lock_guard lock(mMutex);
        event.mId = mNextEventId++;
        mNextTimestampMs += 16.0;
        event.mStartTimestamp = TimestampMilliseconds(mNextTimestampMs);
    }
    // Read before the event is moved away.
    const uint64_t id = event.mId;
    PushAction(std::make_shared<FrameStartEvent>(std::move(event)));
    return id;
}

std::vector<std::shared_ptr<const RenderedFrameData>> RenderPipelineGraph::Frames() const
{
    std::lock_guard lock(mMutex);
    return mFrames;
}

size_t RenderPipelineGraph::FrameCount() const
{
    std::lock_guard lock(mMutex);
    return mFrames.size();
}

// The condition is checked before the first sleep, so a frame that is already stored returns at
// once. With `seen` at 3, index 3 is the first one looked at, and delta frames are passed over.
// Each wake scans again from `seen`.
std::shared_ptr<const RenderedFrameData> RenderPipelineGraph::WaitForCompleteFrame(
    size_t seen, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(mMutex);
    std::shared_ptr<const RenderedFrameData> found;
    (void)mFrameArrived.wait_for(lock, deadline, [&] {
        for (size_t i = seen; i < mFrames.size(); ++i) {
            if (!mFrames[i]->mDeltaFrame) {
                found = mFrames[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::shared_ptr<const RenderedFrameData> RenderPipelineGraph::WaitForDeltaFrame(
    size_t seen, uint64_t eventId, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(mMutex);
    std::shared_ptr<const RenderedFrameData> found;
    (void)mFrameArrived.wait_for(lock, deadline, [&] {
        for (size_t i = seen; i < mFrames.size(); ++i) {
            // Goes by the event id alone and does not look at mDeltaFrame.
            if (mFrames[i]->mTriggeringFrameStartEvent == eventId) {
                found = mFrames[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

// OnOutput calls a copy, so the previous observer may still be running when this returns; what it
// refers to has to live that long.
void RenderPipelineGraph::SetFrameObserver(std::function<void(const RenderedFrameData&)> observer)
{
    std::lock_guard lock(mMutex);
    mObserver = std::move(observer);
}

std::string RenderPipelineGraph::ToJson(const std::shared_ptr<const Data>& data) const
{
    rapidjson::Document document;
    // The values are built in the document's allocator, so the document has to outlive the writing
    // below.
    SerializeData serialized(&document.GetAllocator());
    std::shared_ptr<const ConvertableObject> object = data;
    mRegistry->Transfer(object, serialized);
    if (serialized.GetValue() == nullptr) {
        return {};
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    serialized.GetValue()->Accept(writer);
    return buffer.GetString();
}

std::vector<std::shared_ptr<const AnalyzerTriggerResultData>> RenderPipelineGraph::TriggerResults() const
{
    std::lock_guard lock(mMutex);
    return mTriggerResults;
}

void RenderPipelineGraph::OnOutput(const std::string& port, std::shared_ptr<const Data> data)
{
    if (port == "triggers") {
        // A record of another type is dropped. No notification is needed, since neither wait looks
        // at trigger results.
        if (auto result = std::dynamic_pointer_cast<const AnalyzerTriggerResultData>(data)) {
            std::lock_guard lock(mMutex);
            mTriggerResults.push_back(std::move(result));
        }
        return;
    }
    if (port != "frames") {
        return;
    }
    auto frame = std::dynamic_pointer_cast<const RenderedFrameData>(data);
    if (!frame) {
        return;
    }
    // Copied so that it runs without the mutex, which is not recursive: an observer may then call
    // Frames or StartFrame without blocking itself.
    std::function<void(const RenderedFrameData&)> observer;
    {
        std::lock_guard lock(mMutex);
        observer = mObserver;
    }
    // Before the frame is stored: a waiter that finds it sees what the
    // observer did with it.
    if (observer) {
        observer(*frame);
    }
    {
        std::lock_guard lock(mMutex);
        // Stored under the mutex the waits use, so a waiter cannot miss the frame between its
        // check and its sleep.
        mFrames.push_back(frame);
    }
    mFrameArrived.notify_all();
}

Digital::BitState AppendRuns(DigitalDataCollection2::Writer& writer, const std::vector<int64_t>& runs,
                             Digital::BitState initial)
{
    constexpr size_t kRunsPerRecord = 1 << 16;
    for (size_t at = 0; at < runs.size(); at += kRunsPerRecord) {
        const size_t end = std::min(runs.size(), at + kRunsPerRecord);
        writer.PushBack(MakeDigitalData(
            {runs.begin() + static_cast<ptrdiff_t>(at), runs.begin() + static_cast<ptrdiff_t>(end)}, initial));
        // Only an odd number of runs changes the level for the next record. For 65,537 runs
        // starting high, the first record has an even count, so the second starts high too; its
        // single run then makes the result low.
        if ((end - at) % 2 == 1) {
            initial = initial == Digital::BitState::High ? Digital::BitState::Low : Digital::BitState::High;
        }
    }
    return initial;
}

void AppendCodes(AnalogDataCollection& channel, const std::vector<int16_t>& codes, size_t chunk)
{
    // The chunk size is the loop's step and must be at least 1. With 150,000 codes and the default
    // size the chunks are 65,536, 65,536 and 18,928 samples.
    for (size_t at = 0; at < codes.size(); at += chunk) {
        const size_t end = std::min(codes.size(), at + chunk);
        auto samples = std::make_shared<const std::vector<int16_t>>(codes.begin() + static_cast<ptrdiff_t>(at),
                                                                    codes.begin() + static_cast<ptrdiff_t>(end));
        // Chunks accepted before a refusal stay in the channel.
        if (!channel.PushBack(std::make_shared<const AnalogData>(std::move(samples)))) {
            throw std::runtime_error("the analog channel refused a chunk");
        }
    }
}

std::vector<int64_t> SerialRuns(uint64_t seed, int64_t bytes, int64_t samplesPerBit, std::vector<uint8_t>* values)
{
    std::mt19937_64 random(seed);
    // The standard fixes the generator's sequence but not the distributions' method, so a seed
    // gives the same bytes only with the same standard library.
    std::uniform_int_distribution<int> byteValue(0, 255);
    std::uniform_int_distribution<int64_t> gap(0, 3 * samplesPerBit);
    std::vector<int64_t> runs;
    int level = 1;
    int64_t length = 100;
    // Extends the current run while the level stays the same and stores it when the level changes,
    // so equal neighbouring bits become one run and the stored runs strictly alternate.
    const auto add = [&](int bit, int64_t samples) {
        if (bit != level) {
            runs.push_back(length);
            length = 0;
            level = bit;
        }
        length += samples;
    };
    for (int64_t i = 0; i < bytes; ++i) {
        const int value = byteValue(random);
        if (values != nullptr) {
            values->push_back(static_cast<uint8_t>(value));
        }
        // A low start bit, eight data bits with the lowest first, then a high stop bit and the
        // gap. At 10 samples per bit, the byte 1 alone gives the runs 100, 10, 10, 70 and 110 plus
        // the gap.
        add(0, samplesPerBit);
        for (int bit = 0; bit < 8; ++bit) {
            add((value >> bit) & 1, samplesPerBit);
        }
        add(1, samplesPerBit);
        add(1, gap(random));
    }
    // The line is high here, so this lengthens the last run and the number of runs is odd. With no
    // bytes the result is one run of 200.
    add(1, 100);
    runs.push_back(length);
    return runs;
}

} // namespace Varnel::Graph::Testing
