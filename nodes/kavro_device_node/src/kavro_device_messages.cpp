/*
 * Defines the messages through which clients drive the device node: type names, constructors and
 * field mappings. Requests derive from KernelRequest and answers from ConvertableObject, and each
 * passes its own type name to that base. A client acquires a device first, then changes settings,
 * then starts and stops a capture; the handlers in KavroDeviceNode enforce that order, not these
 * types. Setting changes other than calibration are answered with a SettingResponse, which carries
 * the whole resulting configuration instead of just the changed value.
 */
#include "kavro_device_node/kavro_device_messages.h"

#include "varnel_base/type_name.h"

namespace Varnel {

// The string repeats the fully qualified class name. The definitions sit in namespace Varnel, so
// the macro argument starts at Graph while the string has to spell out the Varnel prefix as well.
VARNEL_DEFINE_TYPE_NAME(Graph::AcquireKavroDeviceRequest,
                        "Varnel::Graph::AcquireKavroDeviceRequest")
Graph::AcquireKavroDeviceRequest::AcquireKavroDeviceRequest() : KernelRequest(TypeName()) {}
Graph::AcquireKavroDeviceRequest::~AcquireKavroDeviceRequest() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::GetDefaultKavroDeviceConfigurationRequest,
                        "Varnel::Graph::GetDefaultKavroDeviceConfigurationRequest")
Graph::GetDefaultKavroDeviceConfigurationRequest::GetDefaultKavroDeviceConfigurationRequest() : KernelRequest(TypeName()) {}
Graph::GetDefaultKavroDeviceConfigurationRequest::~GetDefaultKavroDeviceConfigurationRequest() = default;

// Results use ConvertableObject as their base because they are returned from a handler and are not
// dispatched to one.
VARNEL_DEFINE_TYPE_NAME(Graph::AcquireKavroDeviceResult, "Varnel::Graph::AcquireKavroDeviceResult")
Graph::AcquireKavroDeviceResult::AcquireKavroDeviceResult() : ConvertableObject(TypeName()) {}
Graph::AcquireKavroDeviceResult::~AcquireKavroDeviceResult() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::GetDefaultKavroDeviceConfigurationResult,
                        "Varnel::Graph::GetDefaultKavroDeviceConfigurationResult")
Graph::GetDefaultKavroDeviceConfigurationResult::GetDefaultKavroDeviceConfigurationResult() : ConvertableObject(TypeName()) {}
Graph::GetDefaultKavroDeviceConfigurationResult::~GetDefaultKavroDeviceConfigurationResult() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::KavroDevice::EnableChannels,
                        "Varnel::Graph::KavroDevice::EnableChannels")
Graph::KavroDevice::EnableChannels::EnableChannels() : KernelRequest(TypeName()) {}
Graph::KavroDevice::EnableChannels::~EnableChannels() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::KavroDevice::SetCalibration,
                        "Varnel::Graph::KavroDevice::SetCalibration")
Graph::KavroDevice::SetCalibration::SetCalibration() : KernelRequest(TypeName()) {}
Graph::KavroDevice::SetCalibration::~SetCalibration() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::KavroDevice::SetDigitalVoltageThreshold,
                        "Varnel::Graph::KavroDevice::SetDigitalVoltageThreshold")
Graph::KavroDevice::SetDigitalVoltageThreshold::SetDigitalVoltageThreshold() : KernelRequest(TypeName()) {}
Graph::KavroDevice::SetDigitalVoltageThreshold::~SetDigitalVoltageThreshold() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::KavroDevice::SetLed, "Varnel::Graph::KavroDevice::SetLed")
Graph::KavroDevice::SetLed::SetLed() : KernelRequest(TypeName()) {}
Graph::KavroDevice::SetLed::~SetLed() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::KavroDevice::SetSampleRate,
                        "Varnel::Graph::KavroDevice::SetSampleRate")
Graph::KavroDevice::SetSampleRate::SetSampleRate() : KernelRequest(TypeName()) {}
Graph::KavroDevice::SetSampleRate::~SetSampleRate() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::KavroDevice::StartCapture,
                        "Varnel::Graph::KavroDevice::StartCapture")
Graph::KavroDevice::StartCapture::StartCapture() : KernelRequest(TypeName()) {}
Graph::KavroDevice::StartCapture::~StartCapture() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::KavroDevice::StopCapture, "Varnel::Graph::KavroDevice::StopCapture")
Graph::KavroDevice::StopCapture::StopCapture() : KernelRequest(TypeName()) {}
Graph::KavroDevice::StopCapture::~StopCapture() = default;

// Shared by the handlers for channels, sample rate, voltage threshold and LED, so a client can
// treat their answers alike.
VARNEL_DEFINE_TYPE_NAME(Graph::KavroDevice::SettingResponse,
                        "Varnel::Graph::KavroDevice::SettingResponse")
Graph::KavroDevice::SettingResponse::SettingResponse() : ConvertableObject(TypeName()) {}
Graph::KavroDevice::SettingResponse::~SettingResponse() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::KavroDevice::StartCaptureResponse,
                        "Varnel::Graph::KavroDevice::StartCaptureResponse")
Graph::KavroDevice::StartCaptureResponse::StartCaptureResponse() : ConvertableObject(TypeName()) {}
Graph::KavroDevice::StartCaptureResponse::~StartCaptureResponse() = default;

VARNEL_DEFINE_TYPE_NAME(Graph::KavroDevice::StopCaptureResponse,
                        "Varnel::Graph::KavroDevice::StopCaptureResponse")
Graph::KavroDevice::StopCaptureResponse::StopCaptureResponse() : ConvertableObject(TypeName()) {}
Graph::KavroDevice::StopCaptureResponse::~StopCaptureResponse() = default;

template <>
void Serialize<Graph::AcquireKavroDeviceRequest>(Graph::AcquireKavroDeviceRequest& target, SerializeData& data)
{
    SerializeField(target.deviceInstanceId, "/deviceInstanceId", data);
}

// Carries the same field as the acquire request, but the handler only looks the device up and
// leaves it free for others to acquire.
template <>
void Serialize<Graph::GetDefaultKavroDeviceConfigurationRequest>(Graph::GetDefaultKavroDeviceConfigurationRequest& target, SerializeData& data)
{
    SerializeField(target.deviceInstanceId, "/deviceInstanceId", data);
}

// If no device could be acquired, the handler returns this object as constructed, without filling
// in a field. Clients should look at wasAcquired before they use the configuration or state.
template <>
void Serialize<Graph::AcquireKavroDeviceResult>(Graph::AcquireKavroDeviceResult& target, SerializeData& data)
{
    SerializeField(target.configuration, "/configuration", data);
    SerializeField(target.state, "/state", data);
    SerializeField(target.wasAcquired, "/wasAcquired", data);
}

// The configuration is meaningful only when devicePresent is true; for an unknown instance id the
// handler leaves both fields at their initial values.
template <>
void Serialize<Graph::GetDefaultKavroDeviceConfigurationResult>(Graph::GetDefaultKavroDeviceConfigurationResult& target, SerializeData& data)
{
    SerializeField(target.devicePresent, "/devicePresent", data);
    SerializeField(target.configuration, "/configuration", data);
}

// The entries are changes, not a full selection: a channel that is not listed keeps its current
// state. Entries are applied in list order, so the last one wins if a channel appears twice.
template <>
void Serialize<Graph::KavroDevice::EnableChannels>(Graph::KavroDevice::EnableChannels& target, SerializeData& data)
{
    SerializeField(target.channelStates, "/channelStates", data);
}

// This request has no answer message, as its handler returns nothing; a calibration that fails the
// checks is reported by an exception.
template <>
void Serialize<Graph::KavroDevice::SetCalibration>(Graph::KavroDevice::SetCalibration& target, SerializeData& data)
{
    SerializeField(target.calibration, "/calibration", data);
}

// Must equal one of the descriptions the device offers, character for character.
template <>
void Serialize<Graph::KavroDevice::SetDigitalVoltageThreshold>(Graph::KavroDevice::SetDigitalVoltageThreshold& target, SerializeData& data)
{
    SerializeField(target.thresholdDescription, "/thresholdDescription", data);
}

// Holds either a SingleLed or an RgbLed. The handler refuses the alternative that does not fit the
// LED type in the device's capabilities.
template <>
void Serialize<Graph::KavroDevice::SetLed>(Graph::KavroDevice::SetLed& target, SerializeData& data)
{
    SerializeField(target.ledOption, "/ledOption", data);
}

// Both rates are optional, and leaving one out is part of the request: a digital rate alone
// matches only an option that has no analog rate.
template <>
void Serialize<Graph::KavroDevice::SetSampleRate>(Graph::KavroDevice::SetSampleRate& target, SerializeData& data)
{
    SerializeField(target.digital, "/digital", data);
    SerializeField(target.analog, "/analog", data);
}

// The glitch widths and the downsampled rate go to the processing pipeline and do not alter the
// device settings. A value in simulateCaptureError replaces the start of real sampling with a
// failure.
template <>
void Serialize<Graph::KavroDevice::StartCapture>(Graph::KavroDevice::StartCapture& target, SerializeData& data)
{
    SerializeField(target.analogDownsampledRate, "/analogDownsampledRate", data);
    SerializeField(target.digitalChannelMaxGlitchWidth, "/digitalChannelMaxGlitchWidth", data);
    SerializeField(target.simulateCaptureError, "/simulateCaptureError", data);
}

// The request has no fields, but the specialization is still there for the converter the node
// registers for it. The casts keep the unused parameters from raising warnings.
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

// The start time is the same value the pipeline uses as its time origin, so clients can relate the
// data to it.
template <>
void Serialize<Graph::KavroDevice::StartCaptureResponse>(Graph::KavroDevice::StartCaptureResponse& target, SerializeData& data)
{
    SerializeField(target.captureStartTime, "/captureStartTime", data);
    SerializeField(target.error, "/error", data);
    SerializeField(target.errorMessage, "/errorMessage", data);
}

// Returns the configuration the capture ran with, also when no capture was running at the time of
// the request.
template <>
void Serialize<Graph::KavroDevice::StopCaptureResponse>(Graph::KavroDevice::StopCaptureResponse& target, SerializeData& data)
{
    SerializeField(target.configuration, "/configuration", data);
}

} // namespace Varnel
