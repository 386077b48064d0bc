#include "analyzer_node/analyzer_node.h"

#include "analyzer_node/digital_channel_data.h"
#include "analyzer_node/stream_passes.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/analyzer_render_messages.h"
#include "named_pipe/named_pipe.h"
#include "session/data_collection_manager.h"
#include "simulation_provider/simulation_provider.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

std::mutex gPipeIdentifiersMutex;  // guards the two below
std::set<std::string> gPipeIdentifiers;
std::mt19937& PipeIdentifierGenerator()
{
    static std::mt19937 generator{std::random_device{}()};
    return generator;
}

} // namespace

std::string DrawPipeIdentifier()
{
    std::lock_guard lock(gPipeIdentifiersMutex);
    std::uniform_int_distribution<int> number(0, 32767);
    for (;;) {
        std::string identifier = "VarnelAnalyzer-" + std::to_string(number(PipeIdentifierGenerator()));
        if (gPipeIdentifiers.insert(identifier).second) {
            return identifier;
        }
    }
}

void ReleasePipeIdentifier(const std::string& identifier)
{
    std::lock_guard lock(gPipeIdentifiersMutex);
    gPipeIdentifiers.erase(identifier);
}

// The node's Api object: forwards to the node, owns nothing. The graph drops
// it with the node's Api connections before the node goes.
class AnalyzerNode::NodeApi final : public AnalyzerApi, public FrameDBApi {
public:
    explicit NodeApi(AnalyzerNode* node) : mNode(node) {}

    RegistrationHandle RegisterResultsChangedCallback(std::function<void()> callback) override
    {
        return mNode->mResultsChangedCallbacks.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterAnalysisCompleteCallback(std::function<void()> callback) override
    {
        return mNode->mAnalysisCompleteCallbacks.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterProgressCallback(std::function<void(GraphInterval)> callback) override
    {
        return mNode->mProgressCallbacks.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterFramesV2CompleteCallback(std::function<void()> callback) override
    {
        return mNode->mFramesV2CompleteCallbacks.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterAnalysisFailedCallback(std::function<void(std::string)> callback) override
    {
        return mNode->mAnalysisFailedCallbacks.RegisterCallback(std::move(callback));
    }
    int64_t GetCompletedResultsGeneration() override { return mNode->mCompletedResultsGeneration.load(); }
    FramesV2Snapshot GetFramesV2Snapshot() override
    {
        std::lock_guard lock(mNode->mResultsMutex);
        FramesV2Snapshot snapshot;
        snapshot.mGeneration = mNode->mResultsGeneration.load();
        if (mNode->mResults != nullptr) {
            snapshot.mFrames = mNode->mResults->GetAnalyzerResultsData().GetFramesV2();
        }
        return snapshot;
    }

    RegistrationHandle RegisterDatabaseChangedCallback(std::function<void()> callback) override
    {
        return mNode->mDatabaseChangedCallbacks.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterDatabaseCompletedCallback(std::function<void()> callback) override
    {
        return mNode->mDatabaseCompleteCallbacks.RegisterCallback(std::move(callback));
    }
    RegistrationHandle RegisterFramesWrittenCallback(std::function<void()> callback) override
    {
        return mNode->mFramesWrittenCallbacks.RegisterCallback(std::move(callback));
    }
    int64_t GetCompletedDatabaseGeneration() override { return mNode->mCompletedDatabaseGeneration.load(); }
    FrameDatabase GetDatabase() override
    {
        std::lock_guard lock(mNode->mDatabaseMutex);
        return FrameDatabase{mNode->mDatabaseGeneration.load(), mNode->mFrameDB};
    }

private:
    AnalyzerNode* mNode;
};

VARNEL_DEFINE_TYPE_NAME(AnalyzerNode, "Varnel::Graph::AnalyzerNode")

std::vector<std::unique_ptr<Converter>> AnalyzerNode::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<LegacyAnalyzerActions::LoadAnalyzers>>());
    converters.push_back(std::make_unique<SerializeConverter<LegacyAnalyzerActions::LoadAnalyzersResult>>());
    converters.push_back(std::make_unique<SerializeConverter<LegacyAnalyzerActions::SelectAnalyzer>>());
    converters.push_back(std::make_unique<SerializeConverter<LegacyAnalyzerActions::OpenDatabase>>());
    converters.push_back(std::make_unique<SerializeConverter<LegacyAnalyzerActions::SetAnalyzerSettings>>());
    converters.push_back(std::make_unique<SerializeConverter<LegacyAnalyzerActions::StartAnalysis>>());
    converters.push_back(std::make_unique<SerializeConverter<LegacyAnalyzerActions::StopAnalysis>>());
    converters.push_back(std::make_unique<SerializeConverter<LegacyAnalyzerActions::StartExport>>());
    converters.push_back(std::make_unique<SerializeConverter<LegacyAnalyzerActions::StopExport>>());
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerNodeState>>());
    for (auto& converter : GetAnalyzerRenderConverters()) {
        converters.push_back(std::move(converter));
    }
    return converters;
}

AnalyzerNode::AnalyzerNode()
    : ConvenienceKernel(TypeName()), mDeviceCollection(this), mStreamExecutor(AcquireAnalyzerStreamExecutor())
{
}

AnalyzerNode::~AnalyzerNode()
{
    CancelExport();
    CancelAnalysis();
    AnalyzerResults* results = nullptr;
    {
        std::lock_guard inUse(mResultsInUseMutex);
        std::lock_guard lock(mResultsMutex);
        std::swap(results, mResults);
        mProgressResults.store(nullptr);
    }
    if (results != nullptr) {
        ReportMemory(-results->GetAnalyzerResultsData().GetMemoryBytes());
        results->GetAnalyzerResultsData().DisconnectCallbacks();
    }
    mCollectionRegistrations.clear();
    ReleaseSelectedAnalyzer();
    if (!mState.mNamedPipeIdentifier.empty()) {
        ReleasePipeIdentifier(mState.mNamedPipeIdentifier);
    }
}

KernelConfiguration AnalyzerNode::Initialize(DependencyInjector injector, Configuration configuration)
{
    RegisterRequestHandler(this, &AnalyzerNode::HandleStopExecution);
    RegisterRequestHandler(this, &AnalyzerNode::HandleSetDiscardData);
    RegisterRequestHandler(this, &AnalyzerNode::HandleLoadAnalyzers);
    RegisterRequestHandler(this, &AnalyzerNode::HandleSelectAnalyzer);
    RegisterRequestHandler(this, &AnalyzerNode::HandleOpenDatabase);
    RegisterRequestHandler(this, &AnalyzerNode::HandleSetAnalyzerSettings);
    RegisterRequestHandler(this, &AnalyzerNode::HandleStartExport);
    RegisterRequestHandler(this, &AnalyzerNode::HandleStopExport);
    RegisterRequestHandler(this, &AnalyzerNode::HandleStartAnalysis);
    RegisterRequestHandler(this, &AnalyzerNode::HandleStopAnalysis);
    RegisterPipeHandler(this, &AnalyzerNode::HandleRenderRequest);

    if (mState.mNamedPipeIdentifier.empty()) {
        mState.mNamedPipeIdentifier = DrawPipeIdentifier();
    }
    mInjector = injector;
    mMemoryUsageCallback = configuration;
    mDataCollectionManager = injector.Get<DataCollectionManager>();

    try {
        mNamedPipe = CreateNamedPipe(mState.mNamedPipeIdentifier);
    } catch (const std::runtime_error& error) {
        VARNEL_LOG_WARN(Loggers::analyzer,
                        "Failed to create named pipe. Terminal mode will be disabled for this capture. {}",
                        error.what());
        mNamedPipe.reset();
    }

    KernelConfiguration result;
    result.inputs["requests"] = KernelPortSpec{
        0, {"Varnel::Graph::AnalyzerRenderRequestData", "Varnel::Graph::AnalyzerListRequestData"}};
    result.outputs["results"] = KernelPortSpec{
        0, {"Varnel::Graph::AnalyzerRenderResultData", "Varnel::Graph::AnalyzerListResultData"}};
    result.api = std::make_shared<NodeApi>(this);
    return result;
}

std::shared_ptr<const ConvertableObject> AnalyzerNode::GetState()
{
    return std::make_shared<AnalyzerNodeState>(mState);
}

void AnalyzerNode::ResultsChanged(AnalyzerResults* results)
{
    // Called from inside the analyzer library: nothing may escape. The
    // results' own callback lock is never taken under mResultsMutex: their
    // destroy callback comes here holding it.
    try {
        AnalyzerResults* old = nullptr;
        {
            // Waits for a render or text that still uses the old results.
            std::lock_guard inUse(mResultsInUseMutex);
            std::lock_guard lock(mResultsMutex);
            old = mResults;
            mResultsGeneration.fetch_add(1);
            mResults = results;
            mProgressResults.store(results);
        }
        if (old != nullptr) {
            AnalyzerResultsData& data = old->GetAnalyzerResultsData();
            ReportMemory(-data.GetMemoryBytes());
            data.DisconnectCallbacks();
        }
        if (results != nullptr) {
            AnalyzerResultsData& data = results->GetAnalyzerResultsData();
            ReportMemory(data.GetMemoryBytes());
            data.SetMemoryChangeCallback([this](int64_t delta) { ReportMemory(delta); });
            data.SetAddMarkerChannelCallback(
                [this](const ::Channel& channel) { MarkerAddedOnChannel(static_cast<int32_t>(channel.mChannelIndex)); });
            data.SetDestroyCallback([this, results] {
                bool current = false;
                {
                    std::lock_guard lock(mResultsMutex);
                    current = mResults == results;
                }
                if (current) {
                    ResultsChanged(nullptr);
                }
            });
            data.SetReportProgressCallback(
                [this](int64_t sample) { ProgressUpdated(false, static_cast<uint64_t>(sample)); });
            std::optional<SamplingConfiguration> sampling;
            {
                std::lock_guard samplingLock(mRunDataMutex);
                sampling = mSamplingConfiguration;
            }
            if (sampling) {
                data.SetSamplingConfiguration(*sampling);
            }
        }
        mResultsChangedCallbacks.InvokeCallbacks();
    } catch (const std::exception& error) {
        VARNEL_LOG_ERROR(Loggers::analyzer, "handling new analyzer results failed: {}", error.what());
    }
}

void AnalyzerNode::ReportMemory(int64_t delta)
{
    if (mMemoryUsageCallback.updateQueuedBytes && delta != 0) {
        mMemoryUsageCallback.updateQueuedBytes(delta);
    }
}

void AnalyzerNode::MarkerAddedOnChannel(int32_t channel)
{
    if (channel >= 0 && channel < 64) {
        const uint64_t bit = uint64_t{1} << channel;
        if ((mMarkedChannels.load(std::memory_order_relaxed) & bit) != 0 || (mMarkedChannels.fetch_or(bit) & bit) != 0) {
            return;
        }
    }
    SendFunctionToSelf([this, channel] {
        if (!mState.mCurrentAnalyzer) {
            return;
        }
        if (auto* ready = std::get_if<LegacyAnalyzer::Analyzer::AnalyzerReady>(&mState.mCurrentAnalyzer->mState)) {
            LegacyAnalyzer::AddChannelWithMarker(ready->mChannelsWithMarkers, channel);
        }
        NotifyStateChanged();
    });
}

void AnalyzerNode::ReportProgress(uint64_t sample)
{
    ProgressUpdated(false, sample);
}

void AnalyzerNode::HandleStopExecution(const NodeActions::StopExecution& /*request*/)
{
    CancelExport();
    CancelAnalysis();
}

void AnalyzerNode::HandleSetDiscardData(const StoreActions::SetDiscardData& request)
{
    // One node mutex at a time: the configuration is read before the results
    // are locked.
    std::optional<SamplingConfiguration> cached;
    {
        std::lock_guard samplingLock(mRunDataMutex);
        cached = mSamplingConfiguration;
    }
    std::lock_guard lock(mResultsMutex);
    if (mResults == nullptr) {
        return;
    }
    // A time before sample zero would wrap the unsigned sample number: it
    // bounds at sample zero instead.
    const auto sampleOf = [&cached](const GraphTime& time) {
        if (!cached) {
            throw std::runtime_error("CreateChannelData had not already cached the sampling configuration when "
                                     "GetSamplingConfiguration was called");
        }
        const SamplingConfiguration& sampling = *cached;
        return static_cast<uint64_t>(
            std::max<int64_t>(0, GraphTimeToSampleNumber(time, sampling.mSampleZeroTime, sampling.mSampleRate)));
    };
    AnalyzerResultsData& data = mResults->GetAnalyzerResultsData();
    if (request.mBegin) {
        data.DiscardFramesOlderThan(sampleOf(*request.mBegin));
    }
    if (request.mEnd) {
        data.DiscardFramesNewerThan(sampleOf(*request.mEnd));
    }
}

void AnalyzerNode::HandleOpenDatabase(const LegacyAnalyzerActions::OpenDatabase& request)
{
    mState.mDatabasePath = request.mDatabasePath;
    NotifyStateChanged();
}

void AnalyzerNode::HandleStartAnalysis(const LegacyAnalyzerActions::StartAnalysis& request)
{
    mPublishFramesV2.store(request.mPublishFramesV2);
    StartAnalysis(request);
}

void AnalyzerNode::HandleStopAnalysis(const LegacyAnalyzerActions::StopAnalysis& /*request*/)
{
    StopAnalysis();
}

void AnalyzerNode::WakeAnalysis()
{
    {
        std::lock_guard lock(mWakeMutex);
    }
    mWakeCondition.notify_all();
}

} // namespace Varnel::Graph
