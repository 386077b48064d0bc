/*
 * Binds a graph node to one oscilloscope instrument of a device node, applies configurations to it
 * and moves its waveforms and digital messages into data collections. Requests acquire the
 * instrument, configure it or start an auto-scale run, and instrument callbacks post their batches
 * back to the node, where each batch is checked against the current binding before it goes to the
 * channel processors. Analog chunks also pass a trigger step, which ties each waveform to a
 * trigger before it is stored. Triggers and API calls reach the node through a mutex-guarded link
 * that the destructor empties. An instrument has to be acquired before it can be configured,
 * triggered or auto-scaled.
 */
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_instrument_node.h"

#include "mso_device/instruments/mso_configuration_validation.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/assertions.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <variant>

namespace Varnel::Graph {

namespace {

constexpr std::chrono::milliseconds kProcessingSlice{100};

// Processors are added in the order of the mapping's collections, and the data handlers pick them
// by channel index, so entry 2 of a list must be channel 2's collection. One processor per
// collection keeps each collection to a single writer.
MsoOscilloscopeInstrumentNode::Processors BuildProcessingPipeline(
    const std::shared_ptr<Tasks::TaskExecutor>& executor, const MsoOscilloscopeInstrumentNode::DataSourceMapping& mapping)
{
    MsoOscilloscopeInstrumentNode::Processors processors;
    processors.mGroup = std::make_shared<ProcessorGroup>(executor);
    for (const auto& collection : mapping.mDigitalCollections) {
        processors.mDigitalProcessors.push_back(processors.mGroup->AddProcessor<MsoLascDigitalDataInternal>(
            "Mso Digital", WriteDigitalBatch(collection), kProcessingSlice));
    }
    for (const auto& collection : mapping.mWaveformCollections) {
        processors.mAnalogProcessors.push_back(processors.mGroup->AddProcessor<MsoAnalogDataInternal>(
            "Mso Analog", WriteWaveformBatch(collection), kProcessingSlice));
    }
    return processors;
}

// Maps a failure to the value stored in the trigger record. None has no counterpart and breaks the
// invariant, so both callers return before reaching here with it.
TriggerWaveform ToRetrievalResult(WaveformRequestFailure failure)
{
    switch (failure) {
    case WaveformRequestFailure::NotEnabled:
        return Waveform_NotEnabled{};
    case WaveformRequestFailure::Cancelled:
        return Waveform_UnableToRequest{};
    case WaveformRequestFailure::DataUnavailable:
        return Waveform_DataUnavailable{};
    case WaveformRequestFailure::None:
        VARNEL_ASSERT(false, "Should not be called with None");
    }
    VARNEL_ASSERT(false, "Unreachable");
    return Waveform_UnableToRequest{};
}

// Copies the hardware values channel by channel under the same index, so the state needs at least
// as many channel entries as the hardware configuration. The finite checks matter because this
// state is sent as JSON, which has no form for NaN or infinity.
OscilloscopeAnalogState ConvertToAnalogState(const HardwareConfiguration& hardware)
{
    OscilloscopeAnalogState state;
    for (std::size_t ch = 0; ch < hardware.mChannels.size(); ++ch) {
        const ChannelHardwareConfiguration& hw_channel = hardware.mChannels[ch];
        VARNEL_ASSERT(std::isfinite(hw_channel.mVoltageScaleMin));
        VARNEL_ASSERT(std::isfinite(hw_channel.mVoltageScaleMax));
        VARNEL_ASSERT(std::isfinite(hw_channel.mAdcToVoltageTransform.mScale));
        OscilloscopeAnalogChannelState& channel = state.mChannelStates[ch];
        channel.mMin = hw_channel.mVoltageScaleMin;
        channel.mMax = hw_channel.mVoltageScaleMax;
        channel.mVoltsPerLsb = hw_channel.mAdcToVoltageTransform.mScale;
        channel.mAttenuator1 = hw_channel.mAttenuator1;
        channel.mAttenuator2 = hw_channel.mAttenuator2;
        channel.mDacVoltage = static_cast<float>(hw_channel.mDacVoltage);
        channel.mVgaLadderAttenuation = hw_channel.mVga.mLadderAttenuation;
        channel.mVgaPreampHigh = hw_channel.mVga.mPreampMode == VgaPreampMode::HighGain;
        channel.mVgaLinearGain = hw_channel.mVga.mLinearGain;
    }
    return state;
}

// Refuses a configuration the instrument's validator refuses.
void CheckConfiguration(const OscilloscopeConfiguration& configuration, MsoOscilloscopeInstrument& instrument)
{
    // The limits come from this instrument's own constants and calibration, so a configuration
    // accepted for one device can be refused for another. Callers run this before
    // SetConfiguration, so a refused configuration never reaches the instrument.
    auto valid = ValidateOscilloscopeConfiguration(configuration, instrument.GetDeviceConstants(),
                                                   instrument.GetCalibration());
    if (!valid.HasValue()) {
        throw std::invalid_argument("Invalid oscilloscope configuration: " + valid.Error());
    }
}

} // namespace

// ---- MsoOscilloscopeNodeApi ----------------------------------------------------

MsoOscilloscopeNodeApi::MsoOscilloscopeNodeApi(std::shared_ptr<Detail::ScopeNodeLink> node)
    : mAbortedRequestCallbacks(std::make_shared<AbortedRequestCallbacks>()), mNode(std::move(node))
{
}

MsoOscilloscopeNodeApi::~MsoOscilloscopeNodeApi() = default;

// An empty result means either that the node is gone or that it holds no configuration yet; a
// caller cannot tell the two apart.
std::optional<OscilloscopeConfiguration> MsoOscilloscopeNodeApi::GetCurrentConfiguration() const
{
    // Holding the link's mutex keeps the node alive during the call, because the node's destructor
    // must take the same mutex to clear the pointer.
    std::lock_guard lock(mNode->mMutex);
    if (mNode->mNode == nullptr) {
        return std::nullopt;
    }
    return mNode->mNode->CopyConfiguration();
}

uint64_t MsoOscilloscopeNodeApi::GetLastConfigurationCallId() const
{
    std::lock_guard lock(mNode->mMutex);
    if (mNode->mNode == nullptr) {
        return 0;
    }
    return mNode->mNode->mLastConfigurationCallId.load(std::memory_order_seq_cst);
}

// Posts the request to the node instead of touching the instrument on the caller's thread.
// Failures after posting therefore end the trigger through FinishTrigger and do not reach the
// caller; only a missing node throws here.
void MsoOscilloscopeNodeApi::RequestWaveform(uint64_t triggerId, GraphTime time)
{
    std::lock_guard lock(mNode->mMutex);
    MsoOscilloscopeInstrumentNode* node = mNode->mNode;
    if (node == nullptr) {
        throw std::runtime_error("oscilloscope node is gone");
    }
    node->SendFunctionToSelf([node, triggerId, time] { node->RequestWaveformForTrigger(triggerId, time); });
}

RegistrationHandle MsoOscilloscopeNodeApi::RegisterAbortedRequestCallback(std::function<void(uint64_t)> callback)
{
    return mAbortedRequestCallbacks->RegisterCallback(std::move(callback));
}

// ---- MsoOscilloscopeInstrumentNode -------------------------------------------

VARNEL_DEFINE_TYPE_NAME(MsoOscilloscopeInstrumentNode, "Varnel::Graph::MsoOscilloscopeInstrumentNode")

std::vector<std::unique_ptr<Converter>> MsoOscilloscopeInstrumentNode::GetConverters()
{
    // The records the node exchanges as JSON. A new request, result or state type needs its own
    // entry here, including a nested type such as the acquisition's Result.
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<MsoOscilloscopeState>>());
    converters.push_back(std::make_unique<SerializeConverter<AcquireOscilloscopeInstrumentRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<AcquireOscilloscopeInstrumentRequest::Result>>());
    converters.push_back(std::make_unique<SerializeConverter<SetConfigurationRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<SetChannelSimulatorConfigurationRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<SetConfigurationResult>>());
    converters.push_back(std::make_unique<SerializeConverter<StartAutoScaleRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<ForceTriggerRequest>>());
    return converters;
}

MsoOscilloscopeInstrumentNode::MsoOscilloscopeInstrumentNode() : ConvenienceKernel(TypeName())
{
    RegisterRequestHandler(this, &MsoOscilloscopeInstrumentNode::HandleAcquireOscilloscopeInstrument);
    RegisterRequestHandler(this, &MsoOscilloscopeInstrumentNode::HandleSetConfiguration);
    RegisterRequestHandler(this, &MsoOscilloscopeInstrumentNode::HandleSetChannelSimulatorConfiguration);
    RegisterRequestHandler(this, &MsoOscilloscopeInstrumentNode::HandleStartAutoScale);
    RegisterRequestHandler(this, &MsoOscilloscopeInstrumentNode::HandleForceTrigger);
}

MsoOscilloscopeInstrumentNode::~MsoOscilloscopeInstrumentNode()
{
    {
        // The trigger callback and the API find no node from here on.
        std::lock_guard lock(mLink->mMutex);
        // Taking the mutex waits for a trigger callback or API call that is already using the
        // node; later ones see null.
        mLink->mNode = nullptr;
    }
    // No callback runs or is posted once its registration is gone.
    mInstrumentRegistrations.clear();
    mDeviceApiRegistrations.clear();
    // Their waveforms will never be requested or arrive here.
    std::vector<uint64_t> accepted;
    {
        std::lock_guard lock(mStateMutex);
        // Swapped out under the lock and finished after it is released, so the state mutex is not
        // held while calling into the trigger API.
        accepted.swap(mAcceptedTriggers);
    }
    // Null when Initialize never ran, in which case no trigger can have been accepted either.
    if (mTriggerApi) {
        for (const uint64_t triggerId : accepted) {
            mTriggerApi->PendingTriggerFinished(
                triggerId, [](TriggerData& trigger) { trigger.mWaveform = Waveform_UnableToRequest{}; });
        }
    }
    mProcessors.reset();
}

KernelConfiguration MsoOscilloscopeInstrumentNode::Initialize(DependencyInjector injector,
                                                               Configuration /*configuration*/)
{
    KernelConfiguration configuration;
    mDataCollectionManager = injector.Get<DataCollectionManager>();
    mTaskExecutor = injector.Get<TaskExecutorProvider>()->GetGeneralExecutor();
    mTriggerApi = injector.Get<TriggerApi>();
    {
        std::lock_guard lock(mLink->mMutex);
        // Set before the trigger callback is installed, so that a trigger arriving at once already
        // finds the node.
        mLink->mNode = this;
    }
    // Captures the link and not the node, so the callback may outlive the node. With the node gone
    // it answers Finished, and the trigger does not wait for a waveform that cannot come.
    mTriggerApi->SetTriggerCallback([link = mLink](uint64_t triggerId, GraphTime time) {
        std::lock_guard lock(link->mMutex);
        if (link->mNode == nullptr) {
            return TriggerCallbackResult::Finished;
        }
        return link->mNode->OnTrigger(triggerId, time);
    });
    mApi = std::make_shared<MsoOscilloscopeNodeApi>(mLink);
    configuration.api = mApi;
    return configuration;
}

// Reports one of three phases: no run, a run in progress, or a finished run with its result. A
// finished run stays visible until HandleSetConfiguration clears it, so a client can still read
// the result after the state change was announced.
std::shared_ptr<const ConvertableObject> MsoOscilloscopeInstrumentNode::GetState()
{
    auto state = std::make_shared<MsoOscilloscopeState>();
    state->mInstrumentId = mInstrumentId;
    state->mInstrumentAcquired = mInstrumentAcquired;
    if (!mAutoScale) {
        state->mScopeState = ScopeState::Normal;
        return state;
    }
    state->mAutoScaleId = mAutoScale->mAutoScaleId;
    if (!mAutoScale->mRunner.IsDone()) {
        state->mScopeState = ScopeState::AutoScaleInProgress;
        return state;
    }
    state->mScopeState = ScopeState::AutoScaleDone;
    // The result's type follows the kernel chosen in HandleStartAutoScale. A new kernel type needs
    // a branch here, or reading the state throws once its run is done.
    if (auto vertical = std::dynamic_pointer_cast<VerticalScaleKernel>(mAutoScale->mKernel)) {
        state->mAutoScaleResult = vertical->GetResult();
    } else if (auto full = std::dynamic_pointer_cast<FullScaleKernel>(mAutoScale->mKernel)) {
        state->mAutoScaleResult = full->GetResult();
    } else {
        throw std::runtime_error("Unsupported auto-scale kernel type");
    }
    return state;
}

// Accepts one device API, at index 0, until ClearApi removes it. A null or foreign API fails the
// cast and is refused before the member changes.
void MsoOscilloscopeInstrumentNode::SetApi(std::shared_ptr<Api> api, uint64_t apiIndex)
{
    if (apiIndex != 0) {
        throw std::invalid_argument("api_index == 0");
    }
    auto deviceApi = std::dynamic_pointer_cast<MsoDeviceNodeApi>(api);
    if (!deviceApi) {
        throw std::invalid_argument("Unsupported API type");
    }
    if (mDeviceApi) {
        throw std::invalid_argument("mDeviceApi already set");
    }
    mDeviceApi = std::move(deviceApi);
}

void MsoOscilloscopeInstrumentNode::ClearApi(uint64_t apiIndex)
{
    if (apiIndex != 0) {
        return;
    }
    // Reset first, while the device API is still held, so the registrations made through it are
    // gone before this reference is given up.
    ResetInstrument();
    mDeviceApi.reset();
}

// Forgets the stored configuration as well as the binding, unlike a device release, which keeps it
// for the next acquisition. The processors and the data source mapping stay, so acquiring an
// instrument with the same source names reuses its collections.
void MsoOscilloscopeInstrumentNode::ResetInstrument()
{
    mInstrumentId = 0;
    mInstrumentAcquired = false;
    SetStoredConfiguration(std::nullopt);
    DropInstrumentRegistrations();
    mDeviceApiRegistrations.clear();
    NotifyStateChanged();
}

// Ends the current binding. Callbacks carry the generation they were registered under: a data
// batch posted under generation 3 that runs after this raised the counter to 4 no longer matches
// and is dropped.
void MsoOscilloscopeInstrumentNode::DropInstrumentRegistrations()
{
    mInstrumentRegistrations.clear();
    // Whatever the old registrations posted is ignored from here on.
    ++mBindingGeneration;
}

// Uses its own mutex because the API reads the configuration from other threads.
// HandleSetConfiguration reaches this with the state mutex held, so the state mutex must not be
// taken while holding this one.
void MsoOscilloscopeInstrumentNode::SetStoredConfiguration(std::optional<OscilloscopeConfiguration> configuration)
{
    std::lock_guard lock(mConfigurationMutex);
    mConfiguration = std::move(configuration);
}

std::optional<OscilloscopeConfiguration> MsoOscilloscopeInstrumentNode::CopyConfiguration() const
{
    std::lock_guard lock(mConfigurationMutex);
    return mConfiguration;
}

std::shared_ptr<const AcquireOscilloscopeInstrumentRequest::Result>
MsoOscilloscopeInstrumentNode::HandleAcquireOscilloscopeInstrument(const AcquireOscilloscopeInstrumentRequest& request)
{
    // Repeating a request for the instrument already bound changes nothing and returns the stored
    // configuration. A different id, or the same id after a device release, goes through a full
    // acquisition.
    if (!mInstrumentAcquired || mInstrumentId != request.mInstrumentId) {
        AcquireInternal(request.mInstrumentId);
    }
    auto result = std::make_shared<AcquireOscilloscopeInstrumentRequest::Result>();
    result->mError = false;
    if (auto configuration = CopyConfiguration()) {
        result->mConfiguration = *configuration;
    }
    return result;
}

// Binds the node to an instrument, both for a request and when a released device comes back. In
// the second case the configuration kept from before is applied again; in the first binding the
// instrument's own latest configuration is adopted.
void MsoOscilloscopeInstrumentNode::AcquireInternal(uint8_t instrumentId)
{
    if (!mDeviceApi) {
        throw std::runtime_error("API must be set before AcquireOscilloscopeInstrumentRequest can be sent");
    }
    // A configuration kept for instrument 0 must not be applied to instrument 1, so changing the
    // id forgets it. With the same id it is kept and restored further down.
    if (CopyConfiguration() && mInstrumentId != instrumentId) {
        ResetInstrument();
    }
    mDeviceApi->WithInstrument<MsoOscilloscopeInstrument>(
        instrumentId, [this, instrumentId](MsoError error, MsoOscilloscopeInstrument* instrument) {
            if (error != MsoError::NoError) {
                throw std::runtime_error(std::string("error accessing instrument. Error: ") +
                                         std::string(EnumReflection<MsoError>::ToString(error)));
            }
            // Runs under the device node's lock: the instrument stays attached.
            DropInstrumentRegistrations();
            mInstrumentAcquired = true;
            mInstrumentId = instrumentId;
            mDeviceConstants = instrument->GetDeviceConstants();

            const MsoInstrumentDataSources sources = instrument->GetDataSources();
            // The collections are looked up again only when there are no processors yet or the
            // source names differ. Reacquiring the same instrument therefore continues in the same
            // collections.
            if (!mProcessors || sources.waveformDataSources != mDataSourceMapping.mWaveformNames ||
                sources.digitalDataSources != mDataSourceMapping.mDigitalNames) {
                // Another instrument or device: its own collections.
                DataSourceMapping mapping;
                mapping.mWaveformNames = sources.waveformDataSources;
                mapping.mDigitalNames = sources.digitalDataSources;
                for (const std::string& name : sources.waveformDataSources) {
                    mapping.mWaveformCollections.push_back(mDataCollectionManager->FindOrCreate_Waveform(DataId(name)));
                }
                for (const std::string& name : sources.digitalDataSources) {
                    mapping.mDigitalCollections.push_back(mDataCollectionManager->FindOrCreate_Digital(DataId(name)));
                }
                // Built aside and moved in last, so a lookup that throws leaves the previous
                // mapping whole.
                mDataSourceMapping = std::move(mapping);
            }
            if (mProcessors) {
                // The old group is stopped before new processors are built on what may be the same
                // collections; otherwise two processors could write to one collection.
                mProcessors->mGroup->Stop(false);
                mProcessors.reset();
            }
            mProcessors = BuildProcessingPipeline(mTaskExecutor, mDataSourceMapping);
            // A new binding's chunks start a new sequence in the trigger step.
            mLastTrigger.reset();

            // Read after DropInstrumentRegistrations raised the counter and copied into each
            // callback below. The callbacks only post to the node, so the handlers do not run on
            // the instrument's calling thread or under its locks.
            const uint64_t generation = mBindingGeneration;
            mInstrumentRegistrations.push_back(instrument->RegisterWaveformCallback(
                [this, generation](std::shared_ptr<VectorRawWaveformData> batch) {
                    SendFunctionToSelf(
                        [this, generation, batch = std::move(batch)] { OnWaveformData(generation, batch); });
                }));
            mInstrumentRegistrations.push_back(instrument->RegisterDigitalCallback(
                [this, generation](std::shared_ptr<VectorMsoDigitalMessage> batch) {
                    SendFunctionToSelf(
                        [this, generation, batch = std::move(batch)] { OnDigitalData(generation, batch); });
                }));
            mInstrumentRegistrations.push_back(instrument->RegisterWaveformRequestFailureCallback(
                [this, generation](uint64_t triggerId, WaveformRequestFailure reason) {
                    SendFunctionToSelf([this, generation, triggerId, reason] {
                        OnWaveformRequestFailed(generation, triggerId, reason);
                    });
                }));

            // Ids of the earlier binding must not match. With no stored configuration the list
            // stays empty, and waveform chunks are dropped until a SetConfigurationRequest adds
            // the first id.
            mConfigurationIds = {};
            if (const auto stored = CopyConfiguration()) {
                CheckConfiguration(*stored, *instrument);
                // Call id 0 marks a configuration restored by the node and not asked for by a
                // client's request.
                mConfigurationIds.Push(instrument->SetConfiguration(*stored, 0));
            } else {
                // Registered on the first binding of an instrument only. A stored configuration
                // means these callbacks already exist, since ResetInstrument removes both
                // together; registering again on each return of the device would post each notice
                // several times.
                mDeviceApiRegistrations.clear();
                mDeviceApiRegistrations.push_back(mDeviceApi->RegisterDeviceAcquiredCallback([this, instrumentId] {
                    SendFunctionToSelf([this, instrumentId] {
                        // While still bound, the notice is of the acquisition
                        // this binding already reached (a new device is
                        // always preceded by the release of the old one).
                        if (mInstrumentId == instrumentId && !mInstrumentAcquired && CopyConfiguration()) {
                            AcquireInternal(instrumentId);
                        }
                    });
                }));
                mDeviceApiRegistrations.push_back(mDeviceApi->RegisterDeviceReleasedCallback([this, instrumentId] {
                    SendFunctionToSelf([this, instrumentId] {
                        if (mInstrumentId == instrumentId && mInstrumentAcquired) {
                            // The id and the stored configuration are kept on purpose: the
                            // acquired callback above tests both to decide whether to bind again
                            // when the device returns.
                            mInstrumentAcquired = false;
                            DropInstrumentRegistrations();
                            NotifyStateChanged();
                        }
                    });
                }));
            }
            // Keeps what the instrument reports as its latest configuration. From here on a stored
            // configuration also tells that this instrument was bound before.
            SetStoredConfiguration(std::get<1>(instrument->GetLatestConfiguration()));
            NotifyStateChanged();
        });
}

// Gives the instrument to the function for the duration of the call; the reference must not be
// kept. Callers capture locals by reference and read them afterwards, so the function has to
// finish, or throw, before this returns.
void MsoOscilloscopeInstrumentNode::WithCheckedInstrument(const std::function<void(MsoOscilloscopeInstrument&)>& fn)
{
    if (!mInstrumentAcquired) {
        throw std::runtime_error("instrument not set");
    }
    if (!mDeviceApi) {
        throw std::runtime_error("device API not set");
    }
    mDeviceApi->WithInstrument<MsoOscilloscopeInstrument>(
        mInstrumentId, [&fn](MsoError error, MsoOscilloscopeInstrument* instrument) {
            if (error != MsoError::NoError) {
                throw std::runtime_error(std::string("error accessing instrument. Error: ") +
                                         std::string(EnumReflection<MsoError>::ToString(error)));
            }
            fn(*instrument);
        });
}

// Reads the configuration back from the instrument, so the client's answer and the node's stored
// copy agree with what the instrument holds. The copy into the result must come before the move.
std::shared_ptr<SetConfigurationResult> MsoOscilloscopeInstrumentNode::BuildSetConfigurationResult(
    MsoOscilloscopeInstrument& instrument)
{
    auto result = std::make_shared<SetConfigurationResult>();
    auto [id, configuration, hardware] = instrument.GetLatestConfiguration();
    result->mConfiguration = configuration;
    result->mAnalogState = ConvertToAnalogState(hardware);
    SetStoredConfiguration(std::move(configuration));
    return result;
}

std::shared_ptr<const SetConfigurationResult> MsoOscilloscopeInstrumentNode::HandleSetConfiguration(
    const SetConfigurationRequest& request)
{
    // Held for the whole change, so OnTrigger on another thread waits and then sees the software
    // trigger setting that belongs to the new configuration.
    std::lock_guard lock(mStateMutex);
    if (mAutoScale) {
        // Clients see the run end with the configuration that replaced it.
        mAutoScale.reset();
        NotifyStateChanged();
    }
    if (request.mConfiguration.mTriggerConfiguration.mEnabled && request.mEnableSoftwareTriggers) {
        throw std::invalid_argument("Cannot use BOTH software triggers and hardware triggers at the same time");
    }
    mTriggerGeneration = TriggerSourceGeneration{static_cast<uint64_t>(request.mTriggerGeneration)};
    auto result = std::make_shared<SetConfigurationResult>();
    WithCheckedInstrument([&](MsoOscilloscopeInstrument& instrument) {
        CheckConfiguration(request.mConfiguration, instrument);
        // Stored before the instrument takes the configuration, so the call id can already be read
        // through the API when the first data of that configuration arrives.
        mLastConfigurationCallId.store(static_cast<uint64_t>(request.mConfigurationCallId), std::memory_order_seq_cst);
        mConfigurationIds.Push(
            instrument.SetConfiguration(request.mConfiguration, static_cast<uint64_t>(request.mConfigurationCallId)));
        result = BuildSetConfigurationResult(instrument);
    });
    // Changed only after the instrument accepted the configuration; when a step above throws, the
    // previous setting stays in force.
    mSoftwareTriggersEnabled = request.mEnableSoftwareTriggers;
    return result;
}

std::shared_ptr<const SetConfigurationResult> MsoOscilloscopeInstrumentNode::HandleSetChannelSimulatorConfiguration(
    const SetChannelSimulatorConfigurationRequest& request)
{
    // Checked before the instrument is reached. With four channels, 0 to 3 pass, while -1 and 4
    // are refused.
    if (request.mChannelNumber < 0 || request.mChannelNumber >= static_cast<int32_t>(MsoConstants::MaxScopeChannels)) {
        throw std::invalid_argument(fmt::format("Invalid simulator channel {}", request.mChannelNumber));
    }
    auto result = std::make_shared<SetConfigurationResult>();
    WithCheckedInstrument([&](MsoOscilloscopeInstrument& instrument) {
        instrument.SetChannelSimulatorConfiguration(request.mChannelNumber, request.mConfiguration);
        result = BuildSetConfigurationResult(instrument);
    });
    return result;
}

void MsoOscilloscopeInstrumentNode::HandleForceTrigger(const ForceTriggerRequest& /*request*/)
{
    WithCheckedInstrument([](MsoOscilloscopeInstrument& instrument) { instrument.ForceTrigger(); });
}

void MsoOscilloscopeInstrumentNode::HandleStartAutoScale(const StartAutoScaleRequest& request)
{
    // A finished run counts too: it occupies this slot until HandleSetConfiguration clears it.
    if (mAutoScale) {
        throw std::runtime_error("Cannot start auto scale while it is already active");
    }
    if (request.mHorizontalScaleChannel) {
        const int32_t channel = *request.mHorizontalScaleChannel;
        // The range tests come first because the last test indexes the array. With channels 0 and
        // 1 selected, horizontal channel 2 is in range but still refused.
        if (channel < 0 || channel >= static_cast<int32_t>(MsoConstants::MaxScopeChannels) ||
            !request.mChannels[static_cast<std::size_t>(channel)]) {
            throw std::invalid_argument(
                fmt::format("Horizontal scale channel {} is not one of the selected channels", channel));
        }
    }
    WithCheckedInstrument([&](MsoOscilloscopeInstrument& instrument) {
        CheckConfiguration(request.mConfiguration, instrument);
        const MsoDeviceConstants constants = instrument.GetDeviceConstants();
        for (std::size_t ch = 0; ch < request.mChannels.size(); ++ch) {
            // The request has room for the maximum number of channels, but a device may have
            // fewer: on a two-channel device, selecting channel 2 is refused because 2 is not
            // below 2.
            if (request.mChannels[ch] && static_cast<int64_t>(ch) >= constants.mAnalogChannelCount) {
                throw std::invalid_argument(fmt::format("Channel {} is beyond the device's {} analog channels", ch,
                                                        constants.mAnalogChannelCount));
            }
        }
        std::shared_ptr<AutoScaleKernel> kernel;
        // A horizontal channel asks for the full scale; without one only the vertical scale is
        // searched.
        if (request.mHorizontalScaleChannel) {
            kernel = std::make_shared<FullScaleKernel>(constants, request.mConfiguration, request.mChannels,
                                                       *request.mHorizontalScaleChannel);
        } else {
            kernel = std::make_shared<VerticalScaleKernel>(constants, request.mConfiguration, request.mChannels);
        }
        ActiveAutoScale run{request.mAutoScaleId, kernel, AutoScaleRunner(kernel)};
        // Starts the first trial. The instrument reference is valid only during this call, so
        // OnWaveformData hands the runner a fresh setter for each chunk. Trial configurations pass
        // the same check as a client's.
        run.mRunner.Run([&instrument](OscilloscopeConfiguration configuration, uint64_t callId) {
            CheckConfiguration(configuration, instrument);
            return instrument.SetConfiguration(std::move(configuration), callId);
        });
        // Recorded only once the instrument took the first trial.
        mAutoScale = std::move(run);
    });
    NotifyStateChanged();
}

// Called through the link, possibly on another thread. Pending is a promise that FinishTrigger or
// the destructor will end the trigger later, so it is returned only when software triggers are
// enabled.
TriggerCallbackResult MsoOscilloscopeInstrumentNode::OnTrigger(uint64_t triggerId, GraphTime time)
{
    {
        std::lock_guard lock(mStateMutex);
        if (!mSoftwareTriggersEnabled) {
            return TriggerCallbackResult::Finished;
        }
        // Recorded before the request is posted, so a trigger whose request never gets to run is
        // still ended by the destructor.
        mAcceptedTriggers.push_back(triggerId);
    }
    SendFunctionToSelf([this, triggerId, time] { RequestWaveformForTrigger(triggerId, time); });
    return TriggerCallbackResult::Pending;
}

// Asks the instrument for the waveform of a trigger. On success nothing is finished here: the
// trigger stays pending until TriggerStep sees the first chunk or OnWaveformRequestFailed reports
// an abort.
void MsoOscilloscopeInstrumentNode::RequestWaveformForTrigger(uint64_t triggerId, GraphTime time)
{
    WaveformRequestFailure failure = WaveformRequestFailure::Cancelled;
    try {
        WithCheckedInstrument([&](MsoOscilloscopeInstrument& instrument) {
            failure = instrument.RequestWaveform(triggerId, time, {}, nullptr);
        });
    } catch (const std::exception& error) {
        // Finished here, or every later trigger would wait behind this one.
        VARNEL_LOG_WARN(Loggers::mso__scope, "Waveform request for trigger_id {} could not reach the instrument: {}",
                        triggerId, error.what());
        FinishTrigger(triggerId, Waveform_UnableToRequest{});
        return;
    }
    if (failure == WaveformRequestFailure::None) {
        return;
    }
    VARNEL_LOG_INFO(Loggers::mso__scope, "Immediately failing waveform request for trigger_id: {} at time: {}, result: {}",
                    triggerId, time, EnumReflection<WaveformRequestFailure>::ToString(failure));
    FinishTrigger(triggerId, ToRetrievalResult(failure));
}

void MsoOscilloscopeInstrumentNode::OnWaveformRequestFailed(uint64_t generation, uint64_t triggerId,
                                                            WaveformRequestFailure reason)
{
    VARNEL_LOG_INFO(Loggers::mso__scope, "Waveform request aborted for trigger_id {} for reason {}", triggerId,
                    EnumReflection<WaveformRequestFailure>::ToString(reason));
    (void)generation;  // an abort of an earlier binding still ends its trigger
    // Listeners are told before the trigger record is finished, and also when the reason is None.
    mApi->mAbortedRequestCallbacks->InvokeCallbacks(triggerId);
    if (reason == WaveformRequestFailure::None) {
        return;  // nothing to map; the instrument never reports it
    }
    FinishTrigger(triggerId, ToRetrievalResult(reason));
}

// Ends a pending trigger with its outcome. The id leaves the accepted list first, so the
// destructor will not finish it again; an id that was never listed, as with requests made through
// the API, is simply not found there.
void MsoOscilloscopeInstrumentNode::FinishTrigger(uint64_t triggerId, TriggerWaveform waveform)
{
    {
        std::lock_guard lock(mStateMutex);
        std::erase(mAcceptedTriggers, triggerId);
    }
    mTriggerApi->PendingTriggerFinished(triggerId,
                                        [waveform](TriggerData& trigger) { trigger.mWaveform = waveform; });
}

// Tells whether a chunk's producer tag is an id that SetConfiguration returned during this binding
// and that is still in the list. The search starts at the most recently added end; an empty list
// matches nothing.
bool MsoOscilloscopeInstrumentNode::ConfigurationIdApplied(uint64_t configurationId) const
{
    for (auto it = mConfigurationIds.rbegin(); it != mConfigurationIds.rend(); ++it) {
        if (uint64_t{*it} == configurationId) {
            return true;
        }
    }
    return false;
}

// Gives a chunk its trigger id and returns whether it may be stored. A first chunk that already
// carries an id answers a waveform request and finishes that trigger; a chunk of a waveform not
// seen last gets a new trigger. For example, chunks of waveform 12 from two channels without ids
// push one trigger: the first chunk creates it and the second finds it in mLastTrigger.
bool MsoOscilloscopeInstrumentNode::TriggerStep(RawWaveformData& chunk)
{
    if (chunk.mTriggerId && chunk.mWaveformChunkIndex == 0) {
        FinishTrigger(*chunk.mTriggerId, Waveform_DataAvailable{chunk.mWaveformId});
        mLastTrigger = LastTrigger{chunk.mWaveformId, *chunk.mTriggerId, false};
        return true;
    }
    if (!mLastTrigger || mLastTrigger->mWaveformId != chunk.mWaveformId) {
        const std::optional<uint64_t> id =
            mTriggerApi->PushTrigger(mTriggerGeneration, chunk.GetTimeOfFractionalSample(),
                                     TriggerSourceType::Oscilloscope, chunk.mTriggerFlag, chunk.mWaveformId);
        if (id) {
            mLastTrigger = LastTrigger{chunk.mWaveformId, *id, false};
        } else {
            // Remembers the refusal for the whole waveform. Its following chunks are dropped
            // without another push, which could otherwise succeed midway and store a waveform
            // lacking its beginning.
            mLastTrigger = LastTrigger{chunk.mWaveformId, 0, true};
            VARNEL_LOG_WARN(Loggers::mso__scope, "Oscilloscope trigger not recorded (stale generation or writes disabled)");
            return false;
        }
    }
    if (mLastTrigger->mNotRecorded) {
        return false;
    }
    chunk.mTriggerId = mLastTrigger->mTriggerId;
    return true;
}

// Sorts a batch into one list per channel and hands each list to that channel's processor. While
// an auto-scale run is held, chunks feed the runner or are dropped, and none is stored.
void MsoOscilloscopeInstrumentNode::OnWaveformData(uint64_t generation,
                                                   const std::shared_ptr<VectorRawWaveformData>& batch)
{
    if (generation != mBindingGeneration || !batch) {
        return;  // posted for an earlier binding
    }
    std::array<std::shared_ptr<VectorRawWaveformData>, MsoConstants::MaxScopeChannels> channels{};
    for (const RawWaveformData& received : batch->mWaveforms) {
        if (mAutoScale) {
            // Tested for each chunk because the run can finish in the middle of a batch; the
            // remaining chunks are then skipped. Chunks from before the run carry another call id
            // and must not be taken for the answer to a trial.
            if (mAutoScale->mRunner.IsDone() || received.mConfigurationCallId != MsoConstants::AutoScaleCallId) {
                continue;
            }
            bool done = false;
            WithCheckedInstrument([&](MsoOscilloscopeInstrument& instrument) {
                done = mAutoScale->mRunner.OnWaveform(
                    [&instrument](OscilloscopeConfiguration configuration, uint64_t callId) {
                        CheckConfiguration(configuration, instrument);
                        return instrument.SetConfiguration(std::move(configuration), callId);
                    },
                    received);
            });
            if (done) {
                NotifyStateChanged();
            }
            continue;
        }
        if (received.mConfigurationCallId == MsoConstants::AutoScaleCallId) {
            VARNEL_LOG_DEBUG(Loggers::device, "Received auto-scale waveform while auto-scale was inactive");
            continue;
        }
        // Drops data from a configuration this binding did not apply, such as chunks still under
        // way from before a reacquisition.
        if (!ConfigurationIdApplied(received.mProducerTag)) {
            continue;
        }
        // The checked access throws on a channel index beyond the maximum instead of writing
        // outside the array.
        std::shared_ptr<VectorRawWaveformData>& list = channels.at(received.mChannelIndex);
        if (!list) {
            list = std::make_shared<VectorRawWaveformData>();
        }
        // A copy, because the trigger step writes the trigger id into the chunk while the received
        // batch is shared and stays unchanged.
        RawWaveformData chunk = received;
        if (TriggerStep(chunk)) {
            list->mWaveforms.push_back(std::move(chunk));
        }
    }
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
        if (channels[ch]) {
            // Processors exist whenever the generation matches, since AcquireInternal builds them
            // before it registers the callbacks. A list can be empty here when the trigger step
            // refused each of its chunks.
            mProcessors.value().mAnalogProcessors.at(ch)->Push(MsoAnalogDataInternal{std::move(channels[ch])});
        }
    }
}

// Sorts digital messages by channel in the order received. Only the binding is checked: neither an
// auto-scale run nor the configuration ids hold these messages back.
void MsoOscilloscopeInstrumentNode::OnDigitalData(uint64_t generation,
                                                  const std::shared_ptr<VectorMsoDigitalMessage>& batch)
{
    if (generation != mBindingGeneration || !batch) {
        return;
    }
    std::array<MsoLascDigitalDataInternal, MsoConstants::MaxScopeChannels> parts{};
    for (const MsoDigitalMessage& message : batch->mMessages) {
        if (message.mDigitalData == nullptr) {
            continue;  // nothing to store
        }
        parts.at(message.mChannel).mMessages.push_back(message);
    }
    for (std::size_t ch = 0; ch < parts.size(); ++ch) {
        // Channels without messages are skipped, so their processors get no empty work item.
        if (!parts[ch].mMessages.empty()) {
            mProcessors.value().mDigitalProcessors.at(ch)->Push(std::move(parts[ch]));
        }
    }
}

} // namespace Varnel::Graph
