#pragma once

// Makes a simulated MSO's oscilloscope produce data without hardware. Owned
// by MsoOscilloscopeInstrument (created in Initialize for a simulated
// device). The instrument's configuration task hands it every applied
// configuration (UpdateConfiguration), SetChannelSimulatorConfiguration picks
// a channel's simulated analog signal, and the device's simulation task calls
// Simulate every 100 ms.
//
// Each Simulate covers the wall-clock span since the previous call, however
// long (time going backwards does nothing): every running derived digital
// channel gets the test pattern up to the present (at most two seconds of
// samples per call; a backlog is worked off later).
//
// In Continuous mode (trigger enabled) the scope free-runs: every enabled
// channel with a signal gets its samples from where the previous call's
// ended (the first at the configuration's time) up to the present, without
// a gap or an overlap and never past the present, in waveforms of at most
// 0.1 s (and 500,000 samples) whose trigger is their first sample, not a
// crossing; at most two seconds of samples per call, as for the digital
// streams.
//
// In the other modes, when a trigger falls into the span, each enabled
// channel with a signal gets one waveform of the configured window (none
// when post lies below pre), handed out with the clock as free-running
// waveforms are: in chunks of at most 0.1 s and 500,000 samples, each to
// every channel at once, each in the first call by whose time its last
// sample's period has ended (the pre-trigger ones, sampled before the
// trigger was found, at once), never one that reaches past the call's time;
// at most two seconds of samples a call, as for the digital streams.
// The window's end so comes post samples after its trigger by the clock.
// The waveform is dropped when it would overlap the previous waveforms (a
// window still coming with the clock among them); a later trigger's window
// follows the one still coming. At most one trigger per call,
// searched on the trigger source channel only, and never before the
// configuration in force was applied and the window's pre-trigger samples
// were sampled after it (a span that began earlier is searched from then
// on, auto triggers alike), so no window reaches before the configuration; Auto places auto triggers after the time-outs, OneShot
// triggers once until the next configuration is applied: every
// UpdateConfiguration re-arms the trigger.
//
// Signals: CSV files named relative to the signal folder
// (VARNEL_MSO_SIMULATOR_SIGNALS, else "MsoSignals" beside the server binary).
//
// Threads: the device's simulation task, the instrument's configuration task,
// the caller of SetChannelSimulatorConfiguration and a capture that stops
// (Hold, SimulateLastStep). mMutex serialises them and is held while samples
// are generated and while the callbacks run, so a callback must not call
// back into the simulator; a step gives way to the others between its
// waveforms. Lock order: the instrument's configuration-state mutex, then
// mMutex.

#include "mso_device/board/afe_config.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/records/oscilloscope_configuration.h"
#include "mso_device/records/oscilloscope_state_records.h"
#include "mso_device/records/vector_mso_digital_message.h"
#include "mso_device/simulation/sim_signal/code_buffer_pool.h"
#include "mso_device/simulation/sim_signal/simulator_signal.h"
#include "mso_device/simulation/simulated_digital_data.h"
#include "mso_device/simulation/simulation_steps.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/result.h"
#include "waveform_data/waveform_data.h"

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Varnel {

namespace MsoConstants {
// The longest simulated waveform, in samples.
inline constexpr int64_t MaxSimulatedWaveformSamples = 5000000;
// The longest chunk of a simulated trigger window, in samples.
inline constexpr int64_t SimulatedWindowChunkSamples = 500000;
} // namespace MsoConstants

// The folder the simulator's CSV signals are named in:
// VARNEL_MSO_SIMULATOR_SIGNALS when set and not empty, else "MsoSignals" in
// the folder of the running program.
[[nodiscard]] std::filesystem::path GetSimulatorSignalFolder();
// `name` (relative, or absolute) resolved inside `folder`, symbolic links
// followed. Refused with a text naming the path when it lies outside the
// folder or the folder does not exist.
[[nodiscard]] Result<std::filesystem::path, std::string> ResolveSimulatorSignalPath(
    const std::filesystem::path& folder, const std::filesystem::path& name);

class OscilloscopeSimulator {
public:
    using WaveformCallback = std::function<void(std::shared_ptr<Graph::VectorRawWaveformData>)>;
    using DigitalCallback = std::function<void(std::shared_ptr<Graph::VectorMsoDigitalMessage>)>;

    // `timeOfTimestampZero` is the phase reference of the digital pattern.
    OscilloscopeSimulator(MsoDeviceConstants constants, Graph::GraphTime timeOfTimestampZero,
                          WaveformCallback waveformCallback, DigitalCallback digitalCallback);
    ~OscilloscopeSimulator();
    OscilloscopeSimulator(const OscilloscopeSimulator&) = delete;
    OscilloscopeSimulator& operator=(const OscilloscopeSimulator&) = delete;

    // The signal of a CSV path, loaded without any lock: the path resolved in
    // the signal folder, then read and checked. Throws std::runtime_error
    // with the refusal text for a path outside the folder and "failed to
    // load init csv" for a file that does not load. None for no path.
    [[nodiscard]] static std::unique_ptr<SimulatorSignal> LoadSignal(
        const MsoDeviceConstants& constants, const OscilloscopeSimulatorChannelConfiguration& settings);

    // Refuses a channel outside 0 to 3 with std::out_of_range "simulator
    // channel {} is outside 0 to 3"; loads the signal (LoadSignal) before
    // taking mMutex, then replaces the channel's signal. On any refusal the
    // signals stay as they were.
    void SetChannelSimulatorConfiguration(int channel, OscilloscopeSimulatorChannelConfiguration settings);
    // Replaces the channel's signal (none removes it); the channel check of
    // SetChannelSimulatorConfiguration.
    void SetChannelSignal(int channel, std::unique_ptr<SimulatorSignal> signal);

    // The configuration in force from `now` (GraphTime::Now in the first
    // form). Re-arms the trigger with its settings (no last trigger, no
    // fired one-shot; the hysteresis state stays). Starts, restarts
    // (coupling or front-end change) and stops the derived digital streams.
    void UpdateConfiguration(const OscilloscopeConfiguration& configuration, const HardwareConfiguration& hardware,
                             uint32_t configurationId, uint64_t callId);
    void UpdateConfiguration(const OscilloscopeConfiguration& configuration, const HardwareConfiguration& hardware,
                             uint32_t configurationId, uint64_t callId, Graph::GraphTime now);

    // Produces the data up to `now` (GraphTime::Now in the first form), at
    // most `mostSecondsPerStream` of samples of each stream (the third
    // form; MsoSimulation::kLongestCatchUpSeconds otherwise), in slices:
    // free-running, each waveform after one batch of every digital stream up
    // to its end; otherwise batches of every digital stream's next
    // MsoSimulation::kScopeDigitalSliceSeconds at most, then the chunks of a
    // trigger window that end by `now`; each waveform and chunk reaches
    // every channel in one batch. Gives way between slices to a thread
    // waiting in Hold, UpdateConfiguration or SetChannelSignal; the rest
    // waits for the next call. A stream more than
    // MsoSimulation::kLagLogSeconds behind the clock (`now` plus the steady
    // time the step has taken), before a slice or after the last, is logged,
    // once a configuration (never after a stop's last step).
    void Simulate();
    void Simulate(Graph::GraphTime now);
    void Simulate(Graph::GraphTime now, double mostSecondsPerStream);
    // Takes the simulator's mutex, a running step giving way at its next
    // slice: no step runs until the lock is released.
    [[nodiscard]] std::unique_lock<std::mutex> Hold();
    // Makes the step in progress give way at its next slice while the notice
    // lives, before Hold is called (SteppedSimulationMutex::Announce).
    [[nodiscard]] SteppedSimulationMutex::Notice AnnounceHold() { return mMutex.Announce(); }
    // The last step before a capture stops, under `held` (from Hold): the
    // data up to `until`, at most MsoSimulation::kLongestLastStepSeconds of
    // a stream that lags, in slices a tenth as long as a periodic step's (a
    // trigger window first up to the digital streams, in the chunks of its
    // way to `until`, cut there), starting no slice it expects (from the one before, the
    // first from a tenth of the last whole one of a periodic step under the
    // configuration in force; the first always when there was none) to end
    // after `budget` of the steady clock (MsoSimulation::LastStepDeadline). Then no step produces anything
    // until the next UpdateConfiguration. The time every stream of the configuration
    // in force has reached (the free-running analog or the trigger window
    // being handed out, the digital streams); none when no stream runs.
    [[nodiscard]] std::optional<Graph::GraphTime> SimulateLastStep(Graph::GraphTime until,
                                                                   MsoSimulation::SteadyDuration budget,
                                                                   const std::unique_lock<std::mutex>& held);
    // The latest first sample of the streams of the configuration in force
    // (the free-running analog, the digital streams); none when no stream
    // runs. REQUIRES: `held` from Hold.
    [[nodiscard]] std::optional<Graph::GraphTime> StreamsBegin(const std::unique_lock<std::mutex>& held) const;
    // Replaces the steady clock that times the slices, the last step's time
    // bound and a step's lag (tests).
    void SetSteadyClock(MsoSimulation::SteadyClock clock);
    // True while a thread waits for the simulator's mutex in Hold,
    // UpdateConfiguration or SetChannelSignal (tests).
    [[nodiscard]] bool IsAwaited() const { return mMutex.ShouldYield(); }

private:
    struct SimulatedDigitalChannel {
        Graph::GraphTime mSampleZeroTime;
        int64_t mSamplesProduced = 0;
    };
    struct PlacedTrigger {
        bool mReal = false;
        Graph::GraphTime mTime;
    };

    static void CheckChannel(int channel);
    // One step up to `now`, ending early when `done` says so after a
    // free-running waveform or a window's chunk. REQUIRES: mMutex held.
    void Step(Graph::GraphTime now, double mostSeconds, const std::function<bool()>& done);
    // The sample count each digital stream is to reach in a step up to
    // `now`: at most `mostSeconds` more than it has.
    using DigitalGoals = std::vector<std::pair<int, int64_t>>;
    // REQUIRES: mMutex held.
    [[nodiscard]] DigitalGoals DigitalGoalsAt(Graph::GraphTime now, double mostSeconds) const;
    // The stream's samples that end at or before `time` (to the nearest).
    [[nodiscard]] int64_t DigitalSampleAt(const SimulatedDigitalChannel& stream, Graph::GraphTime time) const;
    // The free-running waveforms with the digital streams beside them, then
    // the digital streams' slices (no further than the waveforms reached
    // when they run); false when `done` ended the step early.
    // REQUIRES: mMutex held.
    [[nodiscard]] bool SimulateStreams(Graph::GraphTime now, double mostSeconds, const std::function<bool()>& done);
    // The samples `stream` gets in its next slice towards `goal`, no further
    // than `upTo`, at most `most` (none or fewer when it is there).
    [[nodiscard]] int64_t DigitalSliceCount(const SimulatedDigitalChannel& stream, int64_t goal,
                                            std::optional<Graph::GraphTime> upTo, int64_t most) const;
    // The samples the digital streams still get towards their goals, no
    // further than `upTo`, at most `most` a stream; `whole` tells whether
    // every stream that gets any gets `most`. REQUIRES: mMutex held.
    [[nodiscard]] int64_t DigitalSamplesLeft(const DigitalGoals& goals, std::optional<Graph::GraphTime> upTo,
                                             int64_t most, bool& whole) const;
    // The digital streams towards their goals (no further than `upTo`) in
    // slices of at most MsoSimulation::kScopeDigitalSliceSeconds a stream,
    // each slice every stream's in one batch, asking `done` before each;
    // false when it ended the step early. REQUIRES: mMutex held.
    [[nodiscard]] bool SimulateDigitalSlices(const DigitalGoals& goals, std::optional<Graph::GraphTime> upTo,
                                             const std::function<bool()>& done);
    // One batch of every digital stream's next samples towards its goal, no
    // further than `upTo`, at most `most` a stream. REQUIRES: mMutex held.
    void HandOutDigital(const DigitalGoals& goals, std::optional<Graph::GraphTime> upTo, int64_t most);
    // REQUIRES: mMutex held.
    [[nodiscard]] std::optional<PlacedTrigger> FindTrigger(Graph::GraphTime begin, Graph::GraphTime end);
    // Queues the window of `trigger` (mPendingWindows) unless it overlaps
    // the waveforms before it. REQUIRES: mMutex held.
    void ProduceWaveforms(const PlacedTrigger& trigger);
    // Hands out the next chunks of the pending windows, at most the step's
    // seconds of samples a channel (mWindowSamplesLeft), asking `done`
    // before each: whole chunks that end by `until`; in the last step before
    // a stop chunks a tenth as long (longer where the chunks left would not
    // reach `stepEnd` so), until one reaches the sample whose period holds
    // `until`, none past the one whose period holds `stepEnd` (`until`
    // when none; never before it). False when `done` ended the step early.
    // REQUIRES: mMutex held.
    [[nodiscard]] bool ContinueWindow(Graph::GraphTime until, const std::function<bool()>& done,
                                      std::optional<Graph::GraphTime> stepEnd = std::nullopt);
    // The last step's first work in trigger mode: the pending window up to
    // where the digital streams have reached (`until` at most), in the
    // slices of its way to `until`; false when `done` ended the step early.
    // REQUIRES: mMutex held.
    [[nodiscard]] bool CatchUpWindow(Graph::GraphTime until, const std::function<bool()>& done);
    // The free-running waveforms up to `now`, at most `mostSeconds` of them,
    // each to every channel in one batch after the digital streams up to its
    // end (towards `digitalGoals`, in pieces of 0.01 s), asking `done`
    // before each and between the pieces; false when it ended the step
    // early. REQUIRES: mMutex held.
    [[nodiscard]] bool SimulateFreeRunning(Graph::GraphTime now, double mostSeconds, const DigitalGoals& digitalGoals,
                                           const std::function<bool()>& done);
    // The time every running stream has reached (the free-running analog or
    // a trigger window being handed out, with `fromTrigger` counted from its
    // trigger on; the digital streams); none when none runs.
    // REQUIRES: mMutex held.
    [[nodiscard]] std::optional<Graph::GraphTime> StreamsEnd(bool fromTrigger) const;
    // The time every digital stream has reached; none when none runs.
    // REQUIRES: mMutex held.
    [[nodiscard]] std::optional<Graph::GraphTime> DigitalStreamsEnd() const;
    // REQUIRES: mMutex held.
    [[nodiscard]] std::optional<Graph::GraphTime> FreeRunningEndLocked() const;
    // The configuration in force runs free (trigger enabled, Continuous).
    // REQUIRES: mMutex held.
    [[nodiscard]] bool IsFreeRunning() const;
    // Logs once a configuration a stream further behind `clock` than
    // MsoSimulation::kLagLogSeconds. REQUIRES: mMutex held.
    void LogLag(Graph::GraphTime clock);
    // Where a waveform lies: its first sample at mStart, `mPre` samples
    // after its trigger (before it when negative), mCount samples at mRate;
    // its codes are those of samples [mFirstGridSample, + mCount) of the
    // signal's grid from mGridOrigin.
    struct WaveformPlacement {
        Graph::GraphTime mStart;
        int64_t mPre = 0;
        int64_t mCount = 0;
        double mRate = 0.0;
        Graph::GraphTime mGridOrigin;
        int64_t mFirstGridSample = 0;
    };
    // The end of a waveform so placed, computed as a waveform collection
    // computes it.
    [[nodiscard]] static Graph::GraphTime EndOf(const WaveformPlacement& placement);
    // Where chunk `chunkIndex` of `totalChunks` of a waveform so placed lies:
    // samples [mBegin, mEnd) of the waveform.
    struct ChunkPlacement {
        uint32_t mChunkIndex = 0;
        uint32_t mTotalChunks = 1;
        int64_t mBegin = 0;
        int64_t mEnd = 0;
    };
    // A trigger window being handed out: its chunks from mNextChunk on are
    // still to come, to every channel of mChannels, the next from sample
    // mNextSample on (each ends where a whole chunk of mChunkSamples would:
    // 0.1 s of samples, at most kWindowChunkSamples).
    struct PendingWindow {
        WaveformPlacement mPlacement;
        uint64_t mWaveformId = 0;
        bool mCrossing = false;
        std::vector<std::size_t> mChannels;
        int64_t mChunkSamples = 1;
        uint32_t mNextChunk = 0;
        uint32_t mTotalChunks = 1;
        int64_t mNextSample = 0;
    };
    // Adds `channel`'s chunk of a waveform to `batch`; `crossing` is its
    // crossing-triggered flag. REQUIRES: mMutex held.
    void AddWaveformChunk(Graph::VectorRawWaveformData& batch, std::size_t channel, uint64_t waveformId,
                          bool crossing, const WaveformPlacement& placement, const ChunkPlacement& chunk);
    // The waveforms' rate: the device's over the downsample ratio.
    [[nodiscard]] double EffectiveRate() const;

    // Guards every member below.
    SteppedSimulationMutex mMutex;
    MsoSimulation::SteadyClock mSteadyClock;
    // How long the last whole slice of a periodic step under the
    // configuration in force took (a free-running waveform with the digital
    // streams beside it, or a whole slice of the digital streams alone);
    // none before the first: the last step before a stop starts no slice it
    // expects to end after its time.
    std::optional<MsoSimulation::SteadyDuration> mSliceTook;
    // A stream behind the clock has been logged under the configuration in
    // force.
    bool mLagLogged = false;
    // Set by the last step before a stop, cleared by UpdateConfiguration.
    bool mPaused = false;
    // While the last step before a stop runs.
    bool mStepIsLast = false;
    // The seconds of samples of each stream the step in progress hands out
    // at most, and the samples a channel of a window it may still hand out
    // (none before its first chunk).
    double mStepMostSeconds = MsoSimulation::kLongestCatchUpSeconds;
    std::optional<int64_t> mWindowSamplesLeft;
    std::map<int, SimulatedDigitalChannel> mDigitalChannels;
    std::optional<PlacedTrigger> mLastTrigger;
    bool mOneShotFired = false;
    SimulatorSignalTriggerState mTriggerState{true};
    WaveformCallback mWaveformCallback;
    DigitalCallback mDigitalCallback;
    const MsoDeviceConstants mDeviceConstants;
    const Graph::GraphTime mTimeOfTimestampZero;
    Graph::GraphTime mLastSimulatedTime;
    Graph::GraphTime mConfigurationTime;
    // The end of the last waveform handed out under the configuration in
    // force: later ones that would overlap it are dropped. Every
    // UpdateConfiguration clears it, so the waveforms of one configuration
    // never hold up those of the next.
    Graph::GraphTime mLastWaveformEnd;
    uint64_t mWaveformCounter = 0;
    // The trigger windows still to come, in the order of their triggers, the
    // first being handed out. Cleared by every UpdateConfiguration.
    std::deque<PendingWindow> mPendingWindows;
    // Free-running samples handed out per channel under the configuration in
    // force, the first at mConfigurationTime.
    int64_t mFreeRunningSamples = 0;
    // Where the next free-running waveform starts: the end of the one before
    // (mConfigurationTime for the first).
    Graph::GraphTime mFreeRunningStart;
    OscilloscopeConfiguration mConfiguration;
    std::array<LinearTransform, MsoConstants::MaxScopeChannels> mAdcToVoltageTransforms{};
    uint32_t mConfigurationId = 0;
    uint64_t mConfigurationCallId = 0;
    std::array<std::unique_ptr<SimulatorSignal>, MsoConstants::MaxScopeChannels> mSignals;
    // The waveforms' code buffers, reused while the simulation runs.
    std::shared_ptr<CodeBufferPool> mCodeBuffers = CodeBufferPool::Create();
};

} // namespace Varnel
