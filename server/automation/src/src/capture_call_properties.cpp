/*
 * Copies a capture request's device and settings into the call's CallAnalytics record as named,
 * typed properties. The three functions are independent and may run in any order, since they share
 * only that record and write different keys. Nothing is checked here: numbers are recorded as the
 * request or the caller gives them, so a request that is refused later can still be described.
 */
#include "capture_call_properties.h"

#include "device_listing.h"

#include <string>

namespace Varnel::Automation {

namespace api = ::varnel::automation;

void AddDeviceProperties(CallAnalytics& analytics, uint64_t deviceId, std::string_view deviceType,
                         bool deviceRequested)
{
    SetTextProperty(analytics, "deviceSerial", FormatDeviceId(deviceId));
    SetTextProperty(analytics, "deviceType", std::string(deviceType));
    SetFlagProperty(analytics, "deviceRequested", deviceRequested);
}

void AddKavroDeviceConfigurationProperties(CallAnalytics& analytics, const api::KavroDeviceConfiguration& config)
{
    // Without a channels message both counts are left out, which keeps "no channels given" apart
    // from a given but empty list, recorded as 0.
    if (config.has_kavro_channels()) {
        SetCountProperty(analytics, "digitalChannelCount", config.kavro_channels().digital_channels_size());
        SetCountProperty(analytics, "analogChannelCount", config.kavro_channels().analog_channels_size());
    }
    SetIntegerProperty(analytics, "digitalSampleRate", config.digital_sample_rate());
    SetIntegerProperty(analytics, "analogSampleRate", config.analog_sample_rate());
    SetNumberProperty(analytics, "digitalThresholdVolts", config.digital_threshold_volts());
    SetCountProperty(analytics, "glitchFilterCount", config.glitch_filters_size());
}

void AddCaptureConfigurationProperties(CallAnalytics& analytics, const api::CaptureConfiguration& config,
                                       uint64_t bufferSizeMegabytes)
{
    SetIntegerProperty(analytics, "bufferSizeMegabytes", static_cast<int64_t>(bufferSizeMegabytes));
    // Read from the request, where 0 asks for the default, because the size passed in gives no
    // sign of where it came from.
    SetFlagProperty(analytics, "bufferSizeDefaulted", config.buffer_size_megabytes() == 0);
    switch (config.capture_mode_case()) {
    case api::CaptureConfiguration::kManualCaptureMode: SetTextProperty(analytics, "captureMode", "manual"); break;
    case api::CaptureConfiguration::kTimedCaptureMode:
        SetTextProperty(analytics, "captureMode", "timed");
        SetNumberProperty(analytics, "durationSeconds", config.timed_capture_mode().duration_seconds());
        SetNumberProperty(analytics, "trimDataSeconds", config.timed_capture_mode().trim_data_seconds());
        break;
    case api::CaptureConfiguration::kDigitalCaptureMode: {
        const api::DigitalTriggerCaptureMode& mode = config.digital_capture_mode();
        SetTextProperty(analytics, "captureMode", "digitalTrigger");
        // The enum goes in as its number, so a value this build has no name for is still recorded.
        SetIntegerProperty(analytics, "triggerType", mode.trigger_type());
        SetNumberProperty(analytics, "afterTriggerSeconds", mode.after_trigger_seconds());
        SetNumberProperty(analytics, "trimDataSeconds", mode.trim_data_seconds());
        // A bound the request left out appears as 0.
        SetNumberProperty(analytics, "triggerMinPulseWidthSeconds", mode.min_pulse_width_seconds());
        SetNumberProperty(analytics, "triggerMaxPulseWidthSeconds", mode.max_pulse_width_seconds());
        SetCountProperty(analytics, "triggerLinkedChannelCount", mode.linked_channels_size());
        break;
    }
    // Reached when the request sets no capture mode.
    default: SetTextProperty(analytics, "captureMode", "unspecified"); break;
    }
}

} // namespace Varnel::Automation
