/*
 * Records from a logic analyzer by feeding its buffers straight into a processing pipeline that
 * writes the data collections. Configure keeps the settings, Attach takes the device, and Start
 * builds the pipeline, registers the callbacks and only then starts sampling. Stop halts the
 * device, removes the callbacks, then pushes an end record and waits until the pipeline is idle.
 * mCapturing is set only once sampling has started, and a failed Start drops the callbacks it
 * registered. The configuration survives Detach, so it can serve a later Attach.
 */
#include "capture_sources/kavro_capture_source.h"

#include "devices_manager/devices_manager.h"
#include "kavro_interface/disaggregator_settings.h"
#include "kavro_interface/kavro2_fpga_device.h"
#include "kavro_interface/logic_analyzer_device.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/assertions.h"

#include <exception>
#include <utility>
#include <variant>

namespace Varnel::Automation {

namespace {

// The channels and rates of the settings, as the disaggregator takes them.
Graph::DisaggregatorCaptureSettings CaptureSettingsOf(const DeviceSettings& settings)
{
    using Kind = Graph::DisaggregatorCaptureSettings::ChannelKind;
    Graph::DisaggregatorCaptureSettings capture;
    std::vector<uint32_t> digital;
    std::vector<uint32_t> analog;
    settings.GetEnabledChannels(digital, analog);
    for (uint32_t channel : digital) {
        capture.mEnabledChannels.push_back({Kind::Digital, static_cast<int32_t>(channel)});
    }
    for (uint32_t channel : analog) {
        capture.mEnabledChannels.push_back({Kind::Analog, static_cast<int32_t>(channel)});
    }
    // A rate that is not set leaves the default of the capture settings in place.
    const SampleRateOption rate = settings.GetSampleRateOption();
    if (rate.IsSet() && rate.HasDigitalSampleRate()) {
        capture.mDigitalSampleRate = rate.DigitalSampleRateHz();
    }
    if (rate.IsSet() && rate.HasAnalogSampleRate()) {
        capture.mAnalogSampleRate = rate.AnalogPhysicalSampleRateHz();
    }
    return capture;
}

CaptureError DeviceError(std::string message)
{
    return CaptureError{CaptureError::kDeviceError, std::move(message)};
}

} // namespace

KavroCaptureSource::KavroCaptureSource(std::shared_ptr<DependencyInjector> injector, DeviceId deviceId)
    : mInjector(std::move(injector)),
      mDeviceId(deviceId)
{
}

// Stop returns early when no capture runs, so the members are released here as well. The handle
// goes last because mDevice is a raw pointer obtained from it.
KavroCaptureSource::~KavroCaptureSource()
{
    (void)Stop();
    mRegistrations.clear();
    mPipeline = {};
    mActiveSettings.reset();
    mConfiguration.reset();
    mDevice = nullptr;
    mHandle.reset();
}

Result<void, CaptureError> KavroCaptureSource::Configure(Configuration configuration)
{
    // A refusal leaves the earlier configuration untouched. An accepted one takes effect at the
    // next Start, which copies its device settings.
    if (mCapturing) {
        return CaptureError{CaptureError::kInvalidRequest, "A capturing Kavro source cannot be configured."};
    }
    mConfiguration = std::move(configuration);
    return {};
}

void KavroCaptureSource::Attach(DeviceHandle handle)
{
    VARNEL_ASSERT(!mHandle, "A Kavro capture source cannot attach twice");
    auto* device = dynamic_cast<LogicAnalyzerDevice*>(handle.device().get());
    VARNEL_ASSERT(device != nullptr, "KavroCaptureSource requires a LogicAnalyzerDevice");
    VARNEL_ASSERT(device->GetDeviceId().mDeviceId == mDeviceId.mDeviceId,
                  "A device handle's serial must match its Kavro capture source");
    VARNEL_ASSERT(device->GetDeviceId().mDeviceType == mDeviceId.mDeviceType,
                  "A device handle's type must match its Kavro capture source");
    // The checks come first, so that mHandle and mDevice are set together.
    mHandle.emplace(std::move(handle));
    mDevice = device;
}

void KavroCaptureSource::Detach()
{
    VARNEL_ASSERT(!mCapturing, "A capturing Kavro source cannot be detached");
    mRegistrations.clear();
    mPipeline = {};
    mActiveSettings.reset();
    mDevice = nullptr;
    mHandle.reset();
}

Result<void, CaptureError> KavroCaptureSource::Prepare()
{
    // Nothing is prepared ahead: Start itself checks the configuration and the device's state.
    VARNEL_ASSERT(mDevice != nullptr, "A Kavro capture source must be attached before preparing");
    return {};
}

Result<StartedCaptureSource, CaptureError> KavroCaptureSource::Start(CaptureSourceStartContext context)
{
    if (!mConfiguration) {
        return CaptureError{CaptureError::kInvalidRequest, "The device has not been configured."};
    }
    VARNEL_ASSERT(mDevice != nullptr, "A Kavro capture source must be attached before starting");

    // Both refusals come before anything is changed. An error state answers with the device's own
    // text, any other state that is not ready with a general one.
    const DeviceState state = mDevice->GetDeviceState();
    if (const auto* error = std::get_if<DSError>(&state)) {
        return DeviceError(error->mErrorMessage);
    }
    if (!std::holds_alternative<DSReady>(state)) {
        return DeviceError("Device is not ready to capture.");
    }

    // Stop leaves the last pipeline in place, so it is released here, after the callback that
    // holds a copy of it.
    mRegistrations.clear();
    mPipeline = {};
    mActiveSettings = mConfiguration->mDeviceSettings;
    // Each channel takes its records of a transfer on a processing stage of
    // its own: a full buffer lets every channel reach the data that filled
    // it, so that none is left without data.
    context.mDataCollections.SetCatchUpToFill(true);

    // The state check above covers only an error already present; later ones arrive through this
    // callback. It captures a copy of the handler, so it does not depend on the context outliving
    // Start.
    mRegistrations.push_back(mDevice->RegisterErrorCallback(
        [onError = context.mOnDeviceError](DeviceId, const KavroError& error) {
            if (onError) {
                onError(error.message);
            }
        }));

    StartedCaptureSource started{mDevice->GetDeviceId(), mDevice->GetDataSources(), KavroCaptureSourceMetadata{},
                                 std::nullopt};
    auto& metadata = std::get<KavroCaptureSourceMetadata>(started.mSourceMetadata);
    // Only the FPGA models carry an analog calibration.
    std::shared_ptr<const Graph::Kavro2Device::Calibration> calibration;
    // On another model, or with no calibration loaded, the pointer stays null: the metadata then
    // lists no voltage ranges and the pipeline is built without a calibration.
    if (const auto* fpga = dynamic_cast<const Kavro2FpgaDevice*>(mDevice)) {
        calibration = fpga->GetLoadedCalibration();
    }
    if (calibration) {
        for (const Graph::Kavro2Device::VoltageRange& range : calibration->mFullScaleVoltageRanges) {
            metadata.mFullScaleVoltageRanges.push_back({range.mMinimumVoltage, range.mMaximumVoltage});
        }
    }
    metadata.mDigitalThresholdVolts = mConfiguration->mDigitalThresholdVolts;
    metadata.mGlitchFilters = mConfiguration->mGlitchFilters;

    ProcessorPipelineSettings pipelineSettings;
    pipelineSettings.mCalibration = calibration;
    // The session looks at the data again once a transfer's records are in
    // the collections, not only once the transfer has been split.
    pipelineSettings.mRecordWrittenCallback = context.mSignal;
    // Nothing samples yet, so when the settings are refused only the error callback has to be
    // undone.
    try {
        pipelineSettings.mDisaggregatorSettings = Graph::BuildDisaggregatorSettings(
            started.mDeviceId.mDeviceType, CaptureSettingsOf(*mActiveSettings), context.mStartTime);
    } catch (const std::exception& error) {
        mRegistrations.clear();
        return DeviceError(error.what());
    }
    std::shared_ptr<Tasks::TaskExecutor> executor = mInjector->Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor();
    for (const auto& [channel, width] : mConfiguration->mMaxGlitchWidths) {
        pipelineSettings.mGlitchFilterWidths.emplace(static_cast<int>(channel), width);
    }

    // The pipeline has to exist before the data callback is registered, because that callback
    // captures a copy of it.
    try {
        mPipeline = BuildProcessingPipeline(*executor, context.mDataCollections, context.mSignal,
                                            [](int, std::shared_ptr<const Graph::Data>) {}, started.mDataSources,
                                            std::move(pipelineSettings));
    } catch (const std::exception& error) {
        mRegistrations.clear();
        return DeviceError(error.what());
    }

    // Buffers go straight into the root processor; the group is held so a
    // buffer racing a later start never meets a destroyed pipeline.
    mRegistrations.push_back(mDevice->RegisterDataCallback([pipeline = mPipeline](DeviceId, Buffer buffer) {
        // Shares the driver's chunk.
        pipeline.PushTransfer(std::shared_ptr<const uint8_t>(buffer.data, buffer.data.get()), buffer.size);
    }));

    // Sampling starts last, so that the first buffer already finds the data callback and the
    // pipeline. On failure mCapturing stays false and a later Stop has nothing to do; the idle
    // pipeline remains until the next Start or Detach.
    try {
        mDevice->StartSampling(*mActiveSettings);
    } catch (const std::exception& error) {
        mRegistrations.clear();
        return DeviceError(error.what());
    }
    mCapturing = true;
    return started;
}

Result<void, CaptureError> KavroCaptureSource::Stop()
{
    if (!mCapturing) {
        return {};
    }
    // Cleared before the device is told to stop, so that an exception there still leaves the
    // source stopped and a second Stop succeeds.
    mCapturing = false;
    std::optional<CaptureError> failure;
    try {
        mDevice->Stop();
    } catch (const std::exception& error) {
        // The error is held back until the callbacks are gone and the pipeline has drained;
        // returning here would skip both.
        failure = DeviceError(error.what());
    }
    // Removal waits for a callback running on a driver thread, so no buffer
    // can follow the end record.
    mRegistrations.clear();
    // The end record follows the last buffer, and the wait lets the transfers pushed before it be
    // processed before Stop returns.
    if (mPipeline.mGroup) {
        mPipeline.PushEnd();
        mPipeline.mGroup->WaitForIdle();
    }
    if (failure) {
        return *failure;
    }
    return {};
}

std::vector<DataSourceDescription> KavroCaptureSource::GetDataSources() const
{
    // While detached there is no device to ask, so the list is empty.
    if (mDevice == nullptr) {
        return {};
    }
    return mDevice->GetDataSources();
}

uint64_t KavroCaptureSource::GetMemoryUsageBytes() const
{
    // The pipeline outlives Stop, so the figure can still be asked for after a capture.
    return mPipeline.GetQueuedBytes();
}

GenericDevice* KavroCaptureSource::GetDevice() const
{
    // Null until Attach and again after Detach.
    return mDevice;
}

DeviceId KavroCaptureSource::GetDeviceId() const
{
    // The id given at construction, which Attach holds the device to, so it is known without a
    // device.
    return mDeviceId;
}

} // namespace Varnel::Automation
