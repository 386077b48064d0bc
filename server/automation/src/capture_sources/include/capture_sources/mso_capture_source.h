#pragma once

// The capture source of the mixed-signal oscilloscope. It drives the MsoDevice
// and its instruments directly: the oscilloscope on instrument port 0 (up to
// four analog channels, each with a derived digital channel) and up to five
// single-ended digital probes on instrument ports 1 to 5.
//
// Configure keeps the settings the request handling built; Prepare checks the
// device, finds the instruments, applies the sample-rate rule and the
// instruments' validators and builds the digital trigger over the recorded
// data ids; Start creates the collection of every recorded
// channel, registers the data, error and probe-removal callbacks, installs the
// waveform-request trigger callback, configures the probes, waits until
// they have applied it (at most kScopeTimeout each), then configures the
// oscilloscope and waits for it (as long); TakeLastSamples, on a simulated
// device, has the instruments hand out what they sampled since their last
// simulation step (on the caller's thread, the data callbacks with it; a
// stream that lags catches up at most a second, the probes no further than
// the scope's free-running analog reached); Stop removes the callbacks,
// marks the digital collections done and switches the instruments off again
// (waiting as long). A failed Start switches off again what it
// configured and removes its trigger callback.
//
// Threads: every public operation runs on the App thread. The data callbacks
// run on the instruments' delivery threads and hold mMutex for their whole
// work; Start, Stop and Detach change the configuration ids and the pending
// waveforms under mMutex as well, and never hold it while a registration is
// destroyed (destroying one waits for its running callback). The error,
// removal and trigger callbacks take no lock of the source.

#include "automation_app/capture_source.h"
#include "capture_sources/mso_capture_ingest.h"

#include "digital_trigger/digital_trigger_configuration.h"
#include "graph_data/callback_provider.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "mso_device/records/digital_probe_configuration.h"
#include "mso_device/records/oscilloscope_configuration.h"
#include "task_executor/dependency_injector.h"
#include "varnel_base/graph_time.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace Varnel {
class MsoDevice;
class MsoLogicAnalyzerInstrument;
} // namespace Varnel

namespace Varnel::Automation {

// One digital signal of the MSO.
struct MsoDigitalChannelRef {
    // Instrument port 1 to 5 of a probe channel; 0 for a scope channel.
    uint8_t mPortNumber = 0;
    // False: the derived digital signal of a scope channel.
    bool mIsProbe = false;
    // The scope channel, or the channel on the probe.
    uint32_t mIndex = 0;
};

struct MsoDigitalPulseCondition {
    DigitalTriggerType_Pulse::DigitalPulseType mPolarity = DigitalTriggerType_Pulse::DigitalPulseType::PositivePulse;
    std::optional<double> mMinSeconds;
    std::optional<double> mMaxSeconds;
};

// A trigger searched for in the recorded digital data.
struct MsoDigitalTriggerSettings {
    struct LinkedChannel {
        MsoDigitalChannelRef mChannel;
        bool mHigh = false;
    };
    MsoDigitalChannelRef mChannel;
    std::variant<DigitalTriggerType_Edge::DigitalEdgeType, MsoDigitalPulseCondition> mCondition;
    std::vector<LinkedChannel> mLinkedChannels;
};

// Pulse widths in samples of the requested analog rate.
using MsoAnalogPulseWidths =
    std::variant<PulseTriggerCondition_Min, PulseTriggerCondition_Max, PulseTriggerCondition_MinMax>;

struct MsoAnalogPulseCondition {
    ScopePulseType mPolarity = ScopePulseType::PositivePulse;
    MsoAnalogPulseWidths mWidths;
};

// The oscilloscope's hardware trigger on one analog channel.
struct MsoAnalogTriggerSettings {
    int32_t mChannelIndex = 0;
    double mThreshold = 0.0;   // V
    double mHysteresis = 0.0;  // V
    std::variant<ScopeEdgeType, MsoAnalogPulseCondition> mCondition;
    double mPreTriggerSeconds = 0.0;
    double mPostTriggerSeconds = 0.0;
};

struct MsoProbeSettings {
    // Instrument port 1 to 5 (the client's port_index + 1).
    uint8_t mPortNumber = 1;
    // A channel is recorded when its mEnable is set.
    DigitalProbeConfiguration mProbe;
};

class MsoCaptureSource : public CaptureSource {
public:
    struct Configuration {
        // The channels as the client gave them; Prepare fills in the sampling
        // and trigger settings.
        OscilloscopeConfiguration mScopeConfiguration;
        std::optional<uint32_t> mAnalogSampleRate;  // Hz
        // At most one of the two triggers is set.
        std::optional<MsoAnalogTriggerSettings> mAnalogTrigger;
        std::optional<MsoDigitalTriggerSettings> mDigitalTrigger;
        std::vector<MsoProbeSettings> mDigitalProbes;
    };

    // How Start and Stop wait for the oscilloscope's configuration future:
    // true when it is ready within the time-out and yields true.
    using ScopeWait = std::function<bool(std::future<bool>& applied, std::chrono::seconds timeout)>;

    static constexpr std::chrono::seconds kScopeTimeout{15};
    static constexpr uint32_t kUsb2ContinuousRateLimitHz = 2'500'000;
    static constexpr uint32_t kContinuousRateLimitHz = 25'000'000;

    MsoCaptureSource(std::shared_ptr<DependencyInjector> injector, DeviceId deviceId);
    // Stops a running capture (result discarded), then removes the callbacks
    // and gives the device back.
    ~MsoCaptureSource() override;
    MsoCaptureSource(const MsoCaptureSource&) = delete;
    MsoCaptureSource& operator=(const MsoCaptureSource&) = delete;

    // Replaces the configuration and clears the preparation. Errors (type 0):
    // "A capturing MSO source cannot be configured.", "An MSO digital probe
    // port_index must be between 0 and 4.", "An MSO digital probe port cannot
    // be configured twice."; a refused configuration changes nothing.
    [[nodiscard]] Result<void, CaptureError> Configure(Configuration configuration);

    // Asserts: not attached yet, an MsoDevice with this source's id.
    void Attach(DeviceHandle handle) override;
    // Asserts not capturing. Drops the callbacks, streams, probes and the
    // oscilloscope, gives the device back and clears the preparation; the
    // configuration stays.
    void Detach() override;
    // Asserts attached. Checks the device and its instruments, applies the
    // sample-rate rule, checks the trigger window and the instruments'
    // validators, and builds the digital trigger. Refusals of the request are
    // type 0, of the device's state type 2; a refusal of the oscilloscope's
    // validator is answered in the request's words where it lies in one
    // scope channel ("MSO scope channel <index> has an invalid minimum pulse
    // width.", "... has invalid analog scaling."). Among the request's are
    // also "The MSO digital trigger source is not recorded.", "An MSO digital
    // trigger linked channel is not recorded." (for a channel the instrument
    // does not have or a port without a prepared probe; a channel that is not
    // recorded resolves) and the texts of CheckDigitalTriggerConfiguration, so
    // no instrument is configured for a trigger the search cannot run.
    [[nodiscard]] Result<void, CaptureError> Prepare() override;
    // Asserts prepared. Errors: type 2 "Timed out applying the MSO digital
    // probe configuration on port <port_index>.", "Timed out applying the MSO
    // oscilloscope configuration." or an instrument's exception text (the
    // instruments are switched off again). Only with an analog trigger are the
    // oscilloscope's triggers reported to the context's mOnTrigger.
    [[nodiscard]] Result<StartedCaptureSource, CaptureError> Start(CaptureSourceStartContext context) override;
    // Success when not capturing. Errors (type 2): "Timed out disabling the
    // MSO oscilloscope." (the probes are still switched off) or an
    // instrument's exception text.
    [[nodiscard]] Result<void, CaptureError> Stop() override;
    // On a simulated device: holds the probes' and the oscilloscope's
    // simulations, runs their last steps up to the smaller of `until` and
    // now (the probes no further than the oscilloscope's streams reached,
    // and whatever their time bound at least a probe slice past the
    // oscilloscope's first sample) and removes the data callbacks before
    // any further step can run. The time every simulated stream of the
    // capture reached; none on a real device or when not capturing.
    [[nodiscard]] std::optional<GraphTime> TakeLastSamples(std::optional<GraphTime> until) override;
    // Per scope channel its digital, then its waveform source, then each
    // probe's enabled channels; empty before Prepare found the oscilloscope.
    [[nodiscard]] std::vector<DataSourceDescription> GetDataSources() const override;
    // Always 0: the data callbacks write straight into the collections.
    [[nodiscard]] uint64_t GetMemoryUsageBytes() const override;
    [[nodiscard]] GenericDevice* GetDevice() const override;
    [[nodiscard]] DeviceId GetDeviceId() const override;

    [[nodiscard]] bool IsCapturing() const { return mCapturing; }
    // Replaces the wait on the oscilloscope (tests use it to time out at
    // once).
    void SetScopeWait(ScopeWait wait);

private:
    struct PreparedProbe {
        uint8_t mPort = 0;
        uint8_t mInstrumentId = 0;
        std::shared_ptr<MsoLogicAnalyzerInstrument> mInstrument;
        DigitalProbeConfiguration mProbeConfiguration;
        // Guarded by mMutex once Start has registered the callbacks.
        MsoDigitalIntake mDigital;
    };

    // Resolves the configured digital trigger's channels into
    // mPreparedTrigger and checks it as the trigger runner requires. After
    // the probes are prepared.
    [[nodiscard]] Result<void, CaptureError> PrepareDigitalTrigger(const MsoInstrumentDataSources& scopeNames);
    // The data-source name of a digital channel; none when the instrument
    // has no such channel or no probe is prepared on the port.
    [[nodiscard]] std::optional<DataId> ResolveDigitalChannel(const MsoDigitalChannelRef& channel,
                                                              const MsoInstrumentDataSources& scopeNames) const;
    // Sends each probe its configuration with every channel disabled, then
    // stops at the first instrument exception, whose text it returns.
    [[nodiscard]] std::optional<std::string> DisableProbes();
    // Waits (at most kScopeTimeout) until the probe has applied the
    // configuration numbered `configurationId` or a later one; false when
    // the wait ends first.
    [[nodiscard]] bool WaitForProbe(const PreparedProbe& probe, uint64_t configurationId) const;
    // Removes the registrations and, when it is ours, the trigger callback;
    // clears the ids and pending waveforms.
    void RemoveCallbacks();
    void ClearIdsAndWaveforms();
    // Runs one delivery of an instrument's thread under mMutex. An exception
    // is logged and ends the capture through the start context's device-error
    // callback ("Could not record the MSO <what>: <text>"); the deliveries
    // after it are dropped until the next Start.
    void Deliver(const char* what, const std::function<bool()>& ingest);
    [[nodiscard]] bool WaitForScope(std::future<bool>& applied);
    // On the first chunk of an analog trigger's window: releases the data
    // of every channel before the window's first sample and notes the
    // window's end. REQUIRES: mMutex held.
    void DropDataBeforeWindow(const Graph::VectorRawWaveformData& waveforms);

    std::shared_ptr<DependencyInjector> mInjector;
    DeviceId mDeviceId;
    std::optional<DeviceHandle> mHandle;
    MsoDevice* mDevice = nullptr;
    std::shared_ptr<MsoOscilloscopeInstrument> mScope;
    std::optional<Configuration> mConfiguration;
    std::vector<PreparedProbe> mProbes;
    // The digital trigger Prepare built, passing CheckDigitalTriggerConfiguration.
    std::optional<DigitalTriggerConfiguration> mPreparedTrigger;
    // The oscilloscope's derived digital channels; guarded by mMutex once
    // Start has registered the callbacks.
    MsoDigitalIntake mScopeDigital;
    // Filled by Start before the callbacks are registered; its pending
    // waveforms are guarded by mMutex.
    MsoWaveformSink mWaveforms;
    std::vector<Graph::RegistrationHandle> mRegistrations;
    std::shared_ptr<Graph::TriggerApi> mTriggerApi;
    // Set while the trigger callback installed by Start is in mTriggerApi.
    bool mTriggerCallbackInstalled = false;
    std::function<void()> mOnDataProcessed;
    // Guarded by mMutex.
    std::function<void(std::string)> mOnDeviceError;
    // Guards the configuration ids, the pending waveforms and the streams'
    // and slots' use by the data callbacks.
    std::mutex mMutex;
    uint64_t mScopeConfigurationCallCount = 0;
    // Guarded by mMutex: the call id Start sends the oscilloscope its
    // configuration with (its waveform chunks carry it), set before the call.
    // The id the oscilloscope returns for it is in mScopeDigital.
    std::optional<uint64_t> mScopeCallId;
    // The collections of the capture Start began, which outlive its
    // callbacks: a delivery checks their capacity.
    DataCollectionManager* mDataCollections = nullptr;
    // Guarded by mMutex: a delivery failed since Start.
    bool mDeliveryFailed = false;
    // Guarded by mMutex: where the delivery in progress cut its waveforms to
    // the buffer.
    std::optional<GraphTime> mCutAt;
    // Guarded by mMutex: an analog trigger capture whose window has not come,
    // and the end of the window once it has.
    bool mWindowAwaited = false;
    std::optional<GraphTime> mWindowEnd;
    bool mPrepared = false;
    bool mCapturing = false;
    ScopeWait mScopeWait;
};

// The sample-rate rule of Prepare for the requested mAnalogSampleRate R (set)
// and the base rate B: the downsample ratio Q = B / R must be a whole number
// of at least 1 that DownsampleRatioFloor keeps; an analog trigger gets its
// trigger window and OneShot, else an enabled analog channel gets Continuous
// when B / Q stays within `continuousCapHz` (none with an analog trigger).
// Writes the sampling and trigger settings of mScopeConfiguration. Errors
// (type 0) name R, Q and the supported rates.
[[nodiscard]] Result<void, CaptureError> ApplyMsoSampleRate(MsoCaptureSource::Configuration& configuration,
                                                            double baseRateHz, std::optional<uint32_t> continuousCapHz);

// The trigger window of an analog trigger after ApplyMsoSampleRate, against
// the windows the device takes at the ratio (GetTriggerWindowLimits): a
// window of fewer samples than the shortest, or more than the longest, is
// refused (type 0) with a text that names pre_trigger_seconds,
// post_trigger_seconds and that bound at the rate. Without an analog trigger
// there is no window to check.
[[nodiscard]] Result<void, CaptureError> CheckMsoTriggerWindow(const MsoCaptureSource::Configuration& configuration,
                                                               const MsoDeviceConstants& constants);

} // namespace Varnel::Automation
