#pragma once

// Requests and answers of the Kavro device node, with their JSON forms.

#include "kavro_device_node/kavro_device_configuration.h"

#include "graph_data/calibration_data.h"
#include "graph_messages/kernel_request.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace Varnel::Graph {

class AcquireKavroDeviceRequest : public KernelRequest {
public:
    static TypeId TypeName();
    AcquireKavroDeviceRequest();
    ~AcquireKavroDeviceRequest() override;
    DeviceInstanceId deviceInstanceId;
};

class GetDefaultKavroDeviceConfigurationRequest : public KernelRequest {
public:
    static TypeId TypeName();
    GetDefaultKavroDeviceConfigurationRequest();
    ~GetDefaultKavroDeviceConfigurationRequest() override;
    DeviceInstanceId deviceInstanceId;
};

class AcquireKavroDeviceResult : public ConvertableObject {
public:
    static TypeId TypeName();
    AcquireKavroDeviceResult();
    ~AcquireKavroDeviceResult() override;
    KavroDevice::KavroDeviceConfiguration configuration;
    KavroDevice::KavroDeviceState state;
    bool wasAcquired = false;
};

class GetDefaultKavroDeviceConfigurationResult : public ConvertableObject {
public:
    static TypeId TypeName();
    GetDefaultKavroDeviceConfigurationResult();
    ~GetDefaultKavroDeviceConfigurationResult() override;
    bool devicePresent = false;
    KavroDevice::KavroDeviceConfiguration configuration;
};

} // namespace Varnel::Graph

namespace Varnel::Graph::KavroDevice {

class EnableChannels : public KernelRequest {
public:
    static TypeId TypeName();
    EnableChannels();
    ~EnableChannels() override;
    std::vector<ChannelState> channelStates;
};

class SetCalibration : public KernelRequest {
public:
    static TypeId TypeName();
    SetCalibration();
    ~SetCalibration() override;
    Kavro2Device::Calibration calibration;
};

class SetDigitalVoltageThreshold : public KernelRequest {
public:
    static TypeId TypeName();
    SetDigitalVoltageThreshold();
    ~SetDigitalVoltageThreshold() override;
    std::string thresholdDescription;
};

class SetLed : public KernelRequest {
public:
    static TypeId TypeName();
    SetLed();
    ~SetLed() override;
    LedOption ledOption = SingleLed{};
};

class SetSampleRate : public KernelRequest {
public:
    static TypeId TypeName();
    SetSampleRate();
    ~SetSampleRate() override;
    std::optional<double> digital;
    std::optional<double> analog;
};

class StartCapture : public KernelRequest {
public:
    static TypeId TypeName();
    StartCapture();
    ~StartCapture() override;
    std::optional<double> analogDownsampledRate;
    std::unordered_map<int32_t, int64_t> digitalChannelMaxGlitchWidth;
    std::optional<KavroDeviceError> simulateCaptureError;
};

class StopCapture : public KernelRequest {
public:
    static TypeId TypeName();
    StopCapture();
    ~StopCapture() override;
};

class SettingResponse : public ConvertableObject {
public:
    static TypeId TypeName();
    SettingResponse();
    ~SettingResponse() override;
    KavroDeviceConfiguration configuration;
};

class StartCaptureResponse : public ConvertableObject {
public:
    static TypeId TypeName();
    StartCaptureResponse();
    ~StartCaptureResponse() override;
    GraphTime captureStartTime;
    KavroDeviceError error = KavroDeviceError::NoError;
    std::string errorMessage;
};

class StopCaptureResponse : public ConvertableObject {
public:
    static TypeId TypeName();
    StopCaptureResponse();
    ~StopCaptureResponse() override;
    KavroDeviceConfiguration configuration;
};

} // namespace Varnel::Graph::KavroDevice

namespace Varnel {
template <> void Serialize<Graph::AcquireKavroDeviceRequest>(Graph::AcquireKavroDeviceRequest&, SerializeData&);
template <> void Serialize<Graph::GetDefaultKavroDeviceConfigurationRequest>(
    Graph::GetDefaultKavroDeviceConfigurationRequest&, SerializeData&);
template <> void Serialize<Graph::AcquireKavroDeviceResult>(Graph::AcquireKavroDeviceResult&, SerializeData&);
template <> void Serialize<Graph::GetDefaultKavroDeviceConfigurationResult>(
    Graph::GetDefaultKavroDeviceConfigurationResult&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::EnableChannels>(Graph::KavroDevice::EnableChannels&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::SetCalibration>(Graph::KavroDevice::SetCalibration&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::SetDigitalVoltageThreshold>(
    Graph::KavroDevice::SetDigitalVoltageThreshold&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::SetLed>(Graph::KavroDevice::SetLed&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::SetSampleRate>(Graph::KavroDevice::SetSampleRate&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::StartCapture>(Graph::KavroDevice::StartCapture&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::StopCapture>(Graph::KavroDevice::StopCapture&, SerializeData&);
template <> void Serialize<Graph::KavroDevice::SettingResponse>(Graph::KavroDevice::SettingResponse&,
                                                                SerializeData&);
template <> void Serialize<Graph::KavroDevice::StartCaptureResponse>(Graph::KavroDevice::StartCaptureResponse&,
                                                                     SerializeData&);
template <> void Serialize<Graph::KavroDevice::StopCaptureResponse>(Graph::KavroDevice::StopCaptureResponse&,
                                                                    SerializeData&);
} // namespace Varnel
