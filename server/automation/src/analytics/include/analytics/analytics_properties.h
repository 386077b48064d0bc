#pragma once

// The properties a usage event carries about an automation call: typed
// setters (a later value under a key replaces the earlier one, whatever its
// alternative) and builders that describe request messages and capture state.
// Pure functions: they never fail, log or send. Called on the thread handling
// the call; CaptureDurationSeconds on the App thread.

#include "analytics_event/analytics_event.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::automation {
class AddAnalyzerRequest;
class AddHighLevelAnalyzerRequest;
class CaptureConfiguration;
class DataTableFilter;
class KavroChannels;
class KavroDeviceConfiguration;
} // namespace varnel::automation

namespace Varnel {
class DataCollectionManagerState;
} // namespace Varnel

namespace Varnel::Analytics {

void SetStringProperty(AnalyticsProperties& properties, std::string_view key, const char* value);
void SetStringProperty(AnalyticsProperties& properties, std::string_view key, const char* value, std::size_t length);
void SetStringProperty(AnalyticsProperties& properties, std::string_view key, std::string&& value);
void SetDoubleProperty(AnalyticsProperties& properties, std::string_view key, double value);
// 1 for true, 0 for false (signed 8-bit).
void SetFlagProperty(AnalyticsProperties& properties, std::string_view key, bool value);
void SetInt64Property(AnalyticsProperties& properties, std::string_view key, int64_t value);
void SetCountProperty(AnalyticsProperties& properties, std::string_view key, uint64_t value);

// "version", "commitId", "productionBuild".
void AddAppBuildProperties(AnalyticsProperties& properties);
// "bufferSizeMegabytes" (`bufferMegabytes` as given), "bufferSizeDefaulted",
// "captureMode" and the chosen mode's values.
void AddCaptureConfigurationProperties(AnalyticsProperties& properties,
                                       const ::varnel::automation::CaptureConfiguration& configuration,
                                       uint64_t bufferMegabytes);
// Channel counts (only for kavro_channels), rates, threshold, glitch filters.
void AddKavroDeviceConfigurationProperties(AnalyticsProperties& properties,
                                           const ::varnel::automation::KavroDeviceConfiguration& configuration);
// "deviceSerial" (upper-case hexadecimal), "deviceType", "deviceRequested".
void AddDeviceProperties(AnalyticsProperties& properties, uint64_t deviceId, std::string_view deviceTypeName,
                         bool deviceRequested);
void AddKavroChannelsProperties(AnalyticsProperties& properties, const ::varnel::automation::KavroChannels& channels);
void AddDataTableFilterProperties(AnalyticsProperties& properties,
                                  const ::varnel::automation::DataTableFilter& filter);
void AddAnalyzerNameProperties(AnalyticsProperties& properties,
                               const ::varnel::automation::AddAnalyzerRequest& request);
void AddHlaNameProperties(AnalyticsProperties& properties,
                          const ::varnel::automation::AddHighLevelAnalyzerRequest& request);
void AddCaptureDurationProperty(AnalyticsProperties& properties, double seconds);

// Seconds from the earliest begin to the latest end of the recorded data,
// skipping "triggers" and empty or reversed intervals; nothing when no
// interval counts.
[[nodiscard]] std::optional<double> CaptureDurationSeconds(const DataCollectionManagerState& state);

} // namespace Varnel::Analytics
