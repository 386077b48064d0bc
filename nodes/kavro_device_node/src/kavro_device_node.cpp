/*
 * Runs one logic analyzer device as a graph node: it acquires the device, checks and applies
 * setting requests, and streams a capture through a processing pipeline to the "digitalout" port.
 * mDeviceSettings is the working form of the settings, mConfiguration is the form clients see and
 * is refreshed from it after a change, and mState is published through NotifyStateChanged. Driver
 * and pipeline callbacks do not touch these members directly; they hand their work to the node
 * with SendFunctionToSelf. A device must be acquired before it is configured or started, and one
 * node runs at most one capture.
 */
#include "kavro_device_node/kavro_device_node.h"

#include "kavro_device_node/configuration_disaggregator_settings.h"
#include "kavro_device_node/performance_options.h"

#include "analog_processing/calibration_filter_core.h"
#include "base_device/device_state.h"
#include "kavro_interface/kavro16_device.h"
#include "kavro_interface/kavro2_fpga_device.h"
#include "simulation_provider/simulation_provider.h"
#include "task_executor/task_executor_provider.h"
#include "kavro_interface/logic_analyzer_device.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Varnel::Graph {

using namespace KavroDevice;

namespace {

// These values are compared with the digital and analog availability of a channel after a cast to
// uint32_t, so they have to match the numbering of those enumerations.
constexpr uint32_t kDigitalModeNotAvailable = 2;
constexpr uint32_t kModeUsb2Restricted = 3;
constexpr uint32_t kModeToggleable = 1;

// Whether an option has exactly the rates of `rate` (presence and value).
bool HasRates(const SampleRateOption& option, const SampleRatePair& rate)
{
    return MakeSampleRate(option) == rate;
}

// The refusal text for an EnableChannels entry that the channel's modes do
// not allow, or nothing.
std::optional<std::string> FindChannelStateError(const DeviceSettings& settings, const ChannelState& state)
{
    // The index is signed in the message, so a negative value is ruled out before the cast; -1
    // would otherwise turn into 4294967295.
    const int32_t index = state.channel.index;
    if (index < 0 || static_cast<uint32_t>(index) >= settings.ChannelCount()) {
        return fmt::format("channel index {} out of range (the device has {} channels)", index,
                           settings.ChannelCount());
    }
    const ChannelCapabilities& capabilities = settings.ChannelConfigByIndex(static_cast<uint32_t>(index)).GetCapabilities();
    if (state.channel.type == ChannelType::Digital) {
        const auto mode = static_cast<uint32_t>(capabilities.GetDigitalAvailability());
        // Enabling is refused for modes 2 and 3 only, while disabling needs mode 1. A digital
        // channel with mode 0 can therefore be enabled by a request but not disabled.
        if (state.enabled && (mode == kModeUsb2Restricted || mode == kDigitalModeNotAvailable)) {
            return fmt::format("digital channel {} cannot be enabled", index);
        }
        // The check looks at the mode and not at the present state, so asking to disable a channel
        // that is already off is also refused unless it is toggleable.
        if (!state.enabled && mode != kModeToggleable) {
            return fmt::format("digital channel {} cannot be disabled", index);
        }
    } else {
        const auto mode = static_cast<uint32_t>(capabilities.GetAnalogAvailability());
        // Analog is stricter than digital: both directions need an analog-capable channel in mode
        // 1.
        if (!capabilities.IsAnalogCapable() || mode != kModeToggleable) {
            return fmt::format("analog channel {} cannot be {}", index, state.enabled ? "enabled" : "disabled");
        }
    }
    return std::nullopt;
}

// One enabled side, digital or analog, on a single channel is enough.
bool HasEnabledChannel(const DeviceSettings& settings)
{
    for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
        const ChannelConfiguration& channel = settings.ChannelConfigByIndex(i);
        if (channel.IsDigitalEnabled() || channel.IsAnalogEnabled()) {
            return true;
        }
    }
    return false;
}

// Counts channels that could record analog, whether or not they are enabled, because a calibration
// covers the hardware and not the current selection.
uint32_t AnalogCapableChannelCount(const DeviceSettings& settings)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
        count += settings.ChannelConfigByIndex(i).GetCapabilities().IsAnalogCapable() ? 1 : 0;
    }
    return count;
}

} // namespace

VARNEL_DEFINE_TYPE_NAME(KavroDeviceNode, "Varnel::Graph::KavroDeviceNode")

std::vector<std::unique_ptr<Converter>> KavroDeviceNode::GetConverters()
{
    // Lists the message types that need conversion to and from their serialized form. A new
    // request or response needs an entry here as well as its Serialize specialization.
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<KavroDeviceState>>());
    converters.push_back(std::make_unique<SerializeConverter<AcquireKavroDeviceRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<GetDefaultKavroDeviceConfigurationRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<GetDefaultKavroDeviceConfigurationResult>>());
    converters.push_back(std::make_unique<SerializeConverter<ReleaseDeviceRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<SetSampleRate>>());
    converters.push_back(std::make_unique<SerializeConverter<EnableChannels>>());
    converters.push_back(std::make_unique<SerializeConverter<SetDigitalVoltageThreshold>>());
    converters.push_back(std::make_unique<SerializeConverter<SetLed>>());
    converters.push_back(std::make_unique<SerializeConverter<StartCapture>>());
    converters.push_back(std::make_unique<SerializeConverter<StopCapture>>());
    converters.push_back(std::make_unique<SerializeConverter<SettingResponse>>());
    converters.push_back(std::make_unique<SerializeConverter<AcquireKavroDeviceResult>>());
    converters.push_back(std::make_unique<SerializeConverter<StartCaptureResponse>>());
    converters.push_back(std::make_unique<SerializeConverter<StopCaptureResponse>>());
    converters.push_back(std::make_unique<SerializeConverter<SetCalibration>>());
    return converters;
}

KavroDeviceNode::KavroDeviceNode() : ConvenienceKernel(TypeName()) {}

KavroDeviceNode::~KavroDeviceNode()
{
    // The pipeline goes first; then the callbacks stop reaching the node and
    // the handle returns the device.
    mProcessor = {};
    mCallbackRegistrations.clear();
}

KernelConfiguration KavroDeviceNode::Initialize(DependencyInjector injector, Configuration /*configuration*/)
{
    // Kept because later steps look up services on demand: the simulation provider when acquiring,
    // the task executor when starting a capture.
    mInjector = injector;
    mDataCollectionManager = mInjector.Get<DataCollectionManager>();
    mDevicesManager = mInjector.Get<DevicesManagerProvider>()->GetDevicesManager();

    RegisterRequestHandler(this, &KavroDeviceNode::HandleAcquireKavroDeviceRequest);
    RegisterRequestHandler(this, &KavroDeviceNode::HandleGetDefaultKavroDeviceConfigurationRequest);
    RegisterRequestHandler(this, &KavroDeviceNode::HandleReleaseDeviceRequest);
    RegisterRequestHandler(this, &KavroDeviceNode::HandleSetSampleRate);
    RegisterRequestHandler(this, &KavroDeviceNode::HandleEnableChannels);
    RegisterRequestHandler(this, &KavroDeviceNode::HandleSetDigitalVoltageThreshold);
    RegisterRequestHandler(this, &KavroDeviceNode::HandleSetLed);
    RegisterRequestHandler(this, &KavroDeviceNode::HandleSetCalibration);
    RegisterRequestHandler(this, &KavroDeviceNode::HandleStartCapture);
    RegisterRequestHandler(this, &KavroDeviceNode::HandleStopCapture);

    KernelConfiguration result;
    // The port name must stay equal to the one HandleStartCapture passes to SendPipeDataToIndex.
    result.outputs["digitalout"] = KernelPortSpec{16, {}};
    return result;
}

// Returns a copy, so a state already handed out does not change when mState does.
std::shared_ptr<const ConvertableObject> KavroDeviceNode::GetState()
{
    return std::make_shared<KavroDeviceState>(mState);
}

// Needs a held device handle, which callers ensure by checking deviceAcquired or the handle first.
// The result is null if the device is not a LogicAnalyzerDevice, a case that acquisition rejects.
std::shared_ptr<LogicAnalyzerDevice> KavroDeviceNode::Device() const
{
    return std::dynamic_pointer_cast<LogicAnalyzerDevice>(mDeviceHandle->device());
}

int KavroDeviceNode::LedValue() const
{
    return static_cast<int>(Device()->GetLedType());
}

// Copies mConfiguration, so handlers call this last, after the configuration has been brought up
// to date.
std::shared_ptr<const SettingResponse> KavroDeviceNode::MakeSettingResponse() const
{
    auto response = std::make_shared<SettingResponse>();
    response->configuration = mConfiguration;
    return response;
}

std::shared_ptr<const AcquireKavroDeviceResult> KavroDeviceNode::HandleAcquireKavroDeviceRequest(
    const AcquireKavroDeviceRequest& request)
{
    VARNEL_LOG_INFO(Loggers::node, "acquire request for device instance id {}", request.deviceInstanceId);
    // Refusing here keeps the present handle from being replaced, and its device from being given
    // back, in the middle of its use.
    if (mState.deviceAcquired) {
        throw VarnelException("device is already acquired");
    }
    std::optional<DeviceHandle> handle = mDevicesManager->AcquireDeviceById(request.deviceInstanceId);
    if (handle) {
        mDeviceHandle = std::move(handle);
    } else {
        // A device that cannot be acquired is an ordinary outcome: the caller gets an unfilled
        // result and no exception.
        mDeviceHandle.reset();
        return std::make_shared<AcquireKavroDeviceResult>();
    }

    // The simulation provider is optional and matters to Kavro2FpgaDevice alone; other devices and
    // setups without a provider skip this step.
    if (auto fpga = std::dynamic_pointer_cast<Kavro2FpgaDevice>(mDeviceHandle->device());
        fpga && mInjector.Has<SimulationProvider>()) {
        fpga->SetSimulationProvider(mInjector.Get<SimulationProvider>());
    }
    auto device = std::dynamic_pointer_cast<LogicAnalyzerDevice>(mDeviceHandle->device());
    if (!device) {
        throw std::runtime_error("Acquired a non-LogicAnalyzerDevice");
    }
    // Creates the collections for the device's data sources ahead of any capture. Since existing
    // ones are found again, acquiring the same device twice adds nothing new.
    for (const DataSourceDescription& source : device->GetDataSources()) {
        if (source.mType == DataSourceType::Analog) {
            (void)mDataCollectionManager->FindOrCreate_Analog(source.mDataId);
        } else {
            (void)mDataCollectionManager->FindOrCreate_Digital(source.mDataId);
        }
    }

    DeviceSettings current = device->GetDeviceSettings();
    // Settings survive a release, so acquiring the same device again restores what the user had
    // chosen. They are dropped if the device id differs, or if the same instance now reports
    // another bandwidth limit, as the remembered sample rate might no longer be on offer.
    if (mDeviceSettings) {
        const bool otherDevice = device->GetDeviceId().mDeviceId != mState.deviceId;
        const bool bandwidthChanged = request.deviceInstanceId == mState.deviceInstanceId &&
                                      mDeviceSettings->HasLimitedBandwidth() != current.HasLimitedBandwidth();
        if (otherDevice || bandwidthChanged) {
            mDeviceSettings.reset();
            mConfiguration = KavroDeviceConfiguration();
            mState = KavroDeviceState();
        }
    }

    // Has to come after the reset above, which replaces the whole state and would clear the flag.
    mState.deviceAcquired = true;
    NotifyStateChanged();

    // Entered on the first acquisition and after a reset. The ids stored here are what the next
    // acquisition compares against to recognise the device.
    if (!mDeviceSettings) {
        mDeviceSettings.emplace(std::move(current));
        ApplyDefaultConfiguration(mConfiguration, *mDeviceSettings, LedValue());
        mState.deviceInstanceId = request.deviceInstanceId;
        mState.deviceId = device->GetDeviceId().mDeviceId;
        mState.deviceType = mDeviceSettings->GetDeviceType();
        mState.name = std::string(DeviceTypeToString(mState.deviceType));
    }

    auto result = std::make_shared<AcquireKavroDeviceResult>();
    result->configuration = mConfiguration;
    result->state = mState;
    result->wasAcquired = true;
    return result;
}

// Reports what a device would start with, without acquiring it or changing the node's own settings
// and state.
std::shared_ptr<const GetDefaultKavroDeviceConfigurationResult>
KavroDeviceNode::HandleGetDefaultKavroDeviceConfigurationRequest(const GetDefaultKavroDeviceConfigurationRequest& request)
{
    auto result = std::make_shared<GetDefaultKavroDeviceConfigurationResult>();
    const std::optional<LogicAnalyzerSettings> found = mDevicesManager->GetDeviceSettings(request.deviceInstanceId);
    if (!found) {
        return result;
    }
    // Works on a copy, because applying the defaults must not alter the settings object that came
    // from the devices manager.
    DeviceSettings settings = *found->settings;
    ApplyDefaultConfiguration(result->configuration, settings, static_cast<int>(found->ledType));
    result->devicePresent = true;
    return result;
}

// Accepts a release when nothing is held; it then merely clears what is already clear.
// mDeviceSettings and mConfiguration stay in place for the next acquisition.
void KavroDeviceNode::HandleReleaseDeviceRequest(const ReleaseDeviceRequest& /*request*/)
{
    VARNEL_LOG_INFO(Loggers::node, "device release request");
    // A stop request is refused once deviceAcquired is false, so releasing during a capture would
    // leave the client no way to end it.
    if (mState.capturing) {
        throw std::runtime_error("can't release device while recording");
    }
    mDeviceHandle.reset();
    mState.deviceAcquired = false;
    NotifyStateChanged();
}

std::shared_ptr<const SettingResponse> KavroDeviceNode::HandleEnableChannels(const EnableChannels& request)
{
    if (!mState.deviceAcquired) {
        throw std::runtime_error("enable channels: device is not currently acquired");
    }
    VARNEL_LOG_INFO(Loggers::node, "enable channels");

    // Every entry is checked before any is applied, so a refused request
    // leaves the settings as they were.
    for (const ChannelState& state : request.channelStates) {
        if (auto error = FindChannelStateError(*mDeviceSettings, state)) {
            throw std::runtime_error("enable channels: " + *error);
        }
    }

    // Changes go into a copy that replaces mDeviceSettings only at the end. Both exceptions below
    // can thus leave the function without a half-applied selection.
    DeviceSettings settings = *mDeviceSettings;
    // Taken from the configuration before the request is applied, as the fallback in case the
    // request turns everything off.
    const std::optional<DeviceChannel> remembered =
        mConfiguration.settings.enabledChannels.empty()
            ? std::nullopt
            : std::optional<DeviceChannel>(mConfiguration.settings.enabledChannels.front());

    for (const ChannelState& state : request.channelStates) {
        ChannelConfiguration& channel = settings.ChannelConfigByIndex(static_cast<uint32_t>(state.channel.index));
        if (state.channel.type == ChannelType::Digital) {
            channel.EnableDigital(state.enabled);
        } else {
            channel.EnableAnalog(state.enabled);
        }
    }

    // At least one channel has to stay on. If digital 0 is the only enabled channel and the
    // request disables it, digital 0 is switched on again and the request still succeeds.
    if (!HasEnabledChannel(settings)) {
        if (!remembered) {
            throw std::runtime_error("enable channels: the request leaves no channel enabled");
        }
        ChannelConfiguration& channel = settings.ChannelConfigByIndex(static_cast<uint32_t>(remembered->index));
        if (remembered->type == ChannelType::Analog) {
            channel.EnableAnalog(true);
        } else {
            channel.EnableDigital(true);
        }
    }

    // The available rates depend on which channels are enabled, so they are computed from the
    // changed copy and not from mDeviceSettings.
    std::vector<SampleRateOption> options = GetPerformanceOptions(settings);
    if (settings.GetPerformanceInterfaceType() == PerformanceInterfaceType::AnalogBasic) {
        const bool analogEnabled = settings.EnabledAnalogChannelCount() > 0;
        // For this interface type an option stays only if it has an analog rate exactly when an
        // analog channel is enabled. With digital channels alone, options carrying an analog rate
        // are removed.
        std::erase_if(options, [analogEnabled](const SampleRateOption& option) {
            return option.HasAnalogSampleRate() != analogEnabled;
        });
    }
    if (options.empty()) {
        throw std::runtime_error("enable channels: no sample rate is available for this channel selection");
    }

    const SampleRatePair& current = mConfiguration.settings.sampleRate;
    bool unchanged = false;
    // The present rate is kept whenever the new selection still offers it, so toggling a channel
    // does not change the rate needlessly.
    for (const SampleRateOption& option : options) {
        if (HasRates(option, current)) {
            unchanged = true;
            break;
        }
    }
    if (!unchanged) {
        const SampleRateOption* nearest = nullptr;
        double nearestDistance = std::numeric_limits<double>::infinity();
        // Picks the option with the smallest summed difference, counting a rate only if both sides
        // have it. From digital 500 and analog 50, an option of 500 and 12.5 is 37.5 away and one
        // of 100 and 50 is 400 away, so the first is chosen. On a tie the earlier option stays,
        // and the null test makes sure that one is always selected.
        for (const SampleRateOption& option : options) {
            const SampleRatePair rate = MakeSampleRate(option);
            double distance = 0.0;
            if (rate.analog && current.analog) {
                distance += std::abs(*rate.analog - *current.analog);
            }
            if (rate.digital && current.digital) {
                distance += std::abs(*rate.digital - *current.digital);
            }
            if (nearest == nullptr || distance < nearestDistance) {
                nearest = &option;
                nearestDistance = distance;
            }
        }
        SetPerformanceOption(settings, *nearest);
    }

    *mDeviceSettings = std::move(settings);
    UpdateConfiguration(mConfiguration, *mDeviceSettings, LedValue());
    return MakeSettingResponse();
}

std::shared_ptr<const SettingResponse> KavroDeviceNode::HandleSetSampleRate(const SetSampleRate& request)
{
    if (!mState.deviceAcquired) {
        throw std::runtime_error("set sample rate: device is not currently acquired");
    }
    VARNEL_LOG_INFO(Loggers::node, "set sample rate: {}, {}", request.digital.value_or(0.0),
                    request.analog.value_or(0.0));
    // An absent rate stays absent for the comparison; the zeros in the log and error text are only
    // a way to print it.
    const SampleRatePair wanted{request.digital, request.analog};
    const std::vector<SampleRateOption> options = GetPerformanceOptions(*mDeviceSettings);
    // Only an exact match is accepted. Unlike HandleEnableChannels, this handler does not fall
    // back to the nearest rate, since the client asked for a specific one.
    for (const SampleRateOption& option : options) {
        if (HasRates(option, wanted)) {
            SetPerformanceOption(*mDeviceSettings, option);
            UpdateConfiguration(mConfiguration, *mDeviceSettings, LedValue());
            return MakeSettingResponse();
        }
    }
    throw std::runtime_error(fmt::format("sample rate not found. request: {}, {}. Available rates: {}",
                                         request.digital.value_or(0.0), request.analog.value_or(0.0),
                                         FormatOptions(options, "; ")));
}

std::shared_ptr<const SettingResponse> KavroDeviceNode::HandleSetDigitalVoltageThreshold(
    const SetDigitalVoltageThreshold& request)
{
    if (!mState.deviceAcquired) {
        throw std::runtime_error("voltage threshold: device is not currently acquired");
    }
    VARNEL_LOG_INFO(Loggers::node, "set digital voltage threshold");
    std::vector<std::string> names;
    // The valid names come from the current device settings, so the accepted texts can differ
    // between devices.
    mDeviceSettings->GetDigitalVoltageThresholdOptions(names);
    const auto found = std::find(names.begin(), names.end(), request.thresholdDescription);
    if (found == names.end()) {
        throw std::runtime_error(fmt::format("invalid voltage setting. selected {}. options: {}",
                                             request.thresholdDescription, FormatNames(names, ", ")));
    }
    mDeviceSettings->SetDigitalVoltageThreshold(*found);
    // This device type also needs a switch set on the device itself. It is on for "3.6V to 5.0V"
    // and off for the other thresholds, and the text must match the option name exactly.
    if (auto kavro16 = std::dynamic_pointer_cast<Kavro16Device>(mDeviceHandle->device())) {
        kavro16->SetLv33(mDeviceSettings->GetDigitalVoltageThreshold() == "3.6V to 5.0V");
    }
    UpdateConfiguration(mConfiguration, *mDeviceSettings, LedValue());
    return MakeSettingResponse();
}

std::shared_ptr<const SettingResponse> KavroDeviceNode::HandleSetLed(const SetLed& request)
{
    if (!mState.deviceAcquired) {
        throw std::runtime_error("led: device is not currently acquired");
    }
    VARNEL_LOG_INFO(Loggers::node, "set led");
    // The variant must agree with the LED type found in the capabilities. Both branches check this
    // before the device is touched, so a refused request changes neither the LED nor the
    // configuration.
    if (const auto* single = std::get_if<SingleLed>(&request.ledOption)) {
        if (mConfiguration.capabilities.ledType != LedType::Single) {
            throw std::runtime_error("wrong LED type");
        }
        // Brightness is sent to Kavro16Device only; for another device with a single LED the value
        // is just recorded in the configuration.
        if (auto kavro16 = std::dynamic_pointer_cast<Kavro16Device>(mDeviceHandle->device())) {
            kavro16->SetLed(single->brightness);
        }
    } else {
        const auto& rgb = std::get<RgbLed>(request.ledOption);
        if (mConfiguration.capabilities.ledType != LedType::RGB) {
            throw std::runtime_error("wrong LED type");
        }
        Device()->SetLedColor(rgb.red, rgb.green, rgb.blue);
    }
    // Written directly, because the LED choice is not part of mDeviceSettings and so could not be
    // derived from there.
    mConfiguration.settings.led = request.ledOption;
    return MakeSettingResponse();
}

// Can be called before a device is acquired. The number of sets is then not checked, but the
// contents of each set are.
void KavroDeviceNode::HandleSetCalibration(const SetCalibration& request)
{
    const Kavro2Device::Calibration& calibration = request.calibration;
    const std::optional<uint32_t> analogChannels =
        mDeviceSettings ? std::optional<uint32_t>(AnalogCapableChannelCount(*mDeviceSettings)) : std::nullopt;
    for (const auto& [rate, sets] : calibration.mCalibrationSets) {
        // Each rate needs one set per analog-capable channel: with 8 such channels, a rate that
        // lists 7 sets is refused.
        if (analogChannels && sets.size() != *analogChannels) {
            throw std::runtime_error(fmt::format(
                "calibration: {} sets at {} Hz, but the device has {} analog channels", sets.size(), rate,
                *analogChannels));
        }
        for (std::size_t channel = 0; channel < sets.size(); ++channel) {
            if (auto error = FindCalibrationSetError(sets[channel])) {
                throw std::runtime_error(
                    fmt::format("calibration: channel {} at {} Hz: {}", channel, rate, *error));
            }
        }
    }
    // Reached only if all sets passed, so a bad request keeps the earlier calibration. A new
    // object is made instead of changing the old one, which a pipeline may still be sharing.
    // HandleStartCapture reads the pointer, so a calibration must arrive before the start to take
    // effect.
    mCalibration = std::make_shared<const Kavro2Device::Calibration>(calibration);
}

std::shared_ptr<const StartCaptureResponse> KavroDeviceNode::HandleStartCapture(const StartCapture& request)
{
    VARNEL_LOG_INFO(Loggers::node, "Start Capture");
    if (!mState.deviceAcquired) {
        throw std::runtime_error("start capture: device is not currently acquired");
    }
    auto device = Device();
    if (!std::holds_alternative<DSReady>(device->GetDeviceState())) {
        throw std::runtime_error("Cannot start capture while device is not in Ready state");
    }
    // Stopping a capture leaves the pipeline in mProcessor, so this test also refuses a second
    // start after a finished capture. Another capture needs a new node.
    if (mProcessor.mGroup || mProcessor.mRootDisaggregator != nullptr) {
        throw std::runtime_error("start capture: this node has already run a capture");
    }

    // The registrations are stored because clearing them is what ends the callbacks. The inner
    // lambda is mutable so that the buffer can be moved on to OnDataBuffer and not copied.
    mCallbackRegistrations.push_back(device->RegisterDataCallback([this](DeviceId id, Buffer buffer) {
        SendFunctionToSelf([this, id, buffer = std::move(buffer)]() mutable { OnDataBuffer(id, std::move(buffer)); });
    }));
    mCallbackRegistrations.push_back(device->RegisterErrorCallback([this](DeviceId, const KavroError& error) {
        const KavroDeviceError mapped = ToCaptureErrorCode(static_cast<uint32_t>(error.code));
        SendFunctionToSelf([this, mapped, message = error.message] { OnCaptureError(mapped, message); });
    }));
    // Bits become bytes here, for example 800,000,000 bits per second give 100,000,000.
    // OnDataBuffer uses the value to turn buffer sizes into time, so it is set before sampling
    // starts.
    mBytesPerSecond = mDeviceSettings->GetRequiredBitRate() / 8;
    // The gain value is applied only if the calibration contains one and the device supports it;
    // otherwise the device keeps its present full scale.
    if (mCalibration && mCalibration->mHittiteAdcGainRegisterValue) {
        if (auto* fpga = dynamic_cast<Kavro2FpgaDevice*>(device.get()); fpga && fpga->SupportsAdcFullScale()) {
            fpga->SetAdcFullScale(*mCalibration->mHittiteAdcGainRegisterValue);
        }
    }

    // Read once and used for the state, the pipeline's start time and the response, so the three
    // agree exactly.
    const GraphTime now = GraphTime::Now();
    mState.captureLatestTime = now;
    NotifyStateChanged();

    ProcessorPipelineSettings settings;
    settings.mDisaggregatorSettings = BuildDisaggregatorSettings(mState.deviceType, mConfiguration.settings, now);
    settings.mGlitchFilterWidths.insert(request.digitalChannelMaxGlitchWidth.begin(),
                                        request.digitalChannelMaxGlitchWidth.end());
    settings.mCalibration = mCalibration;
    settings.mAnalogDownsampleRate = request.analogDownsampledRate;

    std::vector<DataSourceDescription> dataSources = device->GetDataSources();
    auto dataCollectionManager = mInjector.Get<DataCollectionManager>();
    auto executor = mInjector.Get<TaskExecutorProvider>()->GetGeneralExecutor();
    // Both callbacks pass their work to the node, because memory figures, state and output ports
    // belong to it. Data goes out on the port index equal to its channel number.
    mProcessor = BuildProcessingPipeline(
        *executor, *dataCollectionManager, [this] { SendFunctionToSelf([this] { UpdatePendingMemory(); }); },
        [this](int channel, std::shared_ptr<const Data> data) {
            SendFunctionToSelf([this, channel, data = std::move(data)] {
                SendPipeDataToIndex("digitalout", static_cast<uint64_t>(channel), data);
            });
        },
        std::move(dataSources), std::move(settings));

    // Sampling starts only now that the callbacks and the pipeline exist, so the first buffer
    // already has somewhere to go.
    if (!request.simulateCaptureError) {
        device->StartSampling(*mDeviceSettings);
    } else if (*request.simulateCaptureError == KavroDeviceError::OtherError) {
        throw std::runtime_error("other error");
    } else {
        const KavroDeviceError simulated = *request.simulateCaptureError;
        // Takes the same route as an error reported by the driver, which lets a test exercise
        // OnCaptureError and the stop that follows.
        SendFunctionToSelf([this, simulated] { OnCaptureError(simulated, "simulated capture error"); });
    }

    // OnDataBuffer discards data and InternalStopCapture does nothing while this flag is false. It
    // is set only after the pipeline was built, which the stop code relies on.
    mState.capturing = true;
    mState.captureCompleteAndDoneProcessing = false;
    NotifyStateChanged();

    auto response = std::make_shared<StartCaptureResponse>();
    response->captureStartTime = now;
    return response;
}

// Stopping without a running capture is not an error; the client simply receives the
// configuration. The response does not wait for queued data, whose end is announced by
// captureCompleteAndDoneProcessing.
std::shared_ptr<const StopCaptureResponse> KavroDeviceNode::HandleStopCapture(const StopCapture& /*request*/)
{
    if (!mState.deviceAcquired) {
        throw std::runtime_error("stop capture: device is not currently acquired");
    }
    VARNEL_LOG_INFO(Loggers::node, "HandleStopCapture");
    InternalStopCapture();
    auto response = std::make_shared<StopCaptureResponse>();
    response->configuration = mConfiguration;
    return response;
}

void KavroDeviceNode::OnDataBuffer(DeviceId /*deviceId*/, Buffer buffer)
{
    // Buffers already handed to the node can still arrive after a stop. They are dropped, because
    // the pipeline has been told that its input has ended.
    if (!mState.capturing) {
        VARNEL_LOG_INFO(Loggers::node, "Received data, but not capturing");
        return;
    }
    // Capture time advances by the amount of data and not by the clock: 50,000,000 bytes at
    // 100,000,000 bytes per second add 0.5 seconds. The test also avoids a division by zero.
    if (mBytesPerSecond > 0 && mState.captureLatestTime) {
        const double seconds = static_cast<double>(buffer.size) / static_cast<double>(mBytesPerSecond);
        *mState.captureLatestTime += seconds;
    }
    // Shares the driver's chunk.
    mProcessor.PushTransfer(std::shared_ptr<const uint8_t>(buffer.data, buffer.data.get()), buffer.size);
    UpdatePendingMemory();
}

void KavroDeviceNode::UpdatePendingMemory()
{
    // There is no group until a capture has been started, and then there is nothing to measure.
    if (mProcessor.mGroup) {
        // The factor is 1/1048576, so 3,145,728 queued bytes are shown as 3.0.
        mState.totalMemoryPendingMb = static_cast<double>(mProcessor.GetQueuedBytes()) * 9.5367431640625e-07;
        NotifyStateChanged();
    }
}

// The error is stored before the stop so that the notification sent from there already includes
// it. The last notification is still needed: if no capture is running, InternalStopCapture returns
// without sending one.
void KavroDeviceNode::OnCaptureError(KavroDeviceError error, std::string message)
{
    mState.error = error;
    mState.errorMessage = std::move(message);
    InternalStopCapture();
    NotifyStateChanged();
}

void KavroDeviceNode::InternalStopCapture()
{
    // A stop request and a device error can both lead here; whichever comes second finds the flag
    // cleared, so the end is pushed only once.
    if (!mState.capturing) {
        return;
    }
    // Cleared before the device is stopped, so that buffers still waiting for the node are
    // ignored.
    mState.capturing = false;
    NotifyStateChanged();
    if (mDeviceHandle) {
        if (auto device = Device()) {
            device->Stop();
        }
    }
    // Callbacks are removed before the end marker goes in, as no transfer may follow it.
    mCallbackRegistrations.clear();

    mProcessor.PushEnd();
    // Work already queued goes on after this function returns. When the group reports completion,
    // the node publishes the final flag, which tells clients that the results are complete.
    mProcessor.mGroup->SetCompletionCallback([this] {
        VARNEL_LOG_INFO(Loggers::node, "Done processing tasks");
        SendFunctionToSelf([this] {
            mState.captureCompleteAndDoneProcessing = true;
            NotifyStateChanged();
        });
    });
}

} // namespace Varnel::Graph
