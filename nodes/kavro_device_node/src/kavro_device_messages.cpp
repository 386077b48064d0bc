#include "kavro_device_node/kavro_device_messages.h"

namespace Varnel {

TypeId Graph::AcquireKavroDeviceRequest::TypeName()
{
    static const std::string name = "Varnel::Graph::AcquireKavroDeviceRequest";
    return &name;
}
Graph::AcquireKavroDeviceRequest::AcquireKavroDeviceRequest() : KernelRequest(TypeName()) {}
Graph::AcquireKavroDeviceRequest::~AcquireKavroDeviceRequest() = default;

TypeId Graph::GetDefaultKavroDeviceConfigurationRequest::TypeName()
{
    static const std::string name = "Varnel::Graph::GetDefaultKavroDeviceConfigurationRequest";
    return &name;
}
Graph::GetDefaultKavroDeviceConfigurationRequest::GetDefaultKavroDeviceConfigurationRequest() : KernelRequest(TypeName()) {}
Graph::GetDefaultKavroDeviceConfigurationRequest::~GetDefaultKavroDeviceConfigurationRequest() = default;

TypeId Graph::AcquireKavroDeviceResult::TypeName()
{
    static const std::string name = "Varnel::Graph::AcquireKavroDeviceResult";
    return &name;
}
Graph::AcquireKavroDeviceResult::AcquireKavroDeviceResult() : ConvertableObject(TypeName()) {}
Graph::AcquireKavroDeviceResult::~AcquireKavroDeviceResult() = default;

TypeId Graph::GetDefaultKavroDeviceConfigurationResult::TypeName()
{
    static const std::string name = "Varnel::Graph::GetDefaultKavroDeviceConfigurationResult";
    return &name;
}
Graph::GetDefaultKavroDeviceConfigurationResult::GetDefaultKavroDeviceConfigurationResult() : ConvertableObject(TypeName()) {}
Graph::GetDefaultKavroDeviceConfigurationResult::~GetDefaultKavroDeviceConfigurationResult() = default;

TypeId Graph::KavroDevice::EnableChannels::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::EnableChannels";
    return &name;
}
Graph::KavroDevice::EnableChannels::EnableChannels() : KernelRequest(TypeName()) {}
Graph::KavroDevice::EnableChannels::~EnableChannels() = default;

TypeId Graph::KavroDevice::SetCalibration::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::SetCalibration";
    return &name;
}
Graph::KavroDevice::SetCalibration::SetCalibration() : KernelRequest(TypeName()) {}
Graph::KavroDevice::SetCalibration::~SetCalibration() = default;

TypeId Graph::KavroDevice::SetDigitalVoltageThreshold::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::SetDigitalVoltageThreshold";
    return &name;
}
Graph::KavroDevice::SetDigitalVoltageThreshold::SetDigitalVoltageThreshold() : KernelRequest(TypeName()) {}
Graph::KavroDevice::SetDigitalVoltageThreshold::~SetDigitalVoltageThreshold() = default;

TypeId Graph::KavroDevice::SetLed::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::SetLed";
    return &name;
}
Graph::KavroDevice::SetLed::SetLed() : KernelRequest(TypeName()) {}
Graph::KavroDevice::SetLed::~SetLed() = default;

TypeId Graph::KavroDevice::SetSampleRate::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::SetSampleRate";
    return &name;
}
Graph::KavroDevice::SetSampleRate::SetSampleRate() : KernelRequest(TypeName()) {}
Graph::KavroDevice::SetSampleRate::~SetSampleRate() = default;

TypeId Graph::KavroDevice::StartCapture::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::StartCapture";
    return &name;
}
Graph::KavroDevice::StartCapture::StartCapture() : KernelRequest(TypeName()) {}
Graph::KavroDevice::StartCapture::~StartCapture() = default;

TypeId Graph::KavroDevice::StopCapture::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::StopCapture";
    return &name;
}
Graph::KavroDevice::StopCapture::StopCapture() : KernelRequest(TypeName()) {}
Graph::KavroDevice::StopCapture::~StopCapture() = default;

TypeId Graph::KavroDevice::SettingResponse::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::SettingResponse";
    return &name;
}
Graph::KavroDevice::SettingResponse::SettingResponse() : ConvertableObject(TypeName()) {}
Graph::KavroDevice::SettingResponse::~SettingResponse() = default;

TypeId Graph::KavroDevice::StartCaptureResponse::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::StartCaptureResponse";
    return &name;
}
Graph::KavroDevice::StartCaptureResponse::StartCaptureResponse() : ConvertableObject(TypeName()) {}
Graph::KavroDevice::StartCaptureResponse::~StartCaptureResponse() = default;

TypeId Graph::KavroDevice::StopCaptureResponse::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::StopCaptureResponse";
    return &name;
}
Graph::KavroDevice::StopCaptureResponse::StopCaptureResponse() : ConvertableObject(TypeName()) {}
Graph::KavroDevice::StopCaptureResponse::~StopCaptureResponse() = default;

template <>
void Serialize<Graph::AcquireKavroDeviceRequest>(Graph::AcquireKavroDeviceRequest& target, SerializeData& data)
{
    SerializeField(target.deviceInstanceId, "/deviceInstanceId", data);
}

template <>
void Serialize<Graph::GetDefaultKavroDeviceConfigurationRequest>(Graph::GetDefaultKavroDeviceConfigurationRequest& target, SerializeData& data)
{
    SerializeField(target.deviceInstanceId, "/deviceInstanceId", data);
}

template <>
void Serialize<Graph::AcquireKavroDeviceResult>(Graph::AcquireKavroDeviceResult& target, SerializeData& data)
{
    SerializeField(target.configuration, "/configuration", data);
    SerializeField(target.state, "/state", data);
    SerializeField(target.wasAcquired, "/wasAcquired", data);
}

template <>
void Serialize<Graph::GetDefaultKavroDeviceConfigurationResult>(Graph::GetDefaultKavroDeviceConfigurationResult& target, SerializeData& data)
{
    SerializeField(target.devicePresent, "/devicePresent", data);
    SerializeField(target.configuration, "/configuration", data);
}

template <>
void Serialize<Graph::KavroDevice::EnableChannels>(Graph::KavroDevice::EnableChannels& target, SerializeData& data)
{
    SerializeField(target.channelStates, "/channelStates", data);
}

template <>
void Serialize<Graph::KavroDevice::SetCalibration>(Graph::KavroDevice::SetCalibration& target, SerializeData& data)
{
    SerializeField(target.calibration, "/calibration", data);
}

template <>
void Serialize<Graph::KavroDevice::SetDigitalVoltageThreshold>(Graph::KavroDevice::SetDigitalVoltageThreshold& target, SerializeData& data)
{
    SerializeField(target.thresholdDescription, "/thresholdDescription", data);
}

template <>
void Serialize<Graph::KavroDevice::SetLed>(Graph::KavroDevice::SetLed& target, SerializeData& data)
{
    SerializeField(target.ledOption, "/ledOption", data);
}

template <>
void Serialize<Graph::KavroDevice::SetSampleRate>(Graph::KavroDevice::SetSampleRate& target, SerializeData& data)
{
    SerializeField(target.digital, "/digital", data);
    SerializeField(target.analog, "/analog", data);
}

template <>
void Serialize<Graph::KavroDevice::StartCapture>(Graph::KavroDevice::StartCapture& target, SerializeData& data)
{
    SerializeField(target.analogDownsampledRate, "/analogDownsampledRate", data);
    SerializeField(target.digitalChannelMaxGlitchWidth, "/digitalChannelMaxGlitchWidth", data);
    SerializeField(target.simulateCaptureError, "/simulateCaptureError", data);
}

template <>
void Serialize<Graph::KavroDevice::StopCapture>(Graph::KavroDevice::StopCapture& target, SerializeData& data)
{
    (void)target;
    (void)data;
}

template <>
void Serialize<Graph::KavroDevice::SettingResponse>(Graph::KavroDevice::SettingResponse& target, SerializeData& data)
{
    SerializeField(target.configuration, "/configuration", data);
}

template <>
void Serialize<Graph::KavroDevice::StartCaptureResponse>(Graph::KavroDevice::StartCaptureResponse& target, SerializeData& data)
{
    SerializeField(target.captureStartTime, "/captureStartTime", data);
    SerializeField(target.error, "/error", data);
    SerializeField(target.errorMessage, "/errorMessage", data);
}

template <>
void Serialize<Graph::KavroDevice::StopCaptureResponse>(Graph::KavroDevice::StopCaptureResponse& target, SerializeData& data)
{
    SerializeField(target.configuration, "/configuration", data);
}

} // namespace Varnel
