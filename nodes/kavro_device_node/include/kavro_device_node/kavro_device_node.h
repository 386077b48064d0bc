#pragma once

// The graph node through which a graph drives one Kavro logic analyzer: it
// acquires a device from the devices manager, keeps the device's settings
// (the driver's DeviceSettings) and the configuration clients read, and
// publishes a KavroDeviceState. Every operation arrives as a request on the
// node's mailbox; the node has one output port, "digitalout".
//
// Threads: all handlers run on the mailbox thread, so the members need no
// lock among them.

#include "kavro_device_node/kavro_device_messages.h"

#include "data_processing/kavro_processing_pipeline.h"
#include "devices_manager/devices_manager.h"
#include "graph/release_device_request.h"
#include "kavro_interface/device_settings.h"
#include "kernel/convenience_kernel.h"
#include "session/data_collection_manager.h"
#include "usb_device/memory_pool.h"

#include <memory>
#include <optional>
#include <vector>

namespace Varnel {
class LogicAnalyzerDevice;
}

namespace Varnel::Graph {

class KavroDeviceNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // Converters of the state and of every request and answer, state first.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    KavroDeviceNode();
    // Does not stop a running device; the handle returns it to the manager.
    ~KavroDeviceNode() override;

    // Throws VarnelException "Unable to obtain desired interface" without a
    // DataCollectionManager or a DevicesManagerProvider in the injector.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    // A copy of the state.
    std::shared_ptr<const ConvertableObject> GetState() override;

private:
    std::shared_ptr<const AcquireKavroDeviceResult> HandleAcquireKavroDeviceRequest(
        const AcquireKavroDeviceRequest& request);
    std::shared_ptr<const GetDefaultKavroDeviceConfigurationResult> HandleGetDefaultKavroDeviceConfigurationRequest(
        const GetDefaultKavroDeviceConfigurationRequest& request);
    void HandleReleaseDeviceRequest(const ReleaseDeviceRequest& request);
    std::shared_ptr<const KavroDevice::SettingResponse> HandleSetSampleRate(const KavroDevice::SetSampleRate& request);
    std::shared_ptr<const KavroDevice::SettingResponse> HandleEnableChannels(
        const KavroDevice::EnableChannels& request);
    std::shared_ptr<const KavroDevice::SettingResponse> HandleSetDigitalVoltageThreshold(
        const KavroDevice::SetDigitalVoltageThreshold& request);
    std::shared_ptr<const KavroDevice::SettingResponse> HandleSetLed(const KavroDevice::SetLed& request);
    void HandleSetCalibration(const KavroDevice::SetCalibration& request);
    // A node runs at most one capture: a start on a node that already holds
    // a pipeline is refused.
    std::shared_ptr<const KavroDevice::StartCaptureResponse> HandleStartCapture(
        const KavroDevice::StartCapture& request);
    std::shared_ptr<const KavroDevice::StopCaptureResponse> HandleStopCapture(const KavroDevice::StopCapture& request);

    void OnDataBuffer(DeviceId deviceId, Buffer buffer);
    void OnCaptureError(KavroDevice::KavroDeviceError error, std::string message);
    void UpdatePendingMemory();
    // Stops the device and ends the pipeline's input; does nothing when no
    // capture runs.
    void InternalStopCapture();

    // The acquired device as a logic analyzer; the caller has checked that a
    // device is acquired.
    [[nodiscard]] std::shared_ptr<LogicAnalyzerDevice> Device() const;
    [[nodiscard]] int LedValue() const;
    [[nodiscard]] std::shared_ptr<const KavroDevice::SettingResponse> MakeSettingResponse() const;

    std::shared_ptr<DevicesManager> mDevicesManager;
    std::optional<DeviceHandle> mDeviceHandle;
    std::vector<RegistrationHandle> mCallbackRegistrations;
    std::optional<DeviceSettings> mDeviceSettings;
    KavroDevice::KavroDeviceConfiguration mConfiguration;
    KavroDevice::KavroDeviceState mState;
    uint64_t mBytesPerSecond = 0;
    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
    std::shared_ptr<const Kavro2Device::Calibration> mCalibration;
    ProcessorPipelineWithGroup mProcessor;
};

} // namespace Varnel::Graph
