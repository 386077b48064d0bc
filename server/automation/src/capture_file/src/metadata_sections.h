#pragma once

// The sections of meta.json, written into and read from a RapidJSON document
// by SerializeCaptureMetadata and ReadExtractedCapturePackage.
//
// Readers stop a read with MetadataReadError (FailRead); only
// ReadExtractedCapturePackage catches it and turns it into the read's error
// text, so no exception leaves the package reader.

#include "capture_file/capture_package.h"

#include "varnel_base/serialize_data.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Varnel::Automation::CaptureMetadata {

struct MetadataReadError {
    std::string mMessage;
};
[[noreturn]] void FailRead(std::string message);

inline constexpr const char* kMalformedChannel = "A channel in the capture is malformed.";
// Channel indexes, ports and probe lines a package may name.
inline constexpr int64_t kMaxChannelIndex = 63;

[[nodiscard]] JsonValue Text(std::string_view text, JsonAllocator& allocator);
[[nodiscard]] bool IsKavroCapture(const VnlCaptureMetadata& metadata);
// The channel object reader with the package's bounds: indexes, ports and
// lines above kMaxChannelIndex give the malformed-channel text.
[[nodiscard]] Result<ChannelIdentity, std::string> ReadChannelObject(const JsonValue& value);

// Device and capture settings.
[[nodiscard]] JsonValue WriteLegacyDevice(const VnlCaptureContents& contents, JsonAllocator& allocator);
[[nodiscard]] JsonValue WriteLegacySettings(const VnlCaptureContents& contents, JsonAllocator& allocator);
// Null when the settings hold no full-scale range.
[[nodiscard]] JsonValue WriteLegacyDeviceCalibration(const VnlCaptureContents& contents, JsonAllocator& allocator);
[[nodiscard]] JsonValue WriteMsoDevice(const VnlCaptureContents& contents, JsonAllocator& allocator);
[[nodiscard]] JsonValue WriteMsoSettings(const MsoDeviceSettings& settings, JsonAllocator& allocator);
[[nodiscard]] JsonValue WriteCaptureSettings(const VnlCaptureContents& contents, JsonAllocator& allocator);
[[nodiscard]] LegacyDeviceSettings ReadLegacySettings(const JsonValue* root);
// Fails the read with "No such value" for an unknown instrument or probe
// attenuation type.
[[nodiscard]] MsoDeviceSettings ReadMsoDeviceAndSettings(const JsonValue* root, const JsonValue& device);
[[nodiscard]] CaptureModeSettings ReadCaptureSettings(const JsonValue* root);
[[nodiscard]] TriggerDescription ReadTriggerSettings(const JsonValue* triggerSettings, bool analyzerTrigger);

// Analyzers and high-level analyzers.
[[nodiscard]] JsonValue WriteAnalyzersSection(const std::vector<PersistedAnalyzer>& analyzers,
                                              const std::unordered_map<std::string, int32_t>& channelLookup,
                                              JsonAllocator& allocator);
[[nodiscard]] JsonValue WriteHighLevelAnalyzersSection(const std::vector<PersistedHla>& hlas,
                                                       JsonAllocator& allocator);
[[nodiscard]] Result<PersistedAnalyzer, std::string> ReadPersistedAnalyzer(const JsonValue& entry);
[[nodiscard]] Result<PersistedHla, std::string> ReadPersistedHla(const JsonValue& entry);

// View state: "measurements" .. "renderViewState", then "captureSettings".
void WriteViewStateSections(JsonValue& data, const VnlCaptureContents& contents, JsonAllocator& allocator);
// The markers of R."timingMarkers", ordered by id, the time origin taken from
// R."timeManager"."t0".
[[nodiscard]] std::vector<CaptureMarker> ReadTimingMarkers(const JsonValue* root);

} // namespace Varnel::Automation::CaptureMetadata
