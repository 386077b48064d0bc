#include "automation_app/session.h"

#include "automation_app/app.h"

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "session/data_collection_manager.h"
#include "session/trigger_api.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"
#include "trigger_data/trigger_data_collection.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"
#include "waveform_data/waveform_data_collection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <utility>

namespace Varnel::Automation {
namespace {

using Graph::SamplingConfiguration;

constexpr const char* kFullBufferMessage =
    "The capture buffer filled before the capture finished. The partial capture is still available to "
    "export or save; reduce the sample rates or capture duration, or increase the capture buffer size.";
// A full capture whose buffer cannot hold one sample of every channel
// together: its cut to the buffer leaves it nothing to export.
constexpr const char* kNoSharedSampleMessage =
    "The capture buffer filled before every channel held a sample. The capture holds no data to export or "
    "save; increase the capture buffer size or record fewer channels.";
const DataId kTriggersId("triggers");
// How long a full MSO capture waits for its channels that lag behind the data
// that filled its buffer to move on towards it; the stop then takes their
// last samples up to it. Longer than a simulation slice takes on a loaded
// machine in a sanitizer build (half a second and more), which a channel
// waits through without moving.
constexpr double kFillCatchUpSeconds = 1.0;
// ... and at most this long in all, however they move: a channel that
// creeps on (a loaded machine) cannot hold the capture open. The stop then
// takes their last samples up to the fill.
constexpr double kFillCatchUpMostSeconds = 2.0;
// The rounds in which a full capture's end moves back to its buffer.
constexpr int kFitRounds = 8;
// How far before its end the buffer's trim may cut a waveform channel that
// lags the others: it keeps its last group of samples.
constexpr double kWaveformLastSamplesSeconds = 1e-9;

CaptureError InvalidRequest(const char* message) { return {CaptureError::kInvalidRequest, message}; }

bool IsTriggerMode(const CaptureMode& mode) { return mode.index() == 2 || mode.index() == 3; }

// MSO trigger mode with an analog trigger.
bool IsMsoAnalog(const CaptureMode& mode)
{
    const auto* mso = std::get_if<MsoTriggerCaptureMode>(&mode);
    return mso != nullptr && !mso->mDigitalTrigger;
}

const MsoTriggerCaptureMode* MsoDigital(const CaptureMode& mode)
{
    const auto* mso = std::get_if<MsoTriggerCaptureMode>(&mode);
    return mso != nullptr && mso->mDigitalTrigger ? mso : nullptr;
}

// The bytes of the chunk that holds the last sample of an analog channel:
// what a cut at its end may keep past it.
uint64_t LastChunkBytes(Graph::AnalogDataCollection& collection)
{
    const auto reader = collection.GetReader();
    const Graph::SampleInterval samples = reader.GetSampleInterval();
    if (!(samples.mBegin < samples.mEnd)) {
        return 0;
    }
    const auto& chunk = reader.ChunkAt(reader.ChunkIndexForSample(samples.mEnd - 1));
    return chunk.mData ? chunk.mData->SizeInBytes() : 0;
}

// A whole number held in a double as int64, or nothing outside its range.
std::optional<int64_t> WholeSamples(double samples)
{
    if (!(samples >= -0x1p63 && samples < 0x1p63)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(samples);
}

} // namespace

Session::Session(App& app, SessionId id, DependencyInjector injector, Devices devices)
    : mApp(app)
    , mSessionId(id)
    , mInjector(std::move(injector))
    , mSignal(app, id, [](Session& session) {
        session.ReevaluateMemory();
        session.ReevaluateCapture();
    })
{
    if (devices == Devices::Use) {
        mCaptureSystem.emplace(app, mInjector);
    }
    mCapture.mDataCollections = std::make_shared<DataCollectionManager>(mInjector);
    mAnalyzerIds = std::make_shared<AnalyzerIdAllocator>();
    const auto paths = app.GetAnalyzerPaths();
    mAnalyzers = std::make_shared<AnalyzerSystem>(
        mInjector, std::vector<std::filesystem::path>(paths.begin(), paths.end()), mAnalyzerIds);
    mHlas = std::make_shared<HlaSystem>(mAnalyzerIds);
    PointAnalyzersAtCapture();
}

Session::~Session()
{
    (void)Close();  // nobody is left to read the result
}

std::optional<GraphTime> Session::Capture::TriggerTime() const
{
    if (!mTriggerSeconds) {
        return std::nullopt;
    }
    return mStartTime + *mTriggerSeconds;
}

void Session::AssertOnAppThread() const
{
    VARNEL_ASSERT(mApp.IsOnAppThread(), "Session methods must run on the App thread");
}

Outcome Session::Close()
{
    AssertOnAppThread();
    Outcome stopped = Stop();
    mOpen = false;
    mCaptureSystem.reset();
    return stopped;
}

Outcome Session::AdoptLoadedCapture(LoadedCapture loaded)
{
    AssertOnAppThread();
    if (!mOpen) {
        return InvalidRequest("The session has been closed.");
    }
    if (IsCapturing()) {
        return InvalidRequest("A capture is already running on this session.");
    }
    mCapture.mCaptureId = mNextCaptureId++;
    mCapture.mDataSources = std::move(loaded.mDataSources);
    mCapture.mEnabledDataIds = std::move(loaded.mEnabledDataIds);
    mCapture.mDeviceId = loaded.mDeviceId;
    mCapture.mStartTime = loaded.mStartTime;
    mCapture.mTriggerSeconds = loaded.mTriggerSeconds;
    mCapture.mSourceMetadata = std::move(loaded.mSourceMetadata);
    mCapture.mLoadedMetadata = std::move(loaded.mMetadata);
    mCapture.mLoadedChannelIdentities = std::move(loaded.mChannelIdentities);
    mCapture.mStopReason = StopReason::Completed;
    PointAnalyzersAtCapture();
    return {};
}

void Session::HandleDeviceError(uint64_t captureId, std::string message)
{
    AssertOnAppThread();
    if (captureId != mCapture.mCaptureId || !IsCapturing()) {
        return;
    }
    mCapture.mError = std::move(message);
    mCapture.mStopReason = StopReason::DeviceError;
    ResolveWaiters(StopOutcome());
}

void Session::PointAnalyzersAtCapture()
{
    AssertOnAppThread();
    std::vector<DataId> digital;
    for (const DataSourceDescription& source : mCapture.mDataSources) {
        if (source.mType == DataSourceType::Digital) {
            digital.push_back(source.mDataId);
        }
    }
    const bool isKavro = !std::holds_alternative<MsoCaptureSourceMetadata>(mCapture.mSourceMetadata);
    mAnalyzers->PointAtCapture(mCapture.mDataCollections, std::move(digital), isKavro);
    mHlas->SetCaptureData(mCapture.mDataCollections);
}

void Session::ResolveWaiters(const Outcome& outcome)
{
    std::vector<std::promise<Outcome>> waiters = std::move(mWaiters);
    mWaiters.clear();
    for (auto& waiter : waiters) {
        waiter.set_value(outcome);
    }
}

Outcome Session::Start(CaptureConfiguration configuration)
{
    AssertOnAppThread();
    if (!mOpen) {
        return InvalidRequest("The session has been closed.");
    }
    if (!mCaptureSystem) {
        return InvalidRequest("The session has no devices to capture with.");
    }
    if (IsCapturing()) {
        return InvalidRequest("A capture is already running on this session.");
    }
    if (const auto* timed = std::get_if<TimedCaptureMode>(&configuration.mCaptureMode)) {
        if (!(timed->mDurationSeconds > 0.0)) {
            return InvalidRequest("Capture duration must be greater than zero.");
        }
    }
    if (!std::isfinite(configuration.mTrimDurationSeconds) || configuration.mTrimDurationSeconds < 0.0) {
        return InvalidRequest("Capture trim duration must be finite and non-negative.");
    }

    auto dataCollections = std::make_shared<DataCollectionManager>(mInjector);
    // A capture that ends when its buffer fills stops writing there, however
    // late the memory check comes; a manual one drops its oldest data instead.
    if (!std::holds_alternative<ManualCaptureMode>(configuration.mCaptureMode)) {
        dataCollections->SetCapacity(configuration.mBufferSizeBytes);
    }
    auto triggerApi = std::make_shared<Graph::TriggerApi>(dataCollections);
    const uint64_t captureId = mNextCaptureId++;

    // A source that throws must not keep the devices: stop and release, then
    // let the exception go on to the caller, which closes the session.
    try {
        return StartAcquired(std::move(configuration), captureId, std::move(dataCollections),
                             std::move(triggerApi));
    } catch (...) {
        if (mCaptureSystem->GetState() == CaptureSystem::State::Capturing) {
            (void)mCaptureSystem->Stop();
        }
        (void)mCaptureSystem->Release();
        throw;
    }
}

Outcome Session::StartAcquired(CaptureConfiguration configuration, uint64_t captureId,
                               std::shared_ptr<DataCollectionManager> dataCollections,
                               std::shared_ptr<Graph::TriggerApi> triggerApi)
{
    if (auto acquired = mCaptureSystem->Acquire(); !acquired.HasValue()) {
        return acquired;
    }

    App& app = mApp;
    const SessionId sessionId = mSessionId;
    auto onData = [signal = mSignal] { signal.Signal(); };
    auto onTrigger = [&app, sessionId, captureId](GraphTime time) {
        app.Post([sessionId, captureId, time](App::Context& context) {
            if (Session* session = context.FindSession(sessionId)) {
                session->HandleTrigger(captureId, time);
            }
        });
    };
    auto onDeviceError = [&app, sessionId, captureId](std::string message) {
        app.Post([sessionId, captureId, message = std::move(message)](App::Context& context) mutable {
            if (Session* session = context.FindSession(sessionId)) {
                session->HandleDeviceError(captureId, std::move(message));
            }
        });
    };
    auto started = mCaptureSystem->Start(*dataCollections, triggerApi, std::move(onData), std::move(onTrigger),
                                         std::move(onDeviceError));
    if (!started.HasValue()) {
        (void)mCaptureSystem->Release();  // the Start error is the one to report
        return started.Error();
    }
    StartedCapture& capture = started.Value();

    std::optional<DigitalTriggerConfiguration> pendingTrigger;
    if (const auto* digital = std::get_if<DigitalTriggerCaptureMode>(&configuration.mCaptureMode)) {
        pendingTrigger = digital->mTrigger;
    } else if (auto* mso = std::get_if<MsoTriggerCaptureMode>(&configuration.mCaptureMode)) {
        if (!mso->mDigitalTrigger && capture.mDigitalTrigger) {
            mso->mDigitalTrigger = std::move(capture.mDigitalTrigger);
        }
        pendingTrigger = mso->mDigitalTrigger;
    }
    TriggerChannels triggerChannels;
    if (pendingTrigger) {
        auto collected = CollectTriggerChannels(*dataCollections, *pendingTrigger);
        if (!collected.HasValue()) {
            // The channel error is the one to report.
            (void)mCaptureSystem->Stop();
            (void)mCaptureSystem->Release();
            return collected.Error();
        }
        triggerChannels = std::move(collected).Value();
    }

    mCapture = Capture{};
    mCapture.mCaptureId = captureId;
    mCapture.mConfiguration = std::move(configuration);
    mCapture.mDataCollections = dataCollections;
    mCapture.mTriggerApi = std::move(triggerApi);
    mCapture.mDataSources = std::move(capture.mDataSources);
    mCapture.mSourceMetadata = std::move(capture.mSourceMetadata);
    mCapture.mDeviceId = capture.mDeviceId;
    mCapture.mStartTime = capture.mStartTime;
    for (const DataSourceDescription& source : mCapture.mDataSources) {
        if (dataCollections->Find_Digital(source.mDataId) || dataCollections->Find_Analog(source.mDataId) ||
            dataCollections->Find_Waveform(source.mDataId)) {
            mCapture.mEnabledDataIds.push_back(source.mDataId);
        }
    }
    mCapture.mPendingTrigger = std::move(pendingTrigger);
    mCapture.mTriggerChannels = std::move(triggerChannels);
    PointAnalyzersAtCapture();
    return {};
}

KeepWindow ComputeKeepWindow(const KeepWindowFacts& facts)
{
    const CaptureMode& mode = facts.mMode;
    const bool triggerMode = IsTriggerMode(mode);
    KeepWindow window;
    if (facts.mRange) {
        window.mBegin = facts.mRange->mBegin;
        window.mEnd = facts.mRange->mEnd;
    }
    std::optional<GraphTime> candidate;
    // An MSO trigger capture that holds its trigger keeps its window from
    // the pre-trigger time on, however it ended. A trim without a trigger
    // to count it from counts back from where the capture's data ends: the
    // end of its range when it got there, else where it filled its buffer
    // or was stopped, never an end it did not reach.
    if (const auto* msoTrigger = std::get_if<MsoTriggerCaptureMode>(&mode); msoTrigger != nullptr && facts.mTrigger) {
        candidate = *facts.mTrigger - msoTrigger->mPreTriggerSeconds;
    } else if (!(triggerMode && facts.mStopped) && facts.mTrimSeconds > 0.0) {
        if (triggerMode && facts.mTrigger) {
            candidate = *facts.mTrigger - facts.mTrimSeconds;
        } else if (facts.mDataEnd) {
            candidate = *facts.mDataEnd - facts.mTrimSeconds;
        } else {
            window.mTrimsFromDataEnd = true;
        }
    }
    if (candidate && (!window.mBegin || *window.mBegin < *candidate)) {
        window.mBegin = candidate;
    }
    // With an analog trigger the waveforms take no part in the data origin
    // that begins the range, so the triggered waveform may end before it:
    // their front is trimmed to the pre-trigger time alone.
    window.mWaveformBegin = IsMsoAnalog(mode) ? candidate : window.mBegin;
    for (std::optional<GraphTime>* begin : {&window.mBegin, &window.mWaveformBegin}) {
        if (*begin && facts.mTrigger && *facts.mTrigger < **begin) {
            begin->reset();
        }
    }

    // The free-running waveforms of a timed capture, or of one on the MSO's
    // digital trigger, end at its end and begin at its begin, like every
    // other channel; a manual capture's run free too, and the trim cuts
    // inside the one it falls in, as the buffer's own trim does.
    const bool freeRunning = std::holds_alternative<TimedCaptureMode>(mode) || MsoDigital(mode) != nullptr;
    window.mCutWaveformsAtEnd = freeRunning || facts.mFull;
    window.mCutWaveformsAtBegin = freeRunning || std::holds_alternative<ManualCaptureMode>(mode);
    if (facts.mStopped && facts.mStopped->mKeepEnd && (!window.mEnd || *facts.mStopped->mKeepEnd < *window.mEnd)) {
        window.mEnd = facts.mStopped->mKeepEnd;
        window.mCutWaveformsAtEnd = window.mCutWaveformsAtEnd || facts.mStopped->mCutWaveforms;
    }
    return window;
}

Outcome Session::Stop()
{
    AssertOnAppThread();
    if (!IsCapturing()) {
        return {};
    }
    if (mCapture.mStopReason == StopReason::None) {
        VARNEL_ASSERT(!mCapture.mError, "A capture that saw a device error should have recorded a stop reason");
        mCapture.mStopReason = StopReason::Requested;
    }

    // Where the data ends: every sample comes in, the last ones of a stop
    // on request up to the stop or the end of the capture's range.
    std::optional<StopEnd> stopped;
    const Outcome stoppedSystem = TakeEverySample(stopped);
    bool full = mCapture.mStopReason == StopReason::MemoryLimit;
    // The trigger, looked for in all of that data; one past where the last
    // samples end is not in it.
    TakeHeldTrigger(stopped ? stopped->mKeepEnd : std::nullopt);

    // The keep window, first without a trim counted back from where the
    // data ends: the buffer decides that end.
    KeepWindowFacts facts{mCapture.mConfiguration.mCaptureMode,
                          mCapture.mConfiguration.mTrimDurationSeconds,
                          mCapture.TriggerTime(),
                          mCapture.mCaptureRange,
                          stopped,
                          full,
                          std::nullopt};
    KeepWindow window = ComputeKeepWindow(facts);
    TrimToKeepWindow(window);
    ReleaseTrimmedAnalogData();  // what the buffer holds is counted below
    // The buffer filled with data the capture does not keep (before its
    // window, or past its end while a channel lagged behind that end), and
    // every channel now reaches its end within the buffer: it is complete.
    if (full && KeepsItsWholeRange() && !HoldsMoreThanItsBuffer()) {
        mCapture.mStopReason = StopReason::Completed;
        full = false;
    }
    if (full) {
        EndAtTheBuffer(window.mEnd);
    } else if (!std::holds_alternative<MsoCaptureSourceMetadata>(mCapture.mSourceMetadata)) {
        // A Kavro's analog samples end a converter delay before the digital
        // ones of the same transfers: every channel ends where they do, and
        // a trim counts back from there.
        CutToTheSharedEnd(window.mEnd);
    }
    if (window.mTrimsFromDataEnd) {
        facts.mDataEnd = DataEndBefore(window.mEnd);
        const std::optional<GraphTime> end = window.mEnd;
        window = ComputeKeepWindow(facts);
        window.mEnd = end;  // as the buffer left it
        TrimToKeepWindow(window);
        ReleaseTrimmedAnalogData();
    }
    // Data past the capture's end takes no part in its buffer: a capture that
    // reached its end, or was stopped, is full when what it keeps is past
    // the buffer, and never ends OK so.
    if (!full && HoldsMoreThanItsBuffer()) {
        mCapture.mStopReason = StopReason::MemoryLimit;
        full = true;
        EndAtTheBuffer(window.mEnd);
    }

    // The outcome, from what the capture holds.
    SettleOutcome();
    if (mCapture.mStopReason == StopReason::MemoryLimit) {
        LogFullCapture();
    }
    const Outcome released = mCaptureSystem->Release();
    ResolveWaiters(StopOutcome());
    if (!stoppedSystem.HasValue()) {
        return stoppedSystem;
    }
    return released;
}

Outcome Session::TakeEverySample(std::optional<StopEnd>& stopped)
{
    // A capture stopped on request once its buffer had filled (while its
    // channels caught up with the data that filled it) ends as a full one.
    if (mCapture.mStopReason == StopReason::Requested && FilledBeforeItsEnd()) {
        mCapture.mStopReason = StopReason::MemoryLimit;
    }
    const bool mso = std::holds_alternative<MsoCaptureSourceMetadata>(mCapture.mSourceMetadata);
    if (mCapture.mStopReason == StopReason::Requested) {
        stopped = TakeLastSamples(mCapture.mCaptureRange ? mCapture.mCaptureRange->mEnd : std::nullopt);
        // The last samples passed the buffer: the stop raced its fill.
        if (FilledBeforeItsEnd()) {
            mCapture.mStopReason = StopReason::MemoryLimit;
        }
    } else if (mCapture.mStopReason == StopReason::MemoryLimit && mso) {
        // The channels still behind the data that filled the buffer take
        // their last samples up to it.
        if (const std::optional<GraphTime> fill = mCapture.mDataCollections->FillTime()) {
            (void)mCaptureSystem->TakeLastSamples(*fill);  // where they ended is read from the data
        }
    }
    // A Kavro source processes the transfers it still holds as it stops.
    return mCaptureSystem->Stop();
}

bool Session::KeepsItsWholeRange() const
{
    if (!mCapture.mCaptureRange || !mCapture.mCaptureRange->mEnd) {
        return false;
    }
    const auto held = HeldIntervals();
    std::size_t channels = 0;
    for (const DataId& id : mCapture.mEnabledDataIds) {
        channels += id == kTriggersId ? 0 : 1;
    }
    return !held.empty() && held.size() == channels &&
           std::all_of(held.begin(), held.end(), [&](const auto& channel) {
               return !(channel.second.mGraphInterval.mEnd < *mCapture.mCaptureRange->mEnd);
           });
}

bool Session::EveryChannelReachesItsEnd(const DataCollectionManagerState& state) const
{
    for (const DataId& id : CountedDataIds()) {
        const auto it = state.mDataIntervals.find(id);
        if (it == state.mDataIntervals.end() || !mCapture.mCaptureRange || !mCapture.mCaptureRange->mEnd ||
            it->second.mGraphInterval.mEnd < *mCapture.mCaptureRange->mEnd) {
            return false;
        }
    }
    return true;
}

void Session::TrimToKeepWindow(const KeepWindow& window)
{
    TrimToKeepWindow(window.mBegin, window.mWaveformBegin, window.mEnd, window.mCutWaveformsAtEnd,
                     window.mCutWaveformsAtBegin);
}

void Session::EndAtTheBuffer(std::optional<GraphTime>& keepEnd)
{
    // A full capture's channels stop taking data where the data that filled
    // its buffer ends, an MSO's each at its first slice past it (or where
    // its stream got to), a Kavro's within a portion of a transfer past it:
    // they all end where the first of them does, a window the full buffer
    // cut already cut there too.
    CutToTheSharedEnd(keepEnd);
    if (!keepEnd) {
        return;
    }
    // Channels that caught up with the data that filled the buffer hold
    // more than it: every channel is cut back to where their data takes it.
    const bool heldShared = EveryChannelHoldsData(CountedDataIds());
    FitToBuffer(*keepEnd);
    CutToTheSharedEnd(keepEnd);
    mCapture.mNoSharedSample = heldShared && !EveryChannelHoldsData(CountedDataIds());
}

void Session::SettleOutcome()
{
    // The last samples came after the last check: a manual capture is held
    // to its buffer once more. One that cannot drop data ends as it is.
    if (!std::holds_alternative<ManualCaptureMode>(mCapture.mConfiguration.mCaptureMode)) {
        return;
    }
    (void)TrimToBuffer();
    // The buffer took a channel's data (the device data waiting took nearly
    // all of it while the channel's processing lagged the others'), or
    // trimmed the others before that channel held any: the capture holds
    // nothing an export of every channel can read.
    if (mCapture.mStopReason != StopReason::MemoryLimit && !EveryChannelHoldsData(ChannelsAnExportReads())) {
        VARNEL_LOG_WARN(Loggers::automation, "Manual capture {} holds no shared data on every channel after "
                                             "its buffer's trims; it ends full",
                        mSessionId);
        mCapture.mStopReason = StopReason::MemoryLimit;
        mCapture.mNoSharedSample = true;
    }
}

void Session::LogFullCapture() const
{
    std::optional<GraphTime> begin;
    std::optional<GraphTime> latestEnd;
    for (const auto& [id, held] : HeldIntervals()) {
        if (!begin || held.mGraphInterval.mBegin < *begin) {
            begin = held.mGraphInterval.mBegin;
        }
        if (!latestEnd || *latestEnd < held.mGraphInterval.mEnd) {
            latestEnd = held.mGraphInterval.mEnd;
        }
    }
    VARNEL_LOG_INFO(Loggers::automation,
                    "Full capture {} holds {} bytes of its buffer of {}: its channels from {}, ending from {} to {}",
                    mSessionId, mCapture.mDataCollections->CapacityUsed(), mCapture.mConfiguration.mBufferSizeBytes,
                    begin, SharedDataEnd(), latestEnd);
}

StopEnd Session::TakeLastSamples(std::optional<GraphTime> keepEnd)
{
    // Up to the stop, or to the end of the capture's range when it has one
    // (a timed capture's, or a trigger capture's once its trigger came)
    // that comes first; a trigger capture stopped before its trigger has
    // none and ends at the stop like a manual one.
    const std::optional<GraphTime> reached = mCaptureSystem->TakeLastSamples(keepEnd);
    const auto* timed = std::get_if<TimedCaptureMode>(&mCapture.mConfiguration.mCaptureMode);
    // A timed capture stopped before every channel had data as far as the
    // session saw (one shorter than a step of its source): the last samples
    // tell where its duration begins.
    if (timed != nullptr && !mCapture.mCaptureRange) {
        if (const std::optional<GraphTime> origin = FindDataOrigin(mCapture.mDataCollections->GetState())) {
            keepEnd = origin->CheckedAdd(timed->mDurationSeconds);
        }
    }
    if (reached && (!keepEnd || *reached < *keepEnd)) {
        return {reached, true};
    }
    return {keepEnd, false};
}

std::vector<DataId> Session::ChannelsAnExportReads() const
{
    // Those the buffer's last trim found holding data, and every other that
    // has begun its stream (an export reads each that has, also an empty
    // one): not one whose stream has yet to start.
    std::vector<DataId> ids = mCapture.mTrimmedChannels;
    if (ids.empty()) {
        return ids;
    }
    const DataCollectionManagerState state = mCapture.mDataCollections->GetState();
    for (const DataId& id : CountedDataIds()) {
        if (state.mDataIntervals.contains(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    }
    return ids;
}

bool Session::EveryChannelHoldsData(const std::vector<DataId>& ids) const
{
    const DataCollectionManagerState state = mCapture.mDataCollections->GetState();
    std::optional<GraphTime> latestBegin;
    std::optional<GraphTime> earliestEnd;
    for (const DataId& id : ids) {
        const auto it = state.mDataIntervals.find(id);
        if (it == state.mDataIntervals.end()) {
            return false;
        }
        const Graph::GraphInterval& interval = it->second.mGraphInterval;
        if (!latestBegin || *latestBegin < interval.mBegin) {
            latestBegin = interval.mBegin;
        }
        if (!earliestEnd || interval.mEnd < *earliestEnd) {
            earliestEnd = interval.mEnd;
        }
    }
    return !latestBegin || *latestBegin < *earliestEnd;
}

std::optional<GraphTime> Session::DataEndBefore(std::optional<GraphTime> keepEnd) const
{
    std::optional<GraphTime> latest;
    const DataCollectionManagerState state = mCapture.mDataCollections->GetState();
    for (const DataId& id : mCapture.mEnabledDataIds) {
        auto it = state.mDataIntervals.find(id);
        if (it == state.mDataIntervals.end()) {
            continue;
        }
        const GraphTime end = it->second.mGraphInterval.mEnd;
        if (!latest || end > *latest) {
            latest = end;
        }
    }
    if (latest && keepEnd && *keepEnd < *latest) {
        return keepEnd;
    }
    return latest;
}

std::optional<GraphTime> Session::FindDataOrigin(const DataCollectionManagerState& state) const
{
    std::optional<GraphTime> latestBegin;
    for (const DataId& id : CountedDataIds()) {
        auto it = state.mDataIntervals.find(id);
        if (it == state.mDataIntervals.end()) {
            return std::nullopt;
        }
        const Graph::GraphInterval& interval = it->second.mGraphInterval;
        if (!(interval.mBegin < interval.mEnd)) {
            return std::nullopt;
        }
        if (!latestBegin || *latestBegin < interval.mBegin) {
            latestBegin = interval.mBegin;
        }
    }
    return latestBegin.value_or(mCapture.mStartTime);
}

void Session::TrimToKeepWindow(std::optional<GraphTime> keepBegin, std::optional<GraphTime> waveformKeepBegin,
                               std::optional<GraphTime> keepEnd, bool cutWaveformsAtEnd, bool cutWaveformsAtBegin)
{
    if (!keepBegin && !waveformKeepBegin && !keepEnd) {
        return;
    }
    DataCollectionManager& collections = *mCapture.mDataCollections;
    for (const DataId& id : mCapture.mEnabledDataIds) {
        if (auto digital = collections.Find_Digital(id)) {
            const std::optional<SamplingConfiguration> sampling = digital->GetReader().GetSamplingConfiguration();
            if (!sampling || sampling->mSampleRate == 0.0) {
                continue;
            }
            if (keepBegin) {
                VARNEL_LOG_DEBUG(Loggers::main, "Digital Trim: keep begin: {}", *keepBegin);
                digital->ReleaseBeforeThisSampleNumber(SampleAtOrAfter(*keepBegin, *sampling));
            }
            if (keepEnd) {
                VARNEL_LOG_DEBUG(Loggers::main, "Digital Trim: keep end: {}", *keepEnd);
                digital->ReleaseAtAndAfterThisSampleNumber(SampleAtOrAfter(*keepEnd, *sampling));
            }
        } else if (auto analog = collections.Find_Analog(id)) {
            const SamplingConfiguration sampling = analog->GetSamplingConfiguration();
            if (sampling.mSampleRate == 0.0) {
                continue;
            }
            if (keepBegin) {
                VARNEL_LOG_DEBUG(Loggers::main, "Analog Trim: keep begin: {}", *keepBegin);
                analog->ReleaseBefore(SampleAtOrAfter(*keepBegin, sampling));
            }
            if (keepEnd) {
                VARNEL_LOG_DEBUG(Loggers::main, "Analog Trim: keep end: {}", *keepEnd);
                // The analog release keeps the sample it is given, so one
                // sample lower drops exactly what the digital release drops.
                analog->ReleaseAtAndAfter(SampleAtOrAfter(*keepEnd, sampling) - 1);
            }
        } else if (auto waveform = collections.Find_Waveform(id)) {
            if (waveformKeepBegin) {
                VARNEL_LOG_DEBUG(Loggers::main, "Waveform Trim: keep begin: {}", *waveformKeepBegin);
                if (cutWaveformsAtBegin) {
                    waveform->CutBeforeThisTime(*waveformKeepBegin);
                } else {
                    waveform->ReleaseBeforeThisTime(*waveformKeepBegin);
                }
            }
            if (keepEnd) {
                VARNEL_LOG_DEBUG(Loggers::main, "Waveform Trim: keep end: {}", *keepEnd);
                if (cutWaveformsAtEnd) {
                    waveform->CutAtAndAfterThisTime(*keepEnd);
                } else {
                    waveform->ReleaseAtAndAfterThisTime(*keepEnd);
                }
            }
        }
    }
}

std::future<Outcome> Session::RegisterWait()
{
    AssertOnAppThread();
    if (IsCapturing() && !mCapture.mError) {
        mWaiters.emplace_back();
        return mWaiters.back().get_future();
    }
    std::promise<Outcome> ready;
    ready.set_value(StopOutcome());
    return ready.get_future();
}

Outcome Session::StopOutcome() const
{
    AssertOnAppThread();
    if (mCapture.mError) {
        return CaptureError{CaptureError::kDeviceError, *mCapture.mError};
    }
    if (mCapture.mStopReason == StopReason::MemoryLimit) {
        return CaptureError{CaptureError::kOutOfMemory,
                            mCapture.mNoSharedSample ? kNoSharedSampleMessage : kFullBufferMessage};
    }
    return {};
}

std::vector<DataId> Session::CountedDataIds() const
{
    const bool msoAnalog = IsMsoAnalog(mCapture.mConfiguration.mCaptureMode);
    std::vector<DataId> counted;
    for (const DataId& id : mCapture.mEnabledDataIds) {
        if (id == kTriggersId || (msoAnalog && mCapture.mDataCollections->Find_Waveform(id))) {
            continue;
        }
        counted.push_back(id);
    }
    return counted;
}

std::optional<GraphTime> Session::TriggerRangeEnd() const
{
    const CaptureMode& mode = mCapture.mConfiguration.mCaptureMode;
    std::optional<DataId> channel;
    double after = 0.0;
    if (const auto* digital = std::get_if<DigitalTriggerCaptureMode>(&mode)) {
        channel = digital->mTrigger.mChannelSource;
        after = digital->mAfterTriggerSeconds;
    } else {
        const auto& mso = std::get<MsoTriggerCaptureMode>(mode);
        if (mso.mDigitalTrigger) {
            channel = mso.mDigitalTrigger->mChannelSource;
        }
        after = mso.mPostTriggerSeconds;
    }
    const GraphTime trigger = *mCapture.TriggerTime();
    std::optional<SamplingConfiguration> sampling;
    if (channel) {
        if (auto collection = mCapture.mDataCollections->Find_Digital(*channel)) {
            sampling = collection->GetReader().GetSamplingConfiguration();
        }
    }
    std::optional<GraphTime> end;
    // A rate of zero has no sample grid to snap to.
    if (sampling && sampling->mSampleRate > 0.0) {
        const double rate = sampling->mSampleRate;
        const GraphTime zero = sampling->mSampleZeroTime;
        // An end sample beyond int64 leaves the range without an end.
        const std::optional<int64_t> triggerSample =
            WholeSamples(std::floor(((trigger - zero) + GraphTime::kToleranceSeconds) * rate));
        const std::optional<int64_t> afterSamples = WholeSamples(std::round(rate * after));
        int64_t endSample = 0;
        if (triggerSample && afterSamples &&
            !__builtin_add_overflow(*afterSamples, *triggerSample, &endSample) &&
            !__builtin_add_overflow(endSample, int64_t{1}, &endSample)) {
            end = endSample == 0 ? zero : zero.CheckedAdd(static_cast<double>(endSample) / rate);
        }
    } else {
        end = trigger.CheckedAdd(after);
    }
    // Every channel spans the analog trigger's window.
    if (end && IsMsoAnalog(mode)) {
        end = TriggerWindowEnd(*end);
    }
    VARNEL_LOG_DEBUG(Loggers::automation, "Trigger found at {}; capturing until {} ({} s after)", trigger, end,
                     after);
    return end;
}

void Session::ReevaluateCapture()
{
    AssertOnAppThread();
    const CaptureMode& mode = mCapture.mConfiguration.mCaptureMode;
    if (mode.index() == 0 || !IsCapturing() || mCapture.mEnabledDataIds.empty()) {
        return;
    }
    const DataCollectionManagerState state = mCapture.mDataCollections->GetState();

    if (!mCapture.mDataOrigin) {
        mCapture.mDataOrigin = FindDataOrigin(state);
        if (!mCapture.mDataOrigin) {
            return;
        }
        if (mCapture.mPendingTrigger) {
            StartTriggerSearch();
        }
    }

    if (!mCapture.mCaptureRange) {
        if (const auto* timed = std::get_if<TimedCaptureMode>(&mode)) {
            // The range begins at the start, and its duration counts from
            // where every channel has data in it: a channel whose samples
            // begin before the start (a Kavro's analog ones, taken a
            // converter delay before the digital ones that came with them)
            // has data from the start on.
            const std::optional<GraphTime> end =
                std::max(mCapture.mStartTime, *mCapture.mDataOrigin).CheckedAdd(timed->mDurationSeconds);
            mCapture.mCaptureRange = CaptureRange{mCapture.mStartTime, end};
            VARNEL_LOG_DEBUG(Loggers::automation, "Timed capture anchored at {}, ending at {} ({} s)",
                             mCapture.mStartTime, end, timed->mDurationSeconds);
        } else if (IsTriggerMode(mode) && mCapture.mTriggerSeconds) {
            const MsoTriggerCaptureMode* msoDigital = MsoDigital(mode);
            if (msoDigital != nullptr && mCapture.mTriggerId) {
                // A temporary reader: the range waits until the pushed
                // trigger is in the trigger collection.
                auto triggers = mCapture.mTriggerApi->GetTriggerDataCollection();
                auto reader = triggers->GetReader();
                if (reader.FindById(*mCapture.mTriggerId) == reader.End()) {
                    return;
                }
            }
            mCapture.mCaptureRange = CaptureRange{*mCapture.mDataOrigin, TriggerRangeEnd()};
        }
    }

    if (!mCapture.mCaptureRange) {
        return;
    }
    if (!EveryChannelReachesItsEnd(state)) {
        return;
    }
    // Stop counts what the capture keeps against its buffer: data that
    // passed it past the end does not make the capture full.
    mCapture.mStopReason = StopReason::Completed;
    (void)Stop();  // the waiters receive the capture's outcome
}

bool Session::FullCaptureMayEnd()
{
    if (!std::holds_alternative<MsoCaptureSourceMetadata>(mCapture.mSourceMetadata)) {
        return true;
    }
    DataCollectionManager& collections = *mCapture.mDataCollections;
    // Records the fill time where no write has checked the buffer since it
    // filled.
    collections.CheckCapacity();
    const std::optional<GraphTime> fill = collections.FillTime();
    if (!fill || collections.IsFillSettled()) {
        return true;
    }
    const DataCollectionManagerState state = collections.GetState();
    // Where the channel furthest behind the fill has got, none when one
    // holds nothing yet.
    std::optional<GraphTime> behind = *fill;
    for (const DataId& id : CountedDataIds()) {
        auto it = state.mDataIntervals.find(id);
        if (it == state.mDataIntervals.end()) {
            behind.reset();
            break;
        }
        if (it->second.mGraphInterval.mEnd < *behind) {
            behind = it->second.mGraphInterval.mEnd;
        }
    }
    if (behind && !(*behind < *fill)) {
        return true;
    }
    // The wait runs on the clock, from when the channels behind last moved,
    // not from the data's time: on a loaded machine the data comes late,
    // and its time would leave them no wait at all.
    const int64_t now = Tasks::SteadyNowNanoseconds();
    if (!mCapture.mFillWaitBegan) {
        mCapture.mFillWaitBegan = now;
    }
    if (!mCapture.mFillSeenAt || (behind && (!mCapture.mFillBehind || *mCapture.mFillBehind < *behind))) {
        mCapture.mFillSeenAt = now;
        mCapture.mFillBehind = behind;
    }
    return static_cast<double>(now - *mCapture.mFillSeenAt) >= kFillCatchUpSeconds * 1e9 ||
           static_cast<double>(now - *mCapture.mFillWaitBegan) >= kFillCatchUpMostSeconds * 1e9;
}

bool Session::FilledBeforeItsEnd()
{
    DataCollectionManager& collections = *mCapture.mDataCollections;
    if (!collections.IsPastCapacity()) {
        return false;
    }
    const std::optional<GraphTime> fill = collections.FillTime();
    const std::optional<GraphTime> end =
        mCapture.mCaptureRange ? mCapture.mCaptureRange->mEnd : std::optional<GraphTime>{};
    return !fill || !end || *fill < *end;
}

bool Session::HoldsMoreThanItsBuffer()
{
    return !std::holds_alternative<ManualCaptureMode>(mCapture.mConfiguration.mCaptureMode) &&
           mCapture.mDataCollections->CapacityUsed() > mCapture.mConfiguration.mBufferSizeBytes;
}

void Session::ReleaseTrimmedAnalogData()
{
    // An analog channel gives up the chunks a trim released in a sweep of
    // its own, which may come later.
    for (const DataId& id : mCapture.mEnabledDataIds) {
        if (auto analog = mCapture.mDataCollections->Find_Analog(id)) {
            analog->ReleaseUnneededData();
        }
    }
}

void Session::FitToBuffer(GraphTime end)
{
    DataCollectionManager& collections = *mCapture.mDataCollections;
    const uint64_t limit = mCapture.mConfiguration.mBufferSizeBytes;
    // The cut keeps up to a group of samples of every waveform more than
    // it, the chunk it lies in of every digital channel (a chunk's entries,
    // with its header and metadata) and the piece of every analog one.
    uint64_t slack = 0;
    for (const DataId& id : mCapture.mEnabledDataIds) {
        if (collections.Find_Waveform(id)) {
            slack += Graph::kSamplesPerGroup * sizeof(int16_t) + Graph::kSummaryBytesPerGroup;
        } else if (collections.Find_Digital(id)) {
            slack += 2 * Graph::DigitalDataCollection2::kMaxChunkBytes;
        } else if (auto analog = collections.Find_Analog(id)) {
            slack += LastChunkBytes(*analog);
        }
    }
    // An MSO capture's groups and chunks are small: its rounds go on while
    // it holds more than its buffer (rounds that stopped within the slack
    // let it hold the slack past its buffer). A Kavro analog channel's cut
    // would drop its whole piece: its rounds stop within the slack.
    const bool mso = std::holds_alternative<MsoCaptureSourceMetadata>(mCapture.mSourceMetadata);
    const uint64_t past = mso ? 0 : slack;
    uint64_t used = collections.CapacityUsed();
    for (int round = 0; round < kFitRounds && slack > 0 && used > limit + past; ++round) {
        // Each round moves the end back by the bytes over the buffer at the
        // rate at which the channels hold their data.
        double bytesPerSecond = 0.0;
        std::optional<GraphTime> earliest;
        for (const auto& [id, held] : HeldIntervals()) {
            const Graph::GraphInterval& interval = held.mGraphInterval;
            if (collections.Find_Waveform(id) || collections.Find_Digital(id) || collections.Find_Analog(id)) {
                bytesPerSecond += static_cast<double>(held.mMemoryUsageBytes) / (interval.mEnd - interval.mBegin);
            }
            if (!earliest || interval.mBegin < *earliest) {
                earliest = interval.mBegin;
            }
        }
        if (!(bytesPerSecond > 0.0) || !earliest) {
            return;
        }
        end = end - static_cast<double>(used - limit) / bytesPerSecond;
        if (end < *earliest) {
            end = *earliest;
        }
        TrimToKeepWindow(std::nullopt, std::nullopt, end, true, false);
        ReleaseTrimmedAnalogData();  // the next round counts what is left
        const uint64_t left = collections.CapacityUsed();
        if (left >= used) {
            return;  // nothing more to release: the data cannot be cut finer
        }
        used = left;
    }
}

void Session::TakeHeldTrigger(std::optional<GraphTime> dataEnd)
{
    if (!IsTriggerMode(mCapture.mConfiguration.mCaptureMode) || mCapture.mTriggerSeconds) {
        return;
    }
    AdoptHeldTrigger(dataEnd);
    if (mCapture.mTriggerSeconds) {
        SetTriggerRange();
        return;
    }
    // A search not started yet (the session saw data on every channel only
    // with the last samples: a simulation behind the clock) looks at the
    // data all the same.
    if (mCapture.mPendingTrigger && !mCapture.mDataOrigin) {
        mCapture.mDataOrigin = FindDataOrigin(mCapture.mDataCollections->GetState());
        if (mCapture.mDataOrigin) {
            StartTriggerSearch();
        }
    }
    if (mCapture.mTriggerSearch) {
        if (const std::optional<GraphTime> found = mCapture.mTriggerSearch->Finish();
            found && !(dataEnd && *dataEnd < *found)) {
            AcceptTrigger(*found);
            SetTriggerRange();
        }
    }
}

void Session::SetTriggerRange()
{
    if (!mCapture.mCaptureRange) {
        mCapture.mCaptureRange =
            CaptureRange{mCapture.mDataOrigin.value_or(mCapture.mStartTime), TriggerRangeEnd()};
    }
}

void Session::AdoptHeldTrigger(std::optional<GraphTime> dataEnd)
{
    if (!IsMsoAnalog(mCapture.mConfiguration.mCaptureMode) || mCapture.mTriggerSeconds || !mCapture.mTriggerApi) {
        return;
    }
    const auto triggers = mCapture.mTriggerApi->GetTriggerDataCollection();
    const auto reader = triggers->GetReader();
    for (auto it = reader.Begin(); it != reader.End(); ++it) {
        const Graph::TriggerData& trigger = **it;
        if (trigger.mIsReal && trigger.mSourceType == Graph::TriggerSourceType::Oscilloscope) {
            if (dataEnd && *dataEnd < trigger.mTime) {
                return;
            }
            mCapture.mTriggerSeconds = trigger.mTime - mCapture.mStartTime;
            VARNEL_LOG_DEBUG(Loggers::main, "Capture trigger time, held by its window: {}", trigger.mTime);
            return;
        }
    }
}

std::vector<std::pair<DataId, DataCollectionManagerState::DataInterval>> Session::HeldIntervals() const
{
    const DataCollectionManagerState state = mCapture.mDataCollections->GetState();
    std::vector<std::pair<DataId, DataCollectionManagerState::DataInterval>> held;
    for (const DataId& id : mCapture.mEnabledDataIds) {
        const auto it = state.mDataIntervals.find(id);
        if (id != kTriggersId && it != state.mDataIntervals.end() &&
            it->second.mGraphInterval.mBegin < it->second.mGraphInterval.mEnd) {
            held.emplace_back(id, it->second);
        }
    }
    return held;
}

bool Session::NarrowToSharedEnd(std::optional<GraphTime>& keepEnd) const
{
    const std::optional<GraphTime> shared = SharedDataEnd();
    if (!shared || (keepEnd && !(*shared < *keepEnd))) {
        return false;
    }
    keepEnd = shared;
    return true;
}

void Session::CutToTheSharedEnd(std::optional<GraphTime>& keepEnd)
{
    // A cut that falls in a gap of a channel's data (a trigger window's
    // chunk cut where the buffer filled, the next chunk taken after it)
    // leaves that channel ending before it: the others follow it there.
    for (int pass = 0; pass < kFitRounds && NarrowToSharedEnd(keepEnd); ++pass) {
        TrimToKeepWindow(std::nullopt, std::nullopt, keepEnd, true, false);
        ReleaseTrimmedAnalogData();
    }
}

std::optional<GraphTime> Session::SharedDataEnd() const
{
    std::optional<GraphTime> shared;
    for (const auto& [id, held] : HeldIntervals()) {
        if (!shared || held.mGraphInterval.mEnd < *shared) {
            shared = held.mGraphInterval.mEnd;
        }
    }
    return shared;
}

GraphTime Session::TriggerWindowEnd(GraphTime asked) const
{
    GraphTime end = asked;
    for (const auto& [id, held] : HeldIntervals()) {
        if (mCapture.mDataCollections->Find_Waveform(id) && end < held.mGraphInterval.mEnd) {
            end = held.mGraphInterval.mEnd;
        }
    }
    return end;
}

void Session::HandleTrigger(uint64_t captureId, GraphTime time)
{
    AssertOnAppThread();
    const CaptureMode& mode = mCapture.mConfiguration.mCaptureMode;
    if (captureId != mCapture.mCaptureId || !IsCapturing() || !IsTriggerMode(mode) || mCapture.mTriggerSeconds) {
        return;
    }
    AcceptTrigger(time);
    ReevaluateCapture();
}

void Session::AcceptTrigger(GraphTime time)
{
    if (MsoDigital(mCapture.mConfiguration.mCaptureMode) != nullptr && mCapture.mTriggerApi) {
        const bool hasAnalog = std::any_of(mCapture.mDataSources.begin(), mCapture.mDataSources.end(),
                                           [](const DataSourceDescription& source) {
                                               return source.mType == DataSourceType::Analog;
                                           });
        if (!hasAnalog) {
            mCapture.mTriggerId = mCapture.mTriggerApi->PushTrigger(
                Graph::TriggerSourceGeneration{0}, time, Graph::TriggerSourceType::Digital, true, std::nullopt);
        }
    }
    // Held as a package holds it; a loaded capture then computes the same
    // zero time, to the last bit, from what was saved.
    mCapture.mTriggerSeconds = time - mCapture.mStartTime;
    VARNEL_LOG_DEBUG(Loggers::main, "Capture trigger time: {}", time);
}

void Session::StartTriggerSearch()
{
    AssertOnAppThread();
    VARNEL_ASSERT(mCapture.mPendingTrigger && mCapture.mDataOrigin,
                  "A trigger search needs a pending trigger and the data origin");
    double offset = 0.0;
    if (const auto* mso = std::get_if<MsoTriggerCaptureMode>(&mCapture.mConfiguration.mCaptureMode)) {
        offset = mso->mPreTriggerSeconds;
    }
    const GraphTime searchStart = *mCapture.mDataOrigin + offset;
    std::shared_ptr<Tasks::TaskExecutor> executor =
        mInjector.Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor();
    if (!mInjector.Has<DigitalTriggerSearchFactory>()) {
        VARNEL_LOG_WARN(Loggers::automation, "No digital trigger search is available; capture {} of session {} "
                                             "waits for a trigger from its source",
                        mCapture.mCaptureId, mSessionId);
        mCapture.mPendingTrigger.reset();
        return;
    }
    App& app = mApp;
    const SessionId sessionId = mSessionId;
    const uint64_t captureId = mCapture.mCaptureId;
    auto search = mInjector.Get<DigitalTriggerSearchFactory>()->CreateSearch(
        *executor, *mCapture.mPendingTrigger, mCapture.mTriggerChannels, searchStart,
        [&app, sessionId, captureId](GraphTime time) {
            app.Post([sessionId, captureId, time](App::Context& context) {
                if (Session* session = context.FindSession(sessionId)) {
                    session->HandleTrigger(captureId, time);
                }
            });
        });
    std::swap(mCapture.mTriggerSearch, search);
    search.reset();
    mCapture.mPendingTrigger.reset();
    mCapture.mTriggerSearch->Start();
}

void Session::ReevaluateMemory()
{
    AssertOnAppThread();
    if (!IsCapturing()) {
        return;
    }
    const int64_t now = Tasks::SteadyNowNanoseconds();
    // Data past the buffer has stopped writing: the capture ends now, also
    // when nothing more is to come (the last slice of a trigger window).
    if (mCapture.mLastMemoryCheck && now - *mCapture.mLastMemoryCheck < 100'000'000 &&
        !mCapture.mDataCollections->IsPastCapacity()) {
        return;
    }
    mCapture.mLastMemoryCheck = now;

    const std::optional<uint64_t> full = TrimToBuffer();
    if (!full) {
        return;
    }
    // A capture whose channels reached its end completes: what passed the
    // buffer past the end is not kept.
    ReevaluateCapture();
    if (!IsCapturing() || !FullCaptureMayEnd()) {
        return;
    }
    VARNEL_LOG_WARN(Loggers::automation, "Capture memory limit reached: {} bytes used of {}", *full,
                    mCapture.mConfiguration.mBufferSizeBytes);
    mCapture.mStopReason = StopReason::MemoryLimit;
    (void)Stop();  // the waiters receive the full-buffer outcome
}

std::optional<uint64_t> Session::TrimToBuffer()
{
    AssertOnAppThread();
    const DataCollectionManagerState state = mCapture.mDataCollections->GetState();
    uint64_t dataBytes = 0;
    std::optional<GraphTime> earliest;
    std::optional<GraphTime> latest;
    // The latest cut that leaves every channel holding data its last sample.
    std::optional<GraphTime> lastCut;
    for (const auto& [id, interval] : state.mDataIntervals) {
        dataBytes += interval.mMemoryUsageBytes;
        if (id == kTriggersId || !(interval.mGraphInterval.mBegin < interval.mGraphInterval.mEnd)) {
            continue;
        }
        if (!earliest || interval.mGraphInterval.mBegin < *earliest) {
            earliest = interval.mGraphInterval.mBegin;
        }
        if (!latest || interval.mGraphInterval.mEnd > *latest) {
            latest = interval.mGraphInterval.mEnd;
        }
        const GraphTime last = LastSampleCut(id, interval.mGraphInterval);
        if (!lastCut || last < *lastCut) {
            lastCut = last;
        }
    }
    const uint64_t analyzerBytes = mCapture.mDataCollections->GetAnalyzerMemoryUsage();
    const uint64_t sourceBytes = mCaptureSystem->GetMemoryUsageBytes();
    const uint64_t used = dataBytes + analyzerBytes + sourceBytes;
    const uint64_t limit = mCapture.mConfiguration.mBufferSizeBytes;
    if (used <= limit) {
        return std::nullopt;
    }
    if (mCapture.mConfiguration.mCaptureMode.index() != 0 || sourceBytes >= limit || !earliest || !latest) {
        return used;
    }
    const auto target = static_cast<uint64_t>(static_cast<double>(limit) * 0.9);
    const uint64_t held = analyzerBytes + sourceBytes;
    const uint64_t budget = target > held ? target - held : 0;
    GraphTime cut = FindTrimTime(*earliest, *latest, state, budget);
    // A channel whose processing lags the others' keeps at least its last
    // sample: a cut past it would leave it nothing, and hide the data it
    // still has to take up to the cut.
    if (*lastCut < cut) {
        cut = *lastCut;
    }
    if (cut > *earliest) {
        mCapture.mTrimmedChannels.clear();
        for (const auto& [id, interval] : state.mDataIntervals) {
            if (id != kTriggersId && interval.mGraphInterval.mBegin < interval.mGraphInterval.mEnd) {
                mCapture.mTrimmedChannels.push_back(id);
            }
        }
        // What the trim has to keep beside the data: its budget is 90% of the
        // buffer less what the device data waiting and the analyzers take.
        VARNEL_LOG_INFO(Loggers::automation,
                        "Manual capture {} past its buffer: {} bytes used of {}, {} of them device data waiting "
                        "and {} of analyzers; dropping its data before {}",
                        mSessionId, used, limit, sourceBytes, analyzerBytes, cut);
        // A manual capture's waveforms run free: whole ones would keep up
        // to a waveform of every channel over the budget.
        mCapture.mDataCollections->TrimData(cut, std::nullopt, std::nullopt,
                                            DataCollectionManager::WaveformTrim::Cut);
    }
    return std::nullopt;
}

GraphTime Session::LastSampleCut(const DataId& id, const Graph::GraphInterval& interval) const
{
    DataCollectionManager& collections = *mCapture.mDataCollections;
    std::optional<SamplingConfiguration> sampling;
    if (auto digital = collections.Find_Digital(id)) {
        sampling = digital->GetReader().GetSamplingConfiguration();
    } else if (auto analog = collections.Find_Analog(id)) {
        sampling = analog->GetSamplingConfiguration();
    }
    if (!sampling || !(sampling->mSampleRate > 0.0)) {
        // A waveform's cut keeps the chunk, or the group of samples, the
        // time lies in.
        return interval.mEnd - kWaveformLastSamplesSeconds;
    }
    // Half a sample before the last one: the release keeps it, whatever
    // the rounding of the time.
    const int64_t last = SampleAtOrAfter(interval.mEnd, *sampling) - 1;
    const GraphTime cut = sampling->mSampleZeroTime + (static_cast<double>(last) - 0.5) / sampling->mSampleRate;
    return cut < interval.mBegin ? interval.mBegin : cut;
}

Result<TriggerChannels, CaptureError> CollectTriggerChannels(DataCollectionManager& dataCollections,
                                                             const DigitalTriggerConfiguration& trigger)
{
    TriggerChannels channels;
    auto source = dataCollections.Find_Digital(trigger.mChannelSource);
    if (!source) {
        return CaptureError{CaptureError::kInvalidRequest, "The capture does not record the trigger's channel."};
    }
    channels.emplace(trigger.mChannelSource, std::move(source));
    for (const DigitalTriggerChannelCondition& condition : trigger.mChannelConditions) {
        auto collection = dataCollections.Find_Digital(condition.mDataId);
        if (!collection) {
            return CaptureError{CaptureError::kInvalidRequest,
                                "The capture does not record a channel the trigger condition names."};
        }
        channels.emplace(condition.mDataId, std::move(collection));
    }
    return channels;
}

uint64_t EstimateBytesAfter(const DataCollectionManagerState& state, GraphTime time)
{
    uint64_t total = 0;
    for (const auto& [id, interval] : state.mDataIntervals) {
        const double length = interval.mGraphInterval.mEnd - interval.mGraphInterval.mBegin;
        if (id == kTriggersId || interval.mMemoryUsageBytes == 0 || !(length > 0.0)) {
            continue;
        }
        const double after = std::min(length, std::max(interval.mGraphInterval.mEnd - time, 0.0));
        total += static_cast<uint64_t>(static_cast<double>(interval.mMemoryUsageBytes) * after / length);
    }
    return total;
}

GraphTime FindTrimTime(GraphTime lo, GraphTime hi, const DataCollectionManagerState& state, uint64_t budget)
{
    for (int round = 0; round < 48; ++round) {
        const GraphTime mid = lo + (hi - lo) * 0.5;
        if (EstimateBytesAfter(state, mid) > budget) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

DeviceId Session::CaptureDeviceId() const
{
    AssertOnAppThread();
    return mCapture.mDeviceId;
}

GraphTime Session::CaptureStartTime() const
{
    AssertOnAppThread();
    return mCapture.mStartTime;
}

GraphTime Session::CaptureZeroTime() const
{
    AssertOnAppThread();
    return mCapture.TriggerTime().value_or(mCapture.mStartTime);
}

std::optional<GraphTime> Session::TriggerTime() const
{
    AssertOnAppThread();
    return mCapture.TriggerTime();
}

std::optional<double> Session::TriggerSeconds() const
{
    AssertOnAppThread();
    return mCapture.mTriggerSeconds;
}

const CaptureConfiguration& Session::CurrentCaptureConfiguration() const
{
    AssertOnAppThread();
    return mCapture.mConfiguration;
}

StopReason Session::LastStopReason() const
{
    AssertOnAppThread();
    return mCapture.mStopReason;
}

bool Session::IsCapturing() const
{
    AssertOnAppThread();
    return mCaptureSystem && mCaptureSystem->GetState() == CaptureSystem::State::Capturing;
}

CaptureSystem* Session::GetCaptureSystem()
{
    AssertOnAppThread();
    return mCaptureSystem ? &*mCaptureSystem : nullptr;
}

DataCollectionManager& Session::DataCollections()
{
    AssertOnAppThread();
    return *mCapture.mDataCollections;
}

std::shared_ptr<DataCollectionManager> Session::ShareDataCollections()
{
    AssertOnAppThread();
    return mCapture.mDataCollections;
}

std::shared_ptr<AnalyzerSystem> Session::ShareAnalyzerSystem()
{
    AssertOnAppThread();
    return mAnalyzers;
}

std::shared_ptr<HlaSystem> Session::ShareHlaSystem()
{
    AssertOnAppThread();
    return mHlas;
}

std::span<const DataSourceDescription> Session::DataSources() const
{
    AssertOnAppThread();
    return mCapture.mDataSources;
}

std::span<const DataId> Session::EnabledDataIds() const
{
    AssertOnAppThread();
    return mCapture.mEnabledDataIds;
}

const SourceMetadata& Session::GetSourceMetadata() const
{
    AssertOnAppThread();
    return mCapture.mSourceMetadata;
}

const VnlCaptureMetadata& Session::LoadedCaptureMetadata() const
{
    AssertOnAppThread();
    return mCapture.mLoadedMetadata;
}

std::span<const std::pair<DataId, ChannelIdentity>> Session::LoadedChannelIdentities() const
{
    AssertOnAppThread();
    return mCapture.mLoadedChannelIdentities;
}

} // namespace Varnel::Automation
