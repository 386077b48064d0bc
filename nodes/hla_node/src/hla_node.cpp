/*
 * Keeps a HighLevelAnalyzer in step with the chosen entry point, its settings and the upstream
 * frames, and runs it in short passes on the node's mailbox. Load, settings and upstream changes
 * all go through UpdateAnalyzer, which rebuilds the instance or supplies what it still lacks.
 * HandleWorkRequest drives the analysis: it runs ProcessBatch, flushes the terminal pipe, delivers
 * pending callbacks and posts the next request. Each build attempt raises mAnalyzerGeneration, and
 * mCompletedGeneration is set to it when that attempt has finished or failed, so equal values mean
 * done. UpdateState publishes the outcome as a fresh state.
 */
#include "hla_node/hla_node.h"

#include "hla_node/hla_node_render.h"
#include "hla_node_terminal_pipe.h"

#include "graph_data/analyzer_render_messages.h"
#include "named_pipe/named_pipe.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"
#include "varnel_python/manager.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

namespace {

// Handed to ProcessFrames as its time limit; short passes let render requests and other messages
// in between.
constexpr int64_t kPassBudgetMs = 15;
// 100 ms. New frames are found by polling, so an idle node may notice them only after about this
// long.
constexpr std::chrono::microseconds kIdleDelay{100000};
constexpr std::chrono::milliseconds kPipeOnlyDelay{10};
// Pipe names drawn before the node gives up on a terminal pipe.
constexpr int kPipeCreationAttempts = 8;

std::mutex gPipeIdentifiersMutex;  // guards the set and the generator below
std::set<std::string> gPipeIdentifiers;
std::mt19937& PipeIdentifierGenerator()
{
    static std::mt19937 generator{std::random_device{}()};
    return generator;
}

} // namespace

// Draws until a name is new to this process, such as "VarnelHla-42". There are 100000 names, so
// the loop relies on some being free, and each name drawn must be given back through
// ReleaseHlaPipeIdentifier.
std::string DrawHlaPipeIdentifier()
{
    std::lock_guard lock(gPipeIdentifiersMutex);
    std::uniform_int_distribution<int> number(0, 99999);
    for (;;) {
        std::string identifier = "VarnelHla-" + std::to_string(number(PipeIdentifierGenerator()));
        if (gPipeIdentifiers.insert(identifier).second) {
            return identifier;
        }
    }
}

void ReleaseHlaPipeIdentifier(const std::string& identifier)
{
    std::lock_guard lock(gPipeIdentifiersMutex);
    gPipeIdentifiers.erase(identifier);
}

VARNEL_DEFINE_TYPE_NAME(HlaNode, "Varnel::Graph::HlaNode")

std::vector<std::unique_ptr<Converter>> HlaNode::GetConverters()
{
    return GetHlaNodeConverters();
}

HlaNode::HlaNode() : ConvenienceKernel(TypeName())
{
    // Another process may hold a name this process has not handed out.
    std::string lastError;
    // Each failed attempt gives its name back before drawing another, so at most one stays
    // reserved. If all attempts fail, the last name remains in mNamedPipeIdentifier, and the
    // destructor releases it.
    for (int attempt = 0; attempt < kPipeCreationAttempts && mNamedPipe == nullptr; ++attempt) {
        if (!mNamedPipeIdentifier.empty()) {
            ReleaseHlaPipeIdentifier(mNamedPipeIdentifier);
        }
        mNamedPipeIdentifier = DrawHlaPipeIdentifier();
        try {
            mNamedPipe = std::make_unique<HlaTerminalPipe>(CreateNamedPipe(mNamedPipeIdentifier), mNamedPipeIdentifier);
        } catch (const std::exception& error) {
            lastError = error.what();
        }
    }
    if (mNamedPipe == nullptr) {
        VARNEL_LOG_INFO(Loggers::main,
                        "Failed to create named pipe. Terminal mode will be disabled for this capture. {}", lastError);
    } else {
        (void)mNamedPipe->TryConnect();  // starts waiting for a reader
    }
    mState.mNamedPipeIdentifier = mNamedPipeIdentifier;
}

// The order matters. The API is detached first, with the final generations, and the upstream
// callback goes next so that it posts nothing more to this node. The analyzer holds a plain
// pointer to the pipe and may print while it is torn down, so it goes before the pipe. The name is
// released last, when the pipe that used it is gone.
HlaNode::~HlaNode()
{
    if (mApi) {
        mApi->Detach(mAnalyzerGeneration, mCompletedGeneration.load());
    }
    mUpstreamRegistration.Reset();
    {
        std::lock_guard lock(mMutex);
        DestroyAnalyzer();
    }
    mNamedPipe.reset();
    ReleaseHlaPipeIdentifier(mNamedPipeIdentifier);
}

KernelConfiguration HlaNode::Initialize(DependencyInjector injector, Configuration /*configuration*/)
{
    RegisterPipeHandler<AnalyzerRenderRequestData>(this, &HlaNode::HandleRenderRequest, PipeHandlerOptions{});
    RegisterRequestHandler(this, &HlaNode::HandleLoadAnalyzer);
    RegisterRequestHandler(this, &HlaNode::HandleSetSettings);
    RegisterRequestHandler(this, &HlaNode::HandleWorkRequest);
    // Starts the chain of work requests; from here on HandleWorkRequest posts each successor
    // itself.
    SendRequestToSelf(std::make_unique<WorkRequest>(), MessageParams{kIdleDelay, {}});
    mPythonManager = injector.Get<Python::PythonManager>();

    KernelConfiguration result;
    result.inputs["requests"] = KernelPortSpec{0, {*AnalyzerRenderRequestData::TypeName()}};
    result.outputs["results"] = KernelPortSpec{0, {*AnalyzerRenderResultData::TypeName()}};
    // The node keeps a reference too, because its destructor has to detach the API from an object
    // that others may still hold.
    mApi = std::make_shared<HlaNodeApi>(this);
    result.api = mApi;
    return result;
}

// Hands out a copy, so a state already given to a caller does not change with the next
// UpdateState.
std::shared_ptr<const ConvertableObject> HlaNode::GetState()
{
    return std::make_shared<HlaNodeState>(mState);
}

void HlaNode::HandleLoadAnalyzer(const HlaNodeActions::LoadAnalyzer& action)
{
    ++mUpdateCount;
    mRootPath = action.mRootPath;
    mEntryPoint = action.mEntryPoint;
    // The old values belong to the previous analyzer; the new one waits without an instance of its
    // class until SetSettings arrives.
    mSettings.reset();
    // Rebuilds even when path and entry point are the same, so loading again gives a fresh
    // analyzer.
    UpdateAnalyzer(true);
    UpdateState();
}

void HlaNode::HandleSetSettings(const HlaNodeActions::SetSettings& action)
{
    // An instance takes settings once: settings given again rebuild it.
    const bool recreate = mSettings.has_value();
    ++mUpdateCount;
    mSettings = action.mSettings;
    UpdateAnalyzer(recreate);
    UpdateState();
}

// The type is checked before anything is changed, so an API of the wrong kind leaves the current
// upstream connected.
void HlaNode::SetApi(std::shared_ptr<Api> api, uint64_t /*index*/)
{
    auto upstream = std::dynamic_pointer_cast<AnalyzerApi>(std::move(api));
    if (upstream == nullptr) {
        throw std::runtime_error("Received unexpected api type");
    }
    ++mUpdateCount;
    const uint64_t epoch = ++mApiEpoch;
    mUpstreamRegistration.Reset();
    mUpstreamApi = std::move(upstream);
    // The callback only posts to the mailbox, so the node's members are touched there and not on
    // the caller's thread. The epoch it carries marks which upstream it came from.
    mUpstreamRegistration = mUpstreamApi->RegisterResultsChangedCallback([this, epoch] {
        SendFunctionToSelf([this, epoch] { UpstreamFramesReplaced(epoch); });
    });
    // Read after registering: a replacement in between is either seen here or reported by the
    // callback. The other way round it could be missed.
    mUpstreamGeneration = mUpstreamApi->GetFramesV2Snapshot().mGeneration;
    UpdateAnalyzer(true);
    UpdateState();
}

void HlaNode::ClearApi(uint64_t /*index*/)
{
    ++mUpdateCount;
    // Makes messages already posted by the old upstream's callback stale, as
    // UpstreamFramesReplaced compares epochs.
    ++mApiEpoch;
    mUpstreamRegistration.Reset();
    mUpstreamApi.reset();
    {
        std::lock_guard lock(mMutex);
        DestroyAnalyzer();
    }
    UpdateState();
}

void HlaNode::UpstreamFramesReplaced(uint64_t epoch)
{
    if (epoch != mApiEpoch || mUpstreamApi == nullptr) {
        return;
    }
    ++mUpdateCount;
    const int64_t previous = mUpstreamGeneration;
    mUpstreamGeneration = mUpstreamApi->GetFramesV2Snapshot().mGeneration;
    // Rebuilds only if the generation has moved. A notice for a change that SetApi had already
    // read finds the same number and keeps the running analyzer.
    UpdateAnalyzer(mUpstreamGeneration != previous);
}

// Callers hold mMutex. The failure text goes with the instance, so the next one starts without an
// error.
void HlaNode::DestroyAnalyzer()
{
    mAnalyzer.reset();
    mInstanceFailure.reset();
}

void HlaNode::RecordInstanceFailure(const char* what)
{
    VARNEL_LOG_WARN(Loggers::python, "High-level analyzer {} failed: {}", mEntryPoint, what);
    mInstanceFailure = what;
}

// A recorded C++ exception takes precedence over the analyzer's own error. Without an analyzer it
// came from the constructor, which left the optional empty, so it counts as a load error;
// otherwise it happened later, as a runtime error.
HighLevelAnalyzer::ErrorType HlaNode::InstanceError() const
{
    if (mInstanceFailure) {
        return mAnalyzer ? HighLevelAnalyzer::ErrorType::RuntimeError : HighLevelAnalyzer::ErrorType::ModuleLoadError;
    }
    return mAnalyzer ? mAnalyzer->GetError() : HighLevelAnalyzer::ErrorType::None;
}

std::string HlaNode::InstanceErrorText() const
{
    if (mInstanceFailure) {
        return *mInstanceFailure;
    }
    return mAnalyzer ? mAnalyzer->GetErrorText() : std::string();
}

// Builds the analyzer if there is none, then supplies settings and input, each only if still
// lacking. That makes it fit to be called on every work pass with `recreate` false. Holds mMutex
// throughout, so it must not be called with that lock held.
void HlaNode::UpdateAnalyzer(bool recreate)
{
    std::lock_guard lock(mMutex);
    if (recreate && HasInstance()) {
        DestroyAnalyzer();
    }
    if (!HasInstance() && !mRootPath.empty() && !mEntryPoint.empty()) {
        // Raised before the attempt, so that a build that throws also has a generation of its own
        // to be reported as failed.
        ++mAnalyzerGeneration;
        // Only noted here: the callbacks run later, from the work pass, when mMutex is no longer
        // held.
        mFramesReplacedPending = true;
        try {
            mAnalyzer.emplace(*mPythonManager, std::filesystem::path(mRootPath), mEntryPoint,
                              mNamedPipe != nullptr ? mNamedPipe.get() : nullptr);
        } catch (const std::exception& error) {
            // A failure outside Python (for example an entry point without a
            // dot) fails this generation like a class that does not load.
            RecordInstanceFailure(error.what());
        }
    }
    if (!mAnalyzer || mInstanceFailure || mAnalyzer->GetError() != HighLevelAnalyzer::ErrorType::None) {
        return;
    }
    try {
        if (!mAnalyzer->HasSettings() && mSettings) {
            mAnalyzer->SetSettings(*mSettings);
            // An analyzer with an error throws when given its input, so the step below must be
            // skipped.
            if (mAnalyzer->GetError() != HighLevelAnalyzer::ErrorType::None) {
                return;
            }
        }
        if (mUpstreamApi && mAnalyzer->GetInputCollection() == nullptr) {
            // An upstream without frames yet is no error; a later pass asks again.
            if (auto frames = mUpstreamApi->GetFramesV2Snapshot().mFrames) {
                mAnalyzer->SetAnalyzerDataCollection(std::move(frames));
            }
        }
    } catch (const std::exception& error) {
        RecordInstanceFailure(error.what());
    }
}

void HlaNode::UpdateState()
{
    // Starts from an empty state, so progress, capabilities and the like from a former analyzer
    // cannot linger.
    HlaNodeState state;
    state.mUpdateCount = mUpdateCount;
    state.mRootPath = std::filesystem::path(mRootPath);
    state.mEntryPoint = mEntryPoint;
    state.mError = HighLevelAnalyzer::ErrorType::None;
    state.mErrorMessage = std::string();
    state.mNamedPipeIdentifier = mNamedPipeIdentifier;
    if (HasInstance()) {
        const HighLevelAnalyzer::ErrorType error = InstanceError();
        if (error != HighLevelAnalyzer::ErrorType::None) {
            state.mError = error;
            state.mErrorMessage = mInstanceFailure ? *mInstanceFailure : mAnalyzer->GetErrorMessage();
            state.mErrorTraceback =
                mInstanceFailure ? std::vector<std::string>() : mAnalyzer->GetErrorTraceback();
        } else {
            // Empty values stand for a running instance without an error, as opposed to the None
            // and empty text set above when there is no instance.
            state.mError.reset();
            state.mErrorMessage.reset();
        }
        if (mAnalyzer) {
            if (const auto progress = mAnalyzer->GetProgress()) {
                state.mIsAnalyzing = true;
                state.mIntervalAvailableForProcessing = progress->mAvailable;
                state.mProcessedInterval = progress->mProcessed;
                state.mFramesAnalyzed = static_cast<int64_t>(progress->mFramesAnalyzed);
            }
            state.mCapabilities = HlaAnalyzerCapabilities{mAnalyzer->GetSettingDescriptors()};
            state.mConfiguration = HlaAnalyzerConfiguration{mAnalyzer->GetResultTypes()};
        }
        state.mAnalysisDone = mCompletedGeneration.load() == mAnalyzerGeneration;
    }
    mState = std::move(state);
    NotifyStateChanged();
    // Uses mState because `state` has been moved from; by now the new state is in place for
    // listeners that ask for it.
    mProcessedIntervalCallbacks.InvokeCallbacks(mState.mProcessedInterval);
}

// Asks for a pass when frames are unread, when an error or the end of the input has not been
// recorded for this generation, or when callbacks are still owed. The `incomplete` test lets an
// error count only until it is recorded; otherwise a failed analyzer would request passes without
// end.
bool HlaNode::HasPendingWork()
{
    const bool incomplete = mCompletedGeneration.load() != mAnalyzerGeneration;
    if (mAnalyzer && !mInstanceFailure && mAnalyzer->HasUnprocessedFrames()) {
        return true;
    }
    if (mUpstreamApi && HasInstance() && InstanceError() != HighLevelAnalyzer::ErrorType::None && incomplete) {
        return true;
    }
    if (mUpstreamApi && mAnalyzer && !mInstanceFailure && mAnalyzer->IsReady() &&
        mUpstreamApi->GetCompletedResultsGeneration() == mUpstreamGeneration && incomplete) {
        return true;
    }
    return mFramesReplacedPending || mAnalysisCompletePending || mAnalysisFailedPending.has_value();
}

void HlaNode::ProcessBatch()
{
    ++mUpdateCount;
    if (mUpstreamApi == nullptr) {
        return;
    }
    UpdateAnalyzer(false);
    if (HasInstance()) {
        // Read before ProcessFrames on purpose. If the upstream finishes during the pass, this
        // stays false and the next pass first reads the frames that came late; read afterwards, it
        // could complete the generation without them.
        const bool upstreamComplete =
            mUpstreamGeneration >= 0 && mUpstreamApi->GetCompletedResultsGeneration() == mUpstreamGeneration;
        bool more = false;
        if (mAnalyzer && !mInstanceFailure) {
            try {
                (void)mAnalyzer->ProcessFrames(kPassBudgetMs, &more);  // failures show in GetError
            } catch (const std::exception& error) {
                RecordInstanceFailure(error.what());
            }
        }
        if (InstanceError() != HighLevelAnalyzer::ErrorType::None) {
            if (mCompletedGeneration.load() != mAnalyzerGeneration) {
                // Records a failure once per generation, and before the callbacks run, so that a
                // listener finds the generation already completed.
                mCompletedGeneration.store(mAnalyzerGeneration);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                mAnalysisCompletePending = true;
                mAnalysisFailedPending = InstanceErrorText();
            }
        } else if (upstreamComplete && !more) {
            mCompletedGeneration.store(mAnalyzerGeneration);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            mAnalysisCompletePending = true;
        }
    }
    UpdateState();
}

// Each flag is cleared before its callbacks run, so one that throws is not repeated, while flags
// further down stay set and bring the next pass. A failed load can owe all three, in this order:
// frames replaced, failed, complete.
void HlaNode::InvokePendingCallbacks()
{
    if (std::exchange(mFramesReplacedPending, false)) {
        mFramesReplacedCallbacks.InvokeCallbacks();
    }
    if (auto failure = std::exchange(mAnalysisFailedPending, std::nullopt)) {
        mAnalysisFailedCallbacks.InvokeCallbacks(*failure);
    }
    if (std::exchange(mAnalysisCompletePending, false)) {
        mAnalysisCompleteCallbacks.InvokeCallbacks();
    }
}

void HlaNode::HandleWorkRequest(const WorkRequest& /*request*/)
{
    MessageParams next;
    try {
        const bool analyzerWork = HasPendingWork();
        const bool pipeWork = mNamedPipe != nullptr && mNamedPipe->HasOutputInFlight();
        if (!analyzerWork && !pipeWork) {
            next.mDelay = kIdleDelay;
        } else {
            // A reader that does not read must not keep the worker busy.
            if (!analyzerWork) {
                next.mDelay = kPipeOnlyDelay;
            }
            try {
                ProcessBatch();
            } catch (const std::exception& error) {
                // The analyzer's own exceptions are recorded inside; this is
                // the upstream's or the state's.
                VARNEL_LOG_WARN(Loggers::python, "High-level analyzer work pass failed: {}", error.what());
            }
            // Outside the inner try, so output and callbacks still go out after a failed batch.
            if (mNamedPipe != nullptr && mNamedPipe->TryConnect()) {
                (void)mNamedPipe->Flush(0);  // false: a write is still on its way
            }
            InvokePendingCallbacks();
        }
    } catch (const std::exception& error) {
        VARNEL_LOG_WARN(Loggers::python, "High-level analyzer work pass failed: {}", error.what());
    }
    // Outside the try, so that an exception in a pass cannot break the chain. Each request handled
    // posts exactly one successor.
    SendRequestToSelf(std::make_unique<WorkRequest>(), std::move(next));
}

// An answer is sent in any case, with the request's id, so the viewer is not left waiting. Only
// the presence of an analyzer is checked, so one that has failed still shows the frames in its
// output collection.
void HlaNode::HandleRenderRequest(const std::string& /*port*/, uint64_t pipeIndex,
                                  std::shared_ptr<const AnalyzerRenderRequestData> request)
{
    auto answer = std::make_shared<AnalyzerRenderResultData>();
    answer->mId = request->mId;
    if (mAnalyzer) {
        answer->mResult = RenderHlaFrames(*request, mAnalyzer->GetOutputCollection());
    }
    SendPipeDataToIndex("results", pipeIndex, std::move(answer));
}

} // namespace Varnel::Graph
