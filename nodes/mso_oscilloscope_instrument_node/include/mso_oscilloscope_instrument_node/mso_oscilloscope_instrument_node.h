#pragma once

// The graph node of an MSO's oscilloscope. Through the device node's
// MsoDeviceNodeApi (API index 0) it binds the oscilloscope instrument of one
// instrument id, applies configurations and simulator settings, forces
// triggers, runs auto-scale, stores the instrument's waveforms and derived
// digital channels in the session's collections (one processor per
// collection: "Mso Analog", "Mso Digital"), records one trigger per stored
// waveform through the session's TriggerApi, answers software triggers with
// waveform requests, and offers MsoOscilloscopeNodeApi to other nodes.
//
// Binding: no API -> API kept (SetApi) -> bound (AcquireOscilloscopeInstrument)
// -> device released (the device node gave its device up: instrument access
// refused with "instrument not set") -> bound again (the device node acquired
// a device, or an acquire request of the bound id; the stored configuration
// is applied again). Each binding has a generation: data, failure reports and
// notices posted for an earlier binding are ignored. A binding whose
// instrument names other data sources (another instrument or device) gets a
// new data-source mapping and pipeline.
//
// Waveform filter: only chunks taken under one of the last 16 configuration
// ids this node applied since the binding are stored; while an auto-scale
// record exists, chunks feed its runner and nothing is stored.
//
// Threads: requests, API changes, posted work and GetState run on the node's
// mailbox (general executor). Instrument and device-node callbacks only post.
// The trigger callback left with the TriggerApi and MsoOscilloscopeNodeApi
// reach the node through a shared link that the destructor empties, so
// neither reaches a destroyed node.
//
// Locks: mStateMutex (guards mSoftwareTriggersEnabled; held by
// HandleSetConfiguration throughout), then the device node's lock, then the
// instrument's. The link's mutex, then mStateMutex or mConfigurationMutex
// (guards mConfiguration for readers on other threads).

#include "mso_oscilloscope_instrument_node/mso_oscilloscope_messages.h"
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_processing.h"

#include "data_processing/processor_group.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/callback_provider.h"
#include "kernel/convenience_kernel.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/instruments/autoscale/auto_scale.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "mso_device_node/mso_device_node.h"
#include "mso_logic_analyzer_instrument_node/smart_cable_digital_processing.h"
#include "session/data_collection_manager.h"
#include "session/trigger_api.h"
#include "task_executor/task_executor.h"
#include "varnel_base/ring_buffer.h"
#include "waveform_data/waveform_data_collection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


namespace Varnel::Graph {

class MsoOscilloscopeInstrumentNode;

namespace Detail {

// The way from the API and the trigger callback to the node; the node empties
// it when it goes.
struct ScopeNodeLink {
    std::mutex mMutex;  // guards mNode
    MsoOscilloscopeInstrumentNode* mNode = nullptr;
};

} // namespace Detail

// The oscilloscope node's side channel to other nodes (the rendering
// manager). Any thread.
class MsoOscilloscopeNodeApi : public Api {
public:
    using AbortedRequestCallbacks = Detail::CallbackProviderImplementation<std::function<void(uint64_t)>>;

    explicit MsoOscilloscopeNodeApi(std::shared_ptr<Detail::ScopeNodeLink> node);
    ~MsoOscilloscopeNodeApi() override;

    // The node's current configuration; empty before a binding or once the
    // node is gone.
    [[nodiscard]] std::optional<OscilloscopeConfiguration> GetCurrentConfiguration() const;
    // The call id of the last configuration that reached the instrument; 0
    // once the node is gone.
    [[nodiscard]] uint64_t GetLastConfigurationCallId() const;
    // Asks the bound instrument, on the node's mailbox, for the waveform of
    // the pending trigger `triggerId`. A refusal, or an instrument that
    // cannot be reached, finishes the trigger with the mapped result
    // (Waveform_UnableToRequest when unreachable). Throws std::runtime_error
    // "oscilloscope node is gone" once the node is destroyed.
    void RequestWaveform(uint64_t triggerId, GraphTime time);
    // Told the trigger id of every request the instrument aborted, on the
    // node's mailbox. An empty function throws std::runtime_error "Cannot
    // register a nullptr function".
    [[nodiscard]] RegistrationHandle RegisterAbortedRequestCallback(std::function<void(uint64_t)> callback);

    std::shared_ptr<AbortedRequestCallbacks> mAbortedRequestCallbacks;
    std::shared_ptr<Detail::ScopeNodeLink> mNode;
};

class MsoOscilloscopeInstrumentNode : public ConvenienceKernel {
public:
    // The collections of the bound instrument's data sources, in its order,
    // and the names they were made for.
    struct DataSourceMapping {
        std::vector<std::shared_ptr<WaveformDataCollection>> mWaveformCollections;
        std::vector<std::shared_ptr<DigitalDataCollection2>> mDigitalCollections;
        std::vector<std::string> mWaveformNames;
        std::vector<std::string> mDigitalNames;
    };
    // Digital processor n writes mDigitalCollections[n], analog processor n
    // writes mWaveformCollections[n].
    struct Processors {
        std::shared_ptr<ProcessorGroup> mGroup;
        std::vector<std::shared_ptr<Processor<MsoLascDigitalDataInternal>>> mDigitalProcessors;
        std::vector<std::shared_ptr<Processor<MsoAnalogDataInternal>>> mAnalogProcessors;
    };

    static TypeId TypeName();
    // MsoOscilloscopeState, AcquireOscilloscopeInstrumentRequest and its
    // Result, SetConfigurationRequest, SetChannelSimulatorConfigurationRequest,
    // SetConfigurationResult, StartAutoScaleRequest, ForceTriggerRequest.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    MsoOscilloscopeInstrumentNode();
    // Empties the link first, then drops the registrations and the pipeline
    // (queued items are not written).
    ~MsoOscilloscopeInstrumentNode() override;

    // Throws VarnelException "Unable to obtain desired interface" without a
    // DataCollectionManager, TaskExecutorProvider or TriggerApi. Installs the
    // trigger callback (replacing the TriggerApi's earlier one).
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    std::shared_ptr<const ConvertableObject> GetState() override;
    // An MsoDeviceNodeApi at index 0 while none is kept; anything else
    // throws std::invalid_argument ("api_index == 0", "Unsupported API type",
    // "mDeviceApi already set") and keeps the API set before.
    void SetApi(std::shared_ptr<Api> api, uint64_t apiIndex) override;
    // Index 0 unbinds and drops the API; other indexes are ignored.
    void ClearApi(uint64_t apiIndex) override;

    std::shared_ptr<const AcquireOscilloscopeInstrumentRequest::Result> HandleAcquireOscilloscopeInstrument(
        const AcquireOscilloscopeInstrumentRequest& request);
    // The configuration is validated for the bound instrument first; a
    // refusal (also both trigger kinds at once) is the request's error and
    // applies nothing (a running auto-scale is dropped all the same).
    std::shared_ptr<const SetConfigurationResult> HandleSetConfiguration(const SetConfigurationRequest& request);
    // A channel outside 0 to 3 throws std::invalid_argument.
    std::shared_ptr<const SetConfigurationResult> HandleSetChannelSimulatorConfiguration(
        const SetChannelSimulatorConfigurationRequest& request);
    void HandleForceTrigger(const ForceTriggerRequest& request);
    // Refused with std::invalid_argument before any record exists: no
    // binding yet, a configuration the validator refuses, a selected channel
    // beyond the pod, a horizontal-scale channel outside 0 to 3 or not
    // selected. A start the instrument cannot take leaves no record.
    void HandleStartAutoScale(const StartAutoScaleRequest& request);

    // Mailbox: the current binding's generation (what the instrument
    // callbacks of that binding pass below).
    [[nodiscard]] uint64_t GetBindingGeneration() const { return mBindingGeneration; }
    // Mailbox: one delivery of the binding `generation`.
    void OnWaveformData(uint64_t generation, const std::shared_ptr<VectorRawWaveformData>& batch);
    void OnDigitalData(uint64_t generation, const std::shared_ptr<VectorMsoDigitalMessage>& batch);

private:
    friend class MsoOscilloscopeNodeApi;

    struct LastTrigger {
        uint64_t mWaveformId = 0;
        uint64_t mTriggerId = 0;
        bool mNotRecorded = false;
    };
    struct ActiveAutoScale {
        int64_t mAutoScaleId = 0;
        std::shared_ptr<AutoScaleKernel> mKernel;
        AutoScaleRunner mRunner;
    };

    void AcquireInternal(uint8_t instrumentId);
    // Runs `fn` with the bound instrument under the device node's lock.
    // Throws "instrument not set", "device API not set" or "error accessing
    // instrument. Error: <name>".
    void WithCheckedInstrument(const std::function<void(MsoOscilloscopeInstrument&)>& fn);
    void ResetInstrument();
    void DropInstrumentRegistrations();
    std::shared_ptr<SetConfigurationResult> BuildSetConfigurationResult(MsoOscilloscopeInstrument& instrument);
    void SetStoredConfiguration(std::optional<OscilloscopeConfiguration> configuration);
    [[nodiscard]] std::optional<OscilloscopeConfiguration> CopyConfiguration() const;

    // The trigger callback's body (any thread).
    TriggerCallbackResult OnTrigger(uint64_t triggerId, GraphTime time);
    // Mailbox: a software trigger's or the API's waveform request.
    void RequestWaveformForTrigger(uint64_t triggerId, GraphTime time);
    // Mailbox: the instrument aborted the request of `triggerId`.
    void OnWaveformRequestFailed(uint64_t generation, uint64_t triggerId, WaveformRequestFailure reason);
    // Mailbox: the trigger step of one chunk; false drops it.
    bool TriggerStep(RawWaveformData& chunk);
    [[nodiscard]] bool ConfigurationIdApplied(uint64_t configurationId) const;
    // Finishes a taken-over trigger with `waveform` and forgets it.
    void FinishTrigger(uint64_t triggerId, TriggerWaveform waveform);

    RingBuffer<uint32_t, 16> mConfigurationIds;
    std::shared_ptr<MsoDeviceNodeApi> mDeviceApi;
    std::vector<RegistrationHandle> mInstrumentRegistrations;
    std::vector<RegistrationHandle> mDeviceApiRegistrations;
    mutable std::mutex mConfigurationMutex;  // guards mConfiguration
    std::optional<OscilloscopeConfiguration> mConfiguration;
    std::shared_ptr<Tasks::TaskExecutor> mTaskExecutor;
    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
    std::mutex mStateMutex;  // guards mSoftwareTriggersEnabled and mAcceptedTriggers
    bool mSoftwareTriggersEnabled = false;
    // Triggers the callback took over and the node has not finished yet, in
    // arrival order; the destructor finishes them (Waveform_UnableToRequest),
    // so later triggers are never stuck behind one.
    std::vector<uint64_t> mAcceptedTriggers;
    std::optional<ActiveAutoScale> mAutoScale;
    uint8_t mInstrumentId = 0;
    bool mInstrumentAcquired = false;
    std::optional<MsoDeviceConstants> mDeviceConstants;
    DataSourceMapping mDataSourceMapping;
    std::shared_ptr<Detail::ScopeNodeLink> mLink = std::make_shared<Detail::ScopeNodeLink>();
    std::shared_ptr<MsoOscilloscopeNodeApi> mApi;
    std::shared_ptr<TriggerApi> mTriggerApi;
    std::optional<LastTrigger> mLastTrigger;
    std::optional<Processors> mProcessors;
    std::atomic<uint64_t> mLastConfigurationCallId{0};
    TriggerSourceGeneration mTriggerGeneration;
    // Generation of the current instrument binding (0: none yet).
    uint64_t mBindingGeneration = 0;
};

} // namespace Varnel::Graph
