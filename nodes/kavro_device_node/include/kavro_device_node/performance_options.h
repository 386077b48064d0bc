#pragma once

// Turning a driver's DeviceSettings into the configuration record that
// clients read, and choosing among the sample-rate options the settings
// offer. Free functions without state; they run on the caller's thread and
// the settings and configuration passed in belong to the caller for the call.
//
// DeviceSettings' own checks pass through: an option that is not in the
// settings' current list, or a channel index out of range, ends in its
// assertion. Callers list the options again after every change of the
// channel selection.

#include "kavro_device_node/kavro_device_configuration.h"

#include "kavro_interface/device_settings.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Graph::KavroDevice {

// The options the device offers now, as one flat list. For the advanced
// interface the per-bandwidth lists are concatenated in order; a pair of
// rates offered by two lists occurs twice (the options differ in their
// bandwidth level).
[[nodiscard]] std::vector<SampleRateOption> GetPerformanceOptions(const DeviceSettings& settings);
// Selects `option`, which must come from GetPerformanceOptions of the same
// settings.
void SetPerformanceOption(DeviceSettings& settings, const SampleRateOption& option);
[[nodiscard]] SampleRatePair MakeSampleRate(const SampleRateOption& option);

[[nodiscard]] ChannelCapability ToChannelCapability(int mode);
[[nodiscard]] LedType ToLedType(int value);
// Maps a KavroError's flag set; a combination of flags, or the memory flag,
// is MultipleErrors.
[[nodiscard]] KavroDeviceError ToCaptureErrorCode(uint32_t errorType);

// `ledValue` is the driver's LogicAnalyzerDevice::GetLedType.
[[nodiscard]] KavroDeviceConfiguration::Capabilities BuildCapabilities(const DeviceSettings& settings,
                                                                       int ledValue);
// Never fills `led`.
[[nodiscard]] KavroDeviceConfiguration::Settings BuildSettings(const DeviceSettings& settings);
// Replaces capabilities and settings (so `led` becomes absent).
void UpdateConfiguration(KavroDeviceConfiguration& configuration, const DeviceSettings& settings,
                         int ledValue);
// Selects the first sample-rate option and the first voltage threshold, then
// rebuilds the configuration. When the settings offer no option at all (the
// basic interface on a port whose speed is not known yet) the sample rate is
// left unset and a warning is logged.
void ApplyDefaultConfiguration(KavroDeviceConfiguration& configuration, DeviceSettings& settings,
                               int ledValue);

// Text forms for log lines and error messages: "{ <digital>, <analog> }" per
// option (0 for a rate the option lacks), joined by `separator`.
[[nodiscard]] std::string FormatOptions(const std::vector<SampleRateOption>& options,
                                        std::string_view separator);
[[nodiscard]] std::string FormatNames(const std::vector<std::string>& names, std::string_view separator);

} // namespace Varnel::Graph::KavroDevice

template <>
struct fmt::formatter<Varnel::SampleRateOption> : fmt::formatter<std::string_view> {
    auto format(const Varnel::SampleRateOption& option, fmt::format_context& context) const
        -> fmt::format_context::iterator;
};
