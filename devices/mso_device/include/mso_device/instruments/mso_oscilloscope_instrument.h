#pragma once

// The oscilloscope on port 0 of an MSO: four analog channels, a digital
// channel derived from each, and the analog trigger. Built by the MSO device
// for its oscilloscope port; Initialize is called once the device is up.
//
// Configuration pipeline: SetConfiguration(WithFuture) preprocesses a
// configuration on the caller's thread, numbers it (previous id + 1, the
// first after construction is 1) and puts it into the single pending slot,
// replacing (future false) a configuration still waiting. The repeating task
// "ScopeProcessPending" on the default task executor applies the newest
// pending configuration and records it in a history of the 16 newest applied
// configurations; its future then yields true. On a simulated device the
// configuration goes to the OscilloscopeSimulator, which produces waveforms
// and derived digital data from Simulate.
//
// State: constructed -> initialized (task created, default configuration
// queued) -> configuring / idle (the task disables itself when the newest
// history entry is the pending one) -> failed (the first reported error
// disables the task for good; configurations still get ids but wait) ->
// destroyed (the task is cancelled first; a waiting future reports a broken
// promise).
//
// Real device: a configuration is compared with the one applied before and
// written to the hardware in a fixed order, only where it changed (analog
// channels and trigger off, test data, sampling, amplifiers, offset DACs and
// front ends of the changed channels, derived digital channels, ids, then
// channels and trigger on again). A DeviceError while writing fails the
// instrument with CommunicationFailure and leaves the channels off.
//
// Stream data (HandleData, FlushPendingData; the device's stream thread,
// with its instrument table locked): analog packets become waveform chunks
// (mso_waveform_assembly.h) that reference the packet's bytes, digital
// packets of the four derived channels become MsoDigitalMessages; both are
// batched until FlushPendingData. Unusable packets are logged and dropped;
// only a packet that does not decode fails the instrument (MalformedData).
//
// Waveform requests (RequestWaveform): a software trigger armed at the
// device timestamp of a chosen time; the software-triggered chunks that
// answer it carry the request id (mTriggerId). At most one request is
// pending; it ends when every enabled channel delivered its last chunk, on
// an empty software trigger (DataUnavailable) or when a configuration is
// applied (Cancelled), the last two through the request-failure callbacks.
//
// Lock order: mRequestMutex, then mPendingMutex and mStateMutex taken
// together (std::lock), or mStateMutex alone; never mPendingMutex while
// holding mStateMutex alone. The simulator's own mutex is taken after
// mStateMutex. Inside the device's interface lock only mStateMutex is taken.
// Request-failure callbacks run with mStateMutex held.

#include "mso_device/board/afe_config.h"
#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/instruments/mso_instrument.h"
#include "mso_device/instruments/mso_instrument_device.h"
#include "mso_device/instruments/mso_waveform_assembly.h"
#include "mso_device/instruments/oscilloscope_fpga_settings.h"
#include "mso_device/records/oscilloscope_configuration.h"
#include "mso_device/records/oscilloscope_state_records.h"
#include "mso_device/records/vector_mso_digital_message.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_handle.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/ring_buffer.h"
#include "waveform_data/waveform_data.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace Varnel {

class MsoDeviceInterface;
class OscilloscopeSimulator;

// Why a waveform request produced no waveform.
VARNEL_REFLECTED_ENUM(WaveformRequestFailure, int32_t,
                      None = 0,
                      NotEnabled = 1,
                      Cancelled = 2,
                      DataUnavailable = 3);

class MsoOscilloscopeInstrument : public MsoInstrument {
public:
    // One configuration as prepared for the hardware.
    struct ConfigurationState {
        // Tags every waveform and derived-digital packet the FPGA sends.
        uint32_t mConfigurationId = 0;
        // The caller's id (0 for the reset configuration).
        uint64_t mCallId = 0;
        // After preprocessing.
        OscilloscopeConfiguration mConfiguration;
        HardwareConfiguration mHardware;
        TriggerParameters mTriggerParameters;
    };

    // The history's answer for a configuration id carried by a data packet.
    struct ConfigurationLookup {
        enum class Result { EmptyHistory, Found, NotFound };
        Result mResult = Result::EmptyHistory;
        // Found: the entry; NotFound: the newest entry (its id is the one
        // expected).
        std::optional<ConfigurationState> mState;
    };

    // What differs between the configuration applied before and the new one
    // (all true without a previous one), per analog channel where an array.
    struct ConfigurationChanges {
        // Any of the channel's attenuator, coupling, VGA and DAC flags.
        std::array<bool, MsoConstants::MaxScopeChannels> mAnalog{};
        // Any trigger field.
        bool mTrigger = false;
        // Any sampling field, or the trigger mode.
        bool mSampling = false;
        // The derived digital settings; also true when they are enabled and
        // the channel's analog settings changed.
        std::array<bool, MsoConstants::MaxScopeChannels> mDigital{};
        std::array<bool, MsoConstants::MaxScopeChannels> mAttenuator1{};
        std::array<bool, MsoConstants::MaxScopeChannels> mAttenuator2{};
        std::array<bool, MsoConstants::MaxScopeChannels> mCoupling{};
        // Ladder attenuation, preamplifier or bandwidth limit.
        std::array<bool, MsoConstants::MaxScopeChannels> mVga{};
        std::array<bool, MsoConstants::MaxScopeChannels> mDac{};

        friend bool operator==(const ConfigurationChanges&, const ConfigurationChanges&) = default;
    };

    // Skips checks of RequestWaveform (every caller in the system passes
    // both false).
    struct RequestWaveformOpts {
        // "Device is being configured", "Configuration is pending", "All
        // analog channels are disabled", "Device has not been configured".
        bool mIgnoreConfigurationState = false;
        // The request-time checks other than the trigger before the
        // estimated analog begin.
        bool mAllowAnyRequestTime = false;
    };

    // The one outstanding software-triggered waveform.
    struct PendingWaveformRequest {
        uint64_t mRequestId = 0;
        // Device timestamp at which the software trigger was armed.
        uint64_t mTriggerTimestamp = 0;
        std::array<bool, MsoConstants::MaxScopeChannels> channelsOutstanding{};
    };

    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t kHistoryLength = 16;

    using WaveformCallback = std::function<void(std::shared_ptr<Graph::VectorRawWaveformData>)>;
    using DigitalCallback = std::function<void(std::shared_ptr<Graph::VectorMsoDigitalMessage>)>;
    using RequestFailureCallback = std::function<void(uint64_t, WaveformRequestFailure)>;

    // Starts no task and touches no hardware. `device` must outlive the
    // instrument. Data-source names: "{id}/digital/{i}" and "{id}/waveform/{i}"
    // for each analog channel (4 while the device has no constants).
    MsoOscilloscopeInstrument(DependencyInjector injector, MsoInstrumentDevice* device,
                              MsoCalibrationProfile calibration);
    ~MsoOscilloscopeInstrument() override;

    // Called by the device once it is up. The device must have constants
    // (std::bad_optional_access otherwise); a missing task executor provider
    // throws VarnelException "Unable to obtain desired interface". Creates
    // the simulator for a simulated device, queues the default configuration
    // and starts the task.
    void Initialize();

    // The future yields true once this configuration was processed (applied,
    // or attempted and failed), false when a newer one replaced it first.
    // Preconditions (asserted; callers validate with
    // ValidateOscilloscopeConfiguration): no channel enabled at or beyond the
    // device's channel count, a valid downsample ratio, a trigger source
    // below the channel count. Call after Initialize.
    [[nodiscard]] std::tuple<std::future<bool>, uint32_t>
    SetConfigurationWithFuture(OscilloscopeConfiguration configuration, uint64_t callId);
    // The configuration id.
    uint32_t SetConfiguration(OscilloscopeConfiguration configuration, uint64_t callId);
    // Forces a trigger on a real device; nothing with a simulator. Errors of
    // the device interface propagate.
    void ForceTrigger();
    [[nodiscard]] MsoDeviceConstants GetDeviceConstants() const;
    // The profile the instrument was built with; fixed at construction.
    [[nodiscard]] const MsoCalibrationProfile& GetCalibration() const { return mCalibration; }
    // The newest configuration handed in, applied or not: id, preprocessed
    // configuration, hardware configuration.
    [[nodiscard]] std::tuple<uint32_t, OscilloscopeConfiguration, HardwareConfiguration>
    GetLatestConfiguration() const;
    // Chooses the simulated signal of `channel`; nothing without a simulator.
    // Throws as OscilloscopeSimulator::SetChannelSimulatorConfiguration; the
    // file is read before any lock is taken.
    void SetChannelSimulatorConfiguration(int channel, OscilloscopeSimulatorChannelConfiguration settings);

    // Each throws std::runtime_error "Cannot register a nullptr function" for
    // an empty function. Callbacks run on the delivering thread in
    // registration order.
    [[nodiscard]] Graph::RegistrationHandle RegisterWaveformCallback(WaveformCallback callback);
    [[nodiscard]] Graph::RegistrationHandle RegisterDigitalCallback(DigitalCallback callback);
    [[nodiscard]] Graph::RegistrationHandle RegisterWaveformRequestFailureCallback(RequestFailureCallback callback);

    // The history entry of a packet's configuration id.
    [[nodiscard]] ConfigurationLookup FindConfigurationState(uint32_t configurationId) const;

    // Arms a software trigger so that the waveform around `time` is sent,
    // its chunks carrying `requestId`. None on success; otherwise why not,
    // with a short reason written to `reason` when it is not null (see the
    // texts in mso_oscilloscope_instrument_requests.cpp). A simulated
    // instrument answers NotEnabled when no channel of the pending
    // configuration is enabled, else DataUnavailable. Any thread; throws the DeviceError of
    // WithInterface while the device is in its error state (no request is
    // then stored).
    [[nodiscard]] WaveformRequestFailure RequestWaveform(uint64_t requestId, Graph::GraphTime time,
                                                         RequestWaveformOpts opts, std::string* reason);
    // A copy of the pending waveform request, if any.
    [[nodiscard]] std::optional<PendingWaveformRequest> GetPendingWaveformRequest() const;

    // Replaces the steady clock of the settle times (tests). Call before
    // Initialize.
    void SetSteadyClock(SteadyClock clock);

    // Pure. Without a previous state every flag is true.
    [[nodiscard]] static ConfigurationChanges CompareConfigurationStates(
        const std::optional<ConfigurationState>& previous, const ConfigurationState& next);
    // One debug line on mso__scope. An enumerator without a name throws
    // std::runtime_error "No such string".
    static void LogConfigurationState(const ConfigurationState& state, const MsoDeviceConstants& constants);

    [[nodiscard]] MsoInstrumentType GetType() const override;
    void Simulate() override;
    // The last step before a capture stops, on a simulated device: holds the
    // simulator (a running step gives way at its next slice), simulates up
    // to `until` (OscilloscopeSimulator::SimulateLastStep) and calls
    // `whileHeld` with the time every simulated stream has reached after it
    // and the latest first sample of those streams (both none when no
    // stream runs, or without a simulator) before any further step can run.
    // The step's time bound counts from `stopBegan`
    // (MsoSimulation::LastStepBudget). Returns the time reached.
    std::optional<Graph::GraphTime> SimulateLastStep(
        Graph::GraphTime until, std::chrono::steady_clock::time_point stopBegan,
        const std::function<void(std::optional<Graph::GraphTime> end, std::optional<Graph::GraphTime> begin)>&
            whileHeld);
    // Makes the simulator's step in progress give way at its next slice
    // while the result lives (OscilloscopeSimulator::AnnounceHold), for a
    // stop that first waits for other holds; none without a simulator.
    [[nodiscard]] std::shared_ptr<void> AnnounceSimulationHold();
    // Nothing before Initialize; then queues the default configuration (call
    // id 0) and drops the pending analog batch.
    void ResetToDefault() override;
    void HandleData(MsoDataHeader header, SharedSpanList data) override;
    [[nodiscard]] MsoInstrumentDataSources GetDataSources() override;
    void FlushPendingData() override;
    // Cancels its configuration task (and waits for a run in progress).
    void EndBackgroundWork() override;

    // The processed configuration, the hardware setting of each channel and
    // the trigger levels in ADC codes. A channel with neither analog nor
    // digital enabled takes the most attenuated raw front-end setting; when
    // every channel is off, the previous hardware setting is kept. Continuous
    // mode uses the window [0, 0xffffffffbeff); with analog statistics the
    // window is padded to a multiple of 256 samples.
    [[nodiscard]] static std::tuple<OscilloscopeConfiguration, HardwareConfiguration, TriggerParameters>
    PreprocessConfiguration(const MsoDeviceConstants& constants, const MsoCalibrationProfile& calibration,
                            OscilloscopeConfiguration configuration,
                            const std::optional<ConfigurationState>& previous);

protected:
    // Logs and disables the task; a pending configuration stays pending.
    void HandleError() override;

private:
    // mSimulator, read under mStateMutex; none on a real device.
    [[nodiscard]] std::shared_ptr<OscilloscopeSimulator> CurrentSimulator();
    using WaveformCallbacks = Graph::Detail::CallbackProviderImplementation<WaveformCallback>;
    using DigitalCallbacks = Graph::Detail::CallbackProviderImplementation<DigitalCallback>;
    using RequestFailureCallbacks = Graph::Detail::CallbackProviderImplementation<RequestFailureCallback>;

    // The per-channel order checks of the chunks handed out: what the next
    // chunk of the channel is compared with.
    struct DeliveredChunk {
        uint64_t mWaveformId = 0;
        uint64_t mWaveformChunkIndex = 0;
        Graph::SampleInterval mSampleInterval;
        Graph::GraphTime mEnd;
    };

    // One derived digital channel's stream.
    struct ScopeDigitalStreamState {
        double mSampleRate = 0.0;
        Graph::GraphTime mStreamStartTime;
        int64_t mPacketCount = 0;
        uint32_t mConfigurationId = 0;
        bool mStarted = false;
    };

    void ProcessPendingConfiguration(Tasks::TaskHandle& handle);
    // The hardware steps of one application, inside the interface lock.
    // Throws what the interface throws.
    void ApplyToHardware(MsoDeviceInterface& deviceInterface, const ConfigurationChanges& changes,
                         const ConfigurationState& state, const std::optional<ConfigurationState>& previous);
    // Both take the packet after its header word. Throw MsoSerializationError
    // for a packet that does not decode; every other refusal is a log line.
    void HandleWaveformData(SharedSpanList data);
    void HandleDigitalData(SharedSpanList data);
    // The device-side step of RequestWaveform, inside the interface lock.
    std::optional<WaveformRequestFailure> ArmSoftwareTrigger(MsoDeviceInterface& deviceInterface, uint64_t requestId,
                                                             Graph::GraphTime time, RequestWaveformOpts opts,
                                                             std::string* reason);
    // REQUIRES: mStateMutex held. The newest history entry with the id, or
    // null.
    [[nodiscard]] const ConfigurationState* FindInHistoryLocked(uint32_t configurationId) const;

    std::shared_ptr<WaveformCallbacks> mWaveformCallbacks;
    std::shared_ptr<DigitalCallbacks> mDigitalCallbacks;
    std::shared_ptr<RequestFailureCallbacks> mRequestFailureCallbacks;
    MsoInstrumentDevice* mDevice;
    // Written by Initialize before the task starts.
    MsoDeviceConstants mDeviceConstants;
    DependencyInjector mInjector;
    // Guards mPendingConfiguration and mPendingConfigurationPromise.
    mutable std::mutex mPendingMutex;
    // Guards mHistory, mSimulator (the pointer), mConfiguring,
    // mEstimatedAnalogBeginTimestamp, mPendingRequest, mLastWaveformEndTime.
    mutable std::mutex mStateMutex;
    // Serializes RequestWaveform on a real device.
    std::mutex mRequestMutex;
    // Touched only by the configuration task.
    SettleTimes mSettleTimes{};
    SteadyClock mSteadyClock = [] { return std::chrono::steady_clock::now(); };
    bool mTestPatternForced = false;
    ConfigurationState mPendingConfiguration;
    std::unique_ptr<std::promise<bool>> mPendingConfigurationPromise;
    RingBuffer<ConfigurationState, kHistoryLength> mHistory;
    Tasks::TaskHandle mProcessingTask;
    // Set while a real device's configuration is written to the hardware.
    bool mConfiguring = false;
    // Device timestamp before which no valid analog data exists.
    uint64_t mEstimatedAnalogBeginTimestamp = 0;
    std::optional<PendingWaveformRequest> mPendingRequest;
    // End of the newest chunk assembled.
    Graph::GraphTime mLastWaveformEndTime;
    // Stream-thread state: touched only by HandleData.
    uint64_t mLastPacketTimestamp = 0;
    ProcessMsoWaveformDataState mAssembly;  // under mStateMutex as well
    std::array<std::optional<DeliveredChunk>, MsoConstants::MaxScopeChannels> mLastDeliveredChunks{};
    std::array<ScopeDigitalStreamState, MsoConstants::MaxScopeChannels> mDigitalStreams{};
    // Guards the two batches below.
    std::mutex mBatchMutex;
    std::shared_ptr<Graph::VectorRawWaveformData> mPendingAnalogBatch;
    std::shared_ptr<Graph::VectorMsoDigitalMessage> mPendingDigitalBatch;
    // Shared so that Simulate and SetChannelSimulatorConfiguration run it
    // without holding mStateMutex.
    std::shared_ptr<OscilloscopeSimulator> mSimulator;
    MsoCalibrationProfile mCalibration;
    MsoInstrumentDataSources mDataSources;
    std::atomic<bool> mInitialized{false};
};

} // namespace Varnel
