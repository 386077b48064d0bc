#pragma once

// The texts and JSON form of a channel's identity: its stable id text, the
// name shown to users, its file name in a binary raw export, its flat digital
// channel number (older capture files) and the JSON members that capture
// files store for it. The identity records are in
// automation_app/capture_records.h.

#include "automation_app/capture_records.h"

#include "varnel_base/result.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Automation {

// "digital-3", "scope-analog-0", "probe-1-3".
[[nodiscard]] std::string DataSourceIdString(const ChannelIdentity& identity);
// "analog_2.bin", "digital_0.bin", "digital_1_3.bin".
[[nodiscard]] std::string RawExportFileName(const ChannelIdentity& identity);
// "Channel 2"; oscilloscope channels count from 1; "Channel 1.3" for probes.
[[nodiscard]] std::string ChannelDisplayName(const ChannelIdentity& identity);
[[nodiscard]] DataSourceType DataSourceChannelType(const ChannelIdentity& identity);
// The index of a digital channel, 4 x port + line for a probe line; none for
// an analog channel.
[[nodiscard]] std::optional<int32_t> DigitalChannelNumber(const ChannelIdentity& identity);
// Below 4 an oscilloscope input, else probe port n / 4, line n % 4.
[[nodiscard]] ChannelIdentity ChannelIdentityFromDigitalChannelNumber(uint32_t number);

// "Digital" for Digital, "Analog" for anything else.
[[nodiscard]] std::string_view DataSourceTypeName(DataSourceType type);
// Exactly "Digital" or "Analog"; anything else has no value.
[[nodiscard]] std::optional<DataSourceType> DataSourceTypeFromText(std::string_view text);

// Appends the identity's members to `object` (a JSON object).
void ChannelIdentityToJson(const ChannelIdentity& identity, JsonValue& object, JsonAllocator& allocator);
// Reads an identity written by ChannelIdentityToJson or by older programs
// (no "category": a Kavro channel). Never throws; the error is the message
// for the capture-file loader.
[[nodiscard]] Result<ChannelIdentity, std::string> ChannelIdentityFromJson(const JsonValue& object);

} // namespace Varnel::Automation
