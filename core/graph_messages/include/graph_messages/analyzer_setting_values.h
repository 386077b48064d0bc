#pragma once

// The values that the analyzer node's actions carry: one setting value of a
// protocol-analyzer plug-in (a tagged union of five kinds, one per kind of the
// analyzer library's setting interfaces) and the number base of an analyzer
// export. Plain values without locking, owned by the message that holds them.
//
// JSON: a SettingValue is one object, "type" holding the alternative's tag
// ("Channel", "NumberList", "Integer", "Text", "Bool") and "value" its value;
// reading tries the tags in index order and fails with "all variant options
// failed to parse" when none matches; a failed read leaves the value as it was.

#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Varnel::Graph::LegacyAnalyzer {

// Feeds a channel setting; empty means "no channel".
struct ChannelValue {
    static constexpr std::string_view kVariantId = "Channel";
    std::optional<uint64_t> mValue; // "value": analyzer channel index, left out when empty
    bool operator==(const ChannelValue&) const = default;
};

// Feeds a number-list setting: the number of the chosen list entry.
struct NumberListValue {
    static constexpr std::string_view kVariantId = "NumberList";
    double mValue = 0.0; // "value", must be finite to be written
    bool operator==(const NumberListValue&) const = default;
};

struct IntegerValue {
    static constexpr std::string_view kVariantId = "Integer";
    int64_t mValue = 0; // "value"
    bool operator==(const IntegerValue&) const = default;
};

struct TextValue {
    static constexpr std::string_view kVariantId = "Text";
    std::string mValue; // "value", UTF-8
    bool operator==(const TextValue&) const = default;
};

struct BoolValue {
    static constexpr std::string_view kVariantId = "Bool";
    bool mValue = false; // "value"
    bool operator==(const BoolValue&) const = default;
};

// Index order is fixed: 0 Channel, 1 NumberList, 2 Integer, 3 Text, 4 Bool.
// Default: a ChannelValue without a channel.
using SettingValue =
    std::variant<ChannelValue, NumberListValue, IntegerValue, TextValue, BoolValue>;

// The number base of an analyzer export. Value n equals the analyzer
// library's display-base value n, so conversion to the library is by number.
VARNEL_REFLECTED_ENUM(DisplayRadix, int32_t, Binary, Decimal, Hexadecimal, Ascii, AsciiHex);

} // namespace Varnel::Graph::LegacyAnalyzer

namespace Varnel {
template <>
void Serialize<Graph::LegacyAnalyzer::ChannelValue>(Graph::LegacyAnalyzer::ChannelValue& target,
                                                    SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::NumberListValue>(
    Graph::LegacyAnalyzer::NumberListValue& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::IntegerValue>(Graph::LegacyAnalyzer::IntegerValue& target,
                                                    SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::TextValue>(Graph::LegacyAnalyzer::TextValue& target,
                                                 SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::BoolValue>(Graph::LegacyAnalyzer::BoolValue& target,
                                                 SerializeData& data);
// The whole tagged value; instantiated once in the library.
template <>
void Serialize<Graph::LegacyAnalyzer::SettingValue>(Graph::LegacyAnalyzer::SettingValue& target,
                                                    SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::DisplayRadix>(Graph::LegacyAnalyzer::DisplayRadix& target,
                                                    SerializeData& data);
} // namespace Varnel
