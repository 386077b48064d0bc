#pragma once

// One capture of the automation interface, named by its SessionId: the
// devices that capture for it (a CaptureSystem), the data collections of the
// current capture, the session's analyzer systems, the capture record and the
// clients waiting for the capture to end. Made by the App and owned by its
// session map. Confined to the App thread: every method asserts it.
//
// A capture's life: not started -> capturing (Start) -> failed but capturing
// (HandleDeviceError) -> stopped (Stop). Timed and triggered captures stop
// themselves from ReevaluateCapture, and any capture can be stopped (or, when
// manual, trimmed) by ReevaluateMemory.

#include "automation_app/app.h"
#include "automation_app/capture_configuration.h"
#include "automation_app/capture_error.h"
#include "automation_app/capture_source.h"
#include "automation_app/capture_system.h"
#include "automation_app/session_signal.h"

#include "automation_analyzer/analyzer_id_allocator.h"
#include "automation_analyzer/analyzer_system.h"
#include "automation_analyzer/hla_system.h"

#include "session/data_collection_manager_state.h"
#include "task_executor/dependency_injector.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Varnel {
class DataCollectionManager;
namespace Graph {
class TriggerApi;
} // namespace Graph
} // namespace Varnel

namespace Varnel::Automation {

class App;
using SessionId = uint64_t;
using Outcome = Result<void, CaptureError>;

enum class StopReason : int32_t { None = 0, Requested = 1, Completed = 2, DeviceError = 3, MemoryLimit = 4 };

// The time range a capture keeps. Without an end (one that lies beyond the
// range of GraphTime) the capture runs until it is stopped.
struct CaptureRange {
    GraphTime mBegin;
    std::optional<GraphTime> mEnd;
};

// Where a capture stopped on request ends, from its last samples: the end
// to keep (none: where its data ends), and whether its waveforms are cut
// there (the source said its channels ended earlier).
struct StopEnd {
    std::optional<GraphTime> mKeepEnd;
    bool mCutWaveforms = false;
};

// What decides the window a stopped capture keeps.
struct KeepWindowFacts {
    CaptureMode mMode;
    double mTrimSeconds = 0.0;
    std::optional<GraphTime> mTrigger;
    std::optional<CaptureRange> mRange;
    // Stopped on request, with the end its last samples gave.
    std::optional<StopEnd> mStopped;
    bool mFull = false;
    // Where the kept data ends once its end is cut and a full capture is
    // held to its buffer; none while that is not known yet, or when no
    // channel holds data.
    std::optional<GraphTime> mDataEnd;
};

// The window a stopped capture keeps. A missing bound keeps everything on
// that side. The waveforms' front is their own: with an analog trigger they
// are held to the pre-trigger time alone.
struct KeepWindow {
    std::optional<GraphTime> mBegin;
    std::optional<GraphTime> mWaveformBegin;
    std::optional<GraphTime> mEnd;
    // Waveforms are cut inside at the end (free-running ones, and those of
    // a full capture or one whose source ended its channels early), else
    // the one that straddles it is kept whole; at the front they are cut
    // inside when they run free (timed, manual, an MSO digital trigger's).
    bool mCutWaveformsAtEnd = false;
    bool mCutWaveformsAtBegin = false;
    // A trim that counts back from where the data ends, still to be applied
    // while mDataEnd is unknown.
    bool mTrimsFromDataEnd = false;
};

// The keep window: the range's bounds; an MSO trigger capture that holds
// its trigger from the pre-trigger time before it; a trim before the
// trigger when there is one, else before where the data ends (a trigger
// capture stopped on request is not trimmed); never a front past a held
// trigger; the end moved back to where a stopped capture's last samples
// end.
[[nodiscard]] KeepWindow ComputeKeepWindow(const KeepWindowFacts& facts);

class Session {
public:
    using Devices = SessionDevices;

    // What a capture-file reader hands to AdoptLoadedCapture.
    struct LoadedCapture {
        std::vector<DataSourceDescription> mDataSources;
        std::vector<DataId> mEnabledDataIds;
        DeviceId mDeviceId;
        GraphTime mStartTime;
        // The trigger's time after mStartTime, as the package records it.
        std::optional<double> mTriggerSeconds;
        SourceMetadata mSourceMetadata;
        VnlCaptureMetadata mMetadata;
        std::vector<std::pair<DataId, ChannelIdentity>> mChannelIdentities;
    };

    // The current capture, or the last one when none runs.
    struct Capture {
        uint64_t mCaptureId = 0;
        std::shared_ptr<DataCollectionManager> mDataCollections;
        std::shared_ptr<Graph::TriggerApi> mTriggerApi;
        DeviceId mDeviceId;
        VnlCaptureMetadata mLoadedMetadata;
        std::vector<std::pair<DataId, ChannelIdentity>> mLoadedChannelIdentities;
        GraphTime mStartTime;
        std::vector<DataSourceDescription> mDataSources;
        SourceMetadata mSourceMetadata;
        std::vector<DataId> mEnabledDataIds;
        CaptureConfiguration mConfiguration;
        std::optional<CaptureRange> mCaptureRange;
        std::optional<GraphTime> mDataOrigin;
        std::unique_ptr<DigitalTriggerSearch> mTriggerSearch;
        std::optional<DigitalTriggerConfiguration> mPendingTrigger;
        TriggerChannels mTriggerChannels;
        // The trigger's time after mStartTime, kept as a package records
        // it, so that a saved and loaded capture counts its times from
        // exactly the same zero.
        std::optional<double> mTriggerSeconds;
        std::optional<uint64_t> mTriggerId;
        StopReason mStopReason = StopReason::None;
        std::optional<std::string> mError;
        std::optional<int64_t> mLastMemoryCheck;
        // A full MSO capture's wait for its channels behind the fill: when
        // it began and when they last moved (steady clock), and where the
        // furthest behind was.
        std::optional<int64_t> mFillWaitBegan;
        std::optional<int64_t> mFillSeenAt;
        std::optional<GraphTime> mFillBehind;
        // The channels that held data when the buffer's trim last dropped
        // data of a manual capture.
        std::vector<DataId> mTrimmedChannels;
        // A full capture's cut to its buffer left its channels no sample
        // they all hold.
        bool mNoSharedSample = false;

        // mStartTime + mTriggerSeconds, when there is a trigger.
        [[nodiscard]] std::optional<GraphTime> TriggerTime() const;
    };

    // Called only by the App. Exceptions of any step leave nothing behind.
    Session(App& app, SessionId id, DependencyInjector injector, Devices devices);
    // Closes as Close does, dropping the result.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Stops a running capture and drops the capture system; returns Stop's
    // result. The session stays readable.
    Outcome Close();
    // Makes a capture read from a file the current capture. Errors (type 0):
    // closed, or capturing.
    Outcome AdoptLoadedCapture(LoadedCapture loaded);
    // Records a device error of the capture with this id while it runs and
    // fails every waiter with it; anything else is dropped.
    void HandleDeviceError(uint64_t captureId, std::string message);

    // Checks the request, acquires and starts the capture system and makes
    // the started capture the current one.
    Outcome Start(CaptureConfiguration configuration);
    // Stops a running capture, trims its data to the keep window, releases
    // the devices and resolves the waiters. Its own error is only the
    // capture system's.
    Outcome Stop();
    // Fulfilled with the capture's outcome when it ends; at once when nothing
    // is left to wait for.
    std::future<Outcome> RegisterWait();
    // The outcome of the current (or last) capture.
    [[nodiscard]] Outcome StopOutcome() const;

    // Re-evaluations of a running capture; see the class comment.
    void ReevaluateCapture();
    void ReevaluateMemory();
    void HandleTrigger(uint64_t captureId, GraphTime time);

    [[nodiscard]] DeviceId CaptureDeviceId() const;
    [[nodiscard]] GraphTime CaptureStartTime() const;
    // The trigger time when there is one, else the start time.
    [[nodiscard]] GraphTime CaptureZeroTime() const;
    [[nodiscard]] std::optional<GraphTime> TriggerTime() const;
    // TriggerTime() - CaptureStartTime() as a package records it.
    [[nodiscard]] std::optional<double> TriggerSeconds() const;
    [[nodiscard]] const CaptureConfiguration& CurrentCaptureConfiguration() const;
    [[nodiscard]] StopReason LastStopReason() const;
    [[nodiscard]] bool IsCapturing() const;
    [[nodiscard]] CaptureSystem* GetCaptureSystem();
    [[nodiscard]] DataCollectionManager& DataCollections();
    [[nodiscard]] std::shared_ptr<DataCollectionManager> ShareDataCollections();
    [[nodiscard]] std::shared_ptr<AnalyzerSystem> ShareAnalyzerSystem();
    [[nodiscard]] std::shared_ptr<HlaSystem> ShareHlaSystem();
    // Spans are valid until the next Start or AdoptLoadedCapture.
    [[nodiscard]] std::span<const DataSourceDescription> DataSources() const;
    [[nodiscard]] std::span<const DataId> EnabledDataIds() const;
    [[nodiscard]] const SourceMetadata& GetSourceMetadata() const;
    [[nodiscard]] const VnlCaptureMetadata& LoadedCaptureMetadata() const;
    [[nodiscard]] std::span<const std::pair<DataId, ChannelIdentity>> LoadedChannelIdentities() const;

private:
    void AssertOnAppThread() const;
    // Start from the acquisition on, after the checks.
    Outcome StartAcquired(CaptureConfiguration configuration, uint64_t captureId,
                          std::shared_ptr<DataCollectionManager> dataCollections,
                          std::shared_ptr<Graph::TriggerApi> triggerApi);
    void PointAnalyzersAtCapture();
    void ResolveWaiters(const Outcome& outcome);
    // Waveforms are trimmed at their own front, `waveformKeepBegin`; at the
    // keep end they are cut when `cutWaveformsAtEnd` (free-running ones that
    // must end with the other channels, and those of a capture whose buffer
    // filled), else the one that straddles it is kept whole.
    // At the front they are cut when `cutWaveformsAtBegin` (free-running
    // ones), else the one that straddles it is kept whole.
    void TrimToKeepWindow(std::optional<GraphTime> keepBegin, std::optional<GraphTime> waveformKeepBegin,
                          std::optional<GraphTime> keepEnd, bool cutWaveformsAtEnd, bool cutWaveformsAtBegin);
    void TrimToKeepWindow(const KeepWindow& window);
    // The first step of a stop: every sample the capture recorded comes in.
    // A stop on request takes the last samples first (and answers where
    // they end); a full MSO capture's channels behind the fill take theirs
    // up to it; then the capture system stops, its sources handing over
    // what they still hold. The stop reason then says whether the capture
    // is full. Returns the capture system's stop.
    [[nodiscard]] Outcome TakeEverySample(std::optional<StopEnd>& stopped);
    // Where a capture stopped on request ends: takes its last samples from
    // the capture system (up to the stop, or to `keepEnd`, the end of its
    // range, when that comes first: a timed capture's, a trigger capture's
    // once its trigger came), then the end to keep.
    // A timed capture whose end was not known yet gets it from the data the
    // last samples brought. Where the source answers that its channels
    // ended earlier, all end there, waveforms cut inside.
    [[nodiscard]] StopEnd TakeLastSamples(std::optional<GraphTime> keepEnd);
    // Every counted channel of `state` holds data up to the end of the
    // capture's range (none without a range end); true when none is counted.
    [[nodiscard]] bool EveryChannelReachesItsEnd(const DataCollectionManagerState& state) const;
    // Every enabled channel, waveforms too, holds data up to the end of the
    // capture's range: it kept the whole of it.
    [[nodiscard]] bool KeepsItsWholeRange() const;
    // A full capture ends where its buffer filled: every channel at their
    // shared end, cut back together until the data takes its buffer.
    void EndAtTheBuffer(std::optional<GraphTime>& keepEnd);
    // The capture's stop reason once its data is trimmed: a manual capture
    // is held to its buffer once more, and ends full when the buffer left
    // it no data every channel shares.
    void SettleOutcome();
    // The log line of a full capture, once its last trim is done.
    void LogFullCapture() const;
    // Every channel of `ids` holds data, and their data shares a time: what
    // an export of them all needs.
    [[nodiscard]] bool EveryChannelHoldsData(const std::vector<DataId>& ids) const;
    // The channels a manual capture the buffer trimmed has to hold data on
    // to end OK: none when the buffer never trimmed it.
    [[nodiscard]] std::vector<DataId> ChannelsAnExportReads() const;
    // Gives up at once the chunks of the analog channels that their trims
    // released, so that the memory the capture counts is what it keeps.
    void ReleaseTrimmedAnalogData();
    // The latest data end among the enabled channels, or `keepEnd` when
    // that comes first: where the capture's data ends once cut to it. None
    // when no channel holds an interval.
    [[nodiscard]] std::optional<GraphTime> DataEndBefore(std::optional<GraphTime> keepEnd) const;
    // Where every counted channel has data, the latest first sample (the
    // capture's start when none is counted); none while a counted channel
    // has none.
    [[nodiscard]] std::optional<GraphTime> FindDataOrigin(const DataCollectionManagerState& state) const;
    // The buffer's check of the capture's memory: a manual capture over its
    // buffer drops its oldest data (its waveforms cut inside) down to 90% of
    // it. Returns the bytes used when the capture is over its buffer and
    // drops nothing (not manual, or its capture system alone fills the
    // buffer, or it holds no interval to cut).
    [[nodiscard]] std::optional<uint64_t> TrimToBuffer();
    // The latest cut of the buffer's trim that leaves a channel holding
    // `interval` its last sample (a waveform its last group of samples).
    [[nodiscard]] GraphTime LastSampleCut(const DataId& id, const Graph::GraphInterval& interval) const;
    void StartTriggerSearch();
    // HandleTrigger's record of the capture's trigger, without the
    // re-evaluation.
    void AcceptTrigger(GraphTime time);
    // A trigger capture that ends before its trigger was reported may hold
    // it all the same, and keeps it: an MSO analog trigger's window in the
    // trigger collection (AdoptHeldTrigger), or a digital trigger in data the
    // running search has not looked at yet, which it now searches to the end
    // (the last samples of a stop included), started now where the session
    // saw data on every channel only with the last samples. A trigger past
    // `dataEnd`, where the last samples end, is not in the data. Sets the
    // range from the trigger.
    void TakeHeldTrigger(std::optional<GraphTime> dataEnd);
    // The range of a trigger capture stopped once its trigger is known, from
    // the data origin (or the start) to TriggerRangeEnd, unless it has one.
    void SetTriggerRange();
    // The end of a trigger capture's range, from its trigger: the
    // after-trigger time past it, on the trigger channel's sample grid when
    // it has one; on the MSO's analog trigger no earlier than its window's
    // end. None when it lies beyond the range of GraphTime.
    [[nodiscard]] std::optional<GraphTime> TriggerRangeEnd() const;
    // A capture on the MSO's analog trigger that ends before its window was
    // whole (stopped inside it, or full) holds the window's trigger, which
    // is reported only with the window's last chunk: the first real
    // oscilloscope trigger of its trigger collection becomes the capture's
    // trigger, as a whole window's would, unless it lies past `dataEnd`.
    void AdoptHeldTrigger(std::optional<GraphTime> dataEnd);
    // The enabled channels that hold data (the triggers left out), each with
    // the interval it holds and its bytes.
    [[nodiscard]] std::vector<std::pair<DataId, DataCollectionManagerState::DataInterval>> HeldIntervals() const;
    // The earliest end of the enabled channels that hold data: where every
    // channel of a capture whose buffer filled ends.
    [[nodiscard]] std::optional<GraphTime> SharedDataEnd() const;
    // Moves `keepEnd` back to SharedDataEnd when that comes first (or
    // `keepEnd` has none); true when it moved.
    [[nodiscard]] bool NarrowToSharedEnd(std::optional<GraphTime>& keepEnd) const;
    // Cuts every channel at the first of their ends, and again while a
    // channel ends before the cut, `keepEnd` following the cut.
    void CutToTheSharedEnd(std::optional<GraphTime>& keepEnd);
    // An MSO trigger window's end: the latest end of its waveforms (the
    // FPGA lengthens a window to whole steps), `asked` when that is later.
    [[nodiscard]] GraphTime TriggerWindowEnd(GraphTime asked) const;
    // The ids whose channels decide the data origin and the completion.
    [[nodiscard]] std::vector<DataId> CountedDataIds() const;
    // Whether a capture past its buffer ends now: at once but on the MSO,
    // whose channels that lag behind the data that filled the buffer are
    // waited for until they reach it, until they have not moved on for
    // kFillCatchUpSeconds of the clock, or for kFillCatchUpMostSeconds in
    // all.
    [[nodiscard]] bool FullCaptureMayEnd();
    // The data passed the buffer, and not only past the capture's end.
    [[nodiscard]] bool FilledBeforeItsEnd();
    // A timed or trigger capture holds more than its buffer.
    [[nodiscard]] bool HoldsMoreThanItsBuffer();
    // Cuts every channel of a full capture that ends at `end` back, together,
    // until its data takes its buffer and at most a group of samples of
    // every waveform, two chunks of every digital channel and the last chunk
    // of every analog one more: the channels that caught up with the data
    // that filled it took it past.
    void FitToBuffer(GraphTime end);

    App& mApp;
    SessionId mSessionId;
    DependencyInjector mInjector;
    bool mOpen = true;
    uint64_t mNextCaptureId = 1;
    std::shared_ptr<AnalyzerIdAllocator> mAnalyzerIds;
    std::shared_ptr<AnalyzerSystem> mAnalyzers;
    std::shared_ptr<HlaSystem> mHlas;
    std::vector<std::promise<Outcome>> mWaiters;
    SessionSignal mSignal;
    Capture mCapture;
    std::optional<CaptureSystem> mCaptureSystem;
};

// The digital collections of the trigger channel and of every condition
// channel. Type 0 errors: "The capture does not record the trigger's
// channel.", "The capture does not record a channel the trigger condition
// names.".
[[nodiscard]] Result<TriggerChannels, CaptureError> CollectTriggerChannels(
    DataCollectionManager& dataCollections, const DigitalTriggerConfiguration& trigger);

// The bytes of the snapshot's channels that lie after `time`, each channel's
// bytes taken as spread evenly over its interval; "triggers" is left out.
[[nodiscard]] uint64_t EstimateBytesAfter(const DataCollectionManagerState& state, GraphTime time);

// The cut time of a rolling trim: 48 rounds of bisection between lo and hi
// for the earliest time after which at most `budget` bytes lie.
[[nodiscard]] GraphTime FindTrimTime(GraphTime lo, GraphTime hi, const DataCollectionManagerState& state,
                                     uint64_t budget);

} // namespace Varnel::Automation
