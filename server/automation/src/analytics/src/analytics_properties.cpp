/*
 * Turns request messages, device facts and recorded intervals into keyed values of a usage event.
 * The typed setters convert their argument to one fixed value type and pass it to Set, the one
 * place that writes to the map; the builders call the setters with fixed key names. Nothing is
 * erased, so keys left by an earlier builder call on the same map stay unless the later call
 * writes them too. CaptureDurationSeconds stands apart: it only reads the recorded intervals and
 * leaves the storing to AddCaptureDurationProperty.
 */
#include "analytics/analytics_properties.h"

#include "automation_version/version.h"
#include "session/data_collection_manager_state.h"

#include <fmt/format.h>
#include <varnel/grpc/varnel.pb.h>

#include <utility>

namespace Varnel::Analytics {
namespace {

namespace api = ::varnel::automation;

// insert_or_assign gives the rule that a later value wins; a plain insert would keep the earlier
// one. The key is copied, so the caller's view need not outlive the call.
void Set(AnalyticsProperties& properties, std::string_view key, AnalyticsPropertyValue value)
{
    properties.insert_or_assign(std::string(key), std::move(value));
}

} // namespace

// `value` must point to NUL-terminated text, because its length is found by searching for the NUL.
void SetStringProperty(AnalyticsProperties& properties, std::string_view key, const char* value)
{
    Set(properties, key, std::string(value));
}

// Copies exactly `length` bytes, embedded NULs included, so `value` needs no terminator but must
// have that many readable bytes: "abcdef" with 3 stores "abc".
void SetStringProperty(AnalyticsProperties& properties, std::string_view key, const char* value, std::size_t length)
{
    Set(properties, key, std::string(value, length));
}

// Takes temporaries and moved strings only. A named string does not bind here, which is why the
// builders below wrap their text in std::string(...).
void SetStringProperty(AnalyticsProperties& properties, std::string_view key, std::string&& value)
{
    Set(properties, key, std::move(value));
}

void SetDoubleProperty(AnalyticsProperties& properties, std::string_view key, double value)
{
    Set(properties, key, value);
}

void SetFlagProperty(AnalyticsProperties& properties, std::string_view key, bool value)
{
    // The conditional yields an int; the cast picks the signed 8-bit alternative that readers of a
    // flag look for.
    Set(properties, key, static_cast<int8_t>(value ? 1 : 0));
}

void SetInt64Property(AnalyticsProperties& properties, std::string_view key, int64_t value)
{
    Set(properties, key, value);
}

void SetCountProperty(AnalyticsProperties& properties, std::string_view key, uint64_t value)
{
    Set(properties, key, value);
}

void AddAppBuildProperties(AnalyticsProperties& properties)
{
    SetStringProperty(properties, "version", std::string(Automation::GetApplicationVersion()));
    SetStringProperty(properties, "commitId", std::string(Automation::GetCommitId()));
    SetFlagProperty(properties, "productionBuild", Automation::IsProductionBuild());
}

// Writes three keys for any mode, plus two for a timed capture (5 in all) or six for a digital
// trigger (9 in all).
void AddCaptureConfigurationProperties(AnalyticsProperties& properties, const api::CaptureConfiguration& configuration,
                                       uint64_t bufferMegabytes)
{
    SetInt64Property(properties, "bufferSizeMegabytes", static_cast<int64_t>(bufferMegabytes));
    // A size of 0 in the request marks the buffer as defaulted. A request with 0 and a
    // `bufferMegabytes` of 3072 gives 3072 with the flag at 1.
    SetFlagProperty(properties, "bufferSizeDefaulted", configuration.buffer_size_megabytes() == 0);
    switch (configuration.capture_mode_case()) {
    case api::CaptureConfiguration::kManualCaptureMode:
        SetStringProperty(properties, "captureMode", "manual");
        break;
    case api::CaptureConfiguration::kTimedCaptureMode: {
        const api::TimedCaptureMode& mode = configuration.timed_capture_mode();
        SetStringProperty(properties, "captureMode", "timed");
        SetDoubleProperty(properties, "durationSeconds", mode.duration_seconds());
        SetDoubleProperty(properties, "trimDataSeconds", mode.trim_data_seconds());
        break;
    }
    case api::CaptureConfiguration::kDigitalCaptureMode: {
        const api::DigitalTriggerCaptureMode& mode = configuration.digital_capture_mode();
        SetStringProperty(properties, "captureMode", "digitalTrigger");
        SetDoubleProperty(properties, "trimDataSeconds", mode.trim_data_seconds());
        SetInt64Property(properties, "triggerType", mode.trigger_type());
        SetDoubleProperty(properties, "afterTriggerSeconds", mode.after_trigger_seconds());
        // Protobuf sizes are non-negative ints, so widening them to an unsigned count loses
        // nothing.
        SetCountProperty(properties, "triggerLinkedChannelCount", static_cast<uint64_t>(mode.linked_channels_size()));
        SetDoubleProperty(properties, "triggerMinPulseWidthSeconds", mode.min_pulse_width_seconds());
        SetDoubleProperty(properties, "triggerMaxPulseWidthSeconds", mode.max_pulse_width_seconds());
        break;
    }
    // Also reached when the request sets no mode at all.
    default:
        SetStringProperty(properties, "captureMode", "unspecified");
        break;
    }
}

void AddKavroDeviceConfigurationProperties(AnalyticsProperties& properties,
                                           const api::KavroDeviceConfiguration& configuration)
{
    // Reading an unset message field returns an empty default message, so without this test a
    // missing channel list would be reported as zero digital and zero analog channels.
    if (configuration.has_kavro_channels()) {
        AddKavroChannelsProperties(properties, configuration.kavro_channels());
    }
    SetInt64Property(properties, "digitalSampleRate", configuration.digital_sample_rate());
    SetInt64Property(properties, "analogSampleRate", configuration.analog_sample_rate());
    SetDoubleProperty(properties, "digitalThresholdVolts", configuration.digital_threshold_volts());
    SetCountProperty(properties, "glitchFilterCount", static_cast<uint64_t>(configuration.glitch_filters_size()));
}

void AddDeviceProperties(AnalyticsProperties& properties, uint64_t deviceId, std::string_view deviceTypeName,
                         bool deviceRequested)
{
    // No prefix and no padding: 48879 becomes "BEEF" and 0 becomes "0".
    SetStringProperty(properties, "deviceSerial", fmt::format("{:X}", deviceId));
    SetStringProperty(properties, "deviceType", std::string(deviceTypeName));
    SetFlagProperty(properties, "deviceRequested", deviceRequested);
}

// Counts list entries, not channel numbers: digital channels 0 and 3 give 2. Both counts are
// written even when a list is empty.
void AddKavroChannelsProperties(AnalyticsProperties& properties, const api::KavroChannels& channels)
{
    SetCountProperty(properties, "digitalChannelCount", static_cast<uint64_t>(channels.digital_channels_size()));
    SetCountProperty(properties, "analogChannelCount", static_cast<uint64_t>(channels.analog_channels_size()));
}

void AddDataTableFilterProperties(AnalyticsProperties& properties, const api::DataTableFilter& filter)
{
    // Only the presence of a query is recorded, not its text.
    SetFlagProperty(properties, "hasFilterQuery", !filter.query().empty());
    SetCountProperty(properties, "filterColumnCount", static_cast<uint64_t>(filter.columns_size()));
}

void AddAnalyzerNameProperties(AnalyticsProperties& properties, const api::AddAnalyzerRequest& request)
{
    SetStringProperty(properties, "analyzerName", std::string(request.analyzer_name()));
}

void AddHlaNameProperties(AnalyticsProperties& properties, const api::AddHighLevelAnalyzerRequest& request)
{
    SetStringProperty(properties, "hlaName", std::string(request.hla_name()));
}

void AddCaptureDurationProperty(AnalyticsProperties& properties, double seconds)
{
    SetDoubleProperty(properties, "captureDurationSeconds", seconds);
}

// Gaps between intervals count too: 0 to 1 s on one channel and 9 to 10 s on another give 10 s.
std::optional<double> CaptureDurationSeconds(const DataCollectionManagerState& state)
{
    std::optional<Graph::GraphTime> begin;
    std::optional<Graph::GraphTime> end;
    for (const auto& [dataId, interval] : state.mDataIntervals) {
        const Graph::GraphInterval& span = interval.mGraphInterval;
        if (dataId.mValue == "triggers" || !(span.mBegin < span.mEnd)) {
            continue;
        }
        if (!begin || span.mBegin < *begin) {
            begin = span.mBegin;
        }
        if (!end || *end < span.mEnd) {
            end = span.mEnd;
        }
    }
    // begin and end are both set by the first interval that counts, so testing one covers both.
    if (!begin) {
        return std::nullopt;
    }
    return *end - *begin;
}

} // namespace Varnel::Analytics
