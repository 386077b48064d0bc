#pragma once

// The settings block of a selected protocol analyzer as the analyzer node
// publishes it: one entry per setting interface of the plug-in (title,
// tooltip, disabled flag and a descriptor of one of five kinds carrying the
// current value and what a client needs to offer and check a new one), the
// analyzer's export options, its own display radix, its serialized settings
// and why the last change of settings was refused.
//
// Plain values without type names or converters; they travel inside
// AnalyzerNodeState. The analyzer node fills them from the plug-in's setting
// interfaces; the records themselves enforce no constraint (a value outside
// its range or list is stored and written like any other).
//
// JSON: every record is one object with its members in declaration order;
// optional members are written only when set and read as empty when missing
// or null; every other member is required. A SettingDescriptor is a tagged
// variant whose "type" is the alternative's name.

#include "graph_messages/analyzer_setting_values.h"

#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel::Graph::LegacyAnalyzer {

// The kind of a text setting; "NormalText" for every library value other
// than 1 and 2 (see TextTypeFromLibrary).
VARNEL_REFLECTED_ENUM(TextType, int32_t, NormalText, FilePath, FolderPath);

struct NumberListOption {
    std::string mDropdownText;    // "dropdownText"
    std::string mDropdownTooltip; // "dropdownTooltip"
    double mValue = 0.0;          // "value"
    bool operator==(const NumberListOption&) const = default;
};

// A channel setting. mChannelRequired is false when the plug-in allows "no
// channel"; mValue is the channel index, empty for no channel.
struct Channel {
    static constexpr std::string_view kVariantId = "Channel";
    bool mChannelRequired = true;   // "channelRequired"
    std::optional<uint64_t> mValue; // "value", left out when empty
    bool operator==(const Channel&) const = default;
};

struct NumberList {
    static constexpr std::string_view kVariantId = "NumberList";
    std::vector<NumberListOption> mOptions; // "options", in the library's order
    double mValue = 0.0;                    // "value"
    bool operator==(const NumberList&) const = default;
};

struct Integer {
    static constexpr std::string_view kVariantId = "Integer";
    int64_t mMinimumValue = 0; // "minimumValue"
    int64_t mMaximumValue = 0; // "maximumValue"
    int64_t mValue = 0;        // "value"
    bool operator==(const Integer&) const = default;
};

struct Text {
    static constexpr std::string_view kVariantId = "Text";
    TextType mTextType = TextType::NormalText; // "textType"
    std::string mValue;                        // "value"
    bool operator==(const Text&) const = default;
};

struct Bool {
    static constexpr std::string_view kVariantId = "Bool";
    bool mValue = false;       // "value"
    std::string mCheckboxText; // "checkboxText": the label beside the checkbox
    bool operator==(const Bool&) const = default;
};

// Index order is fixed: 0 Channel, 1 NumberList, 2 Integer, 3 Text, 4 Bool;
// the index is the library's interface kind minus one. Default: a required
// Channel without a channel.
using SettingDescriptor = std::variant<Channel, NumberList, Integer, Text, Bool>;

struct Setting {
    std::string mTitle;         // "title"
    std::string mTooltip;       // "tooltip"
    bool mDisabled = false;     // "disabled"
    SettingDescriptor mSetting; // "setting"
    bool operator==(const Setting&) const = default;
};

struct FileExtension {
    std::string mExtension;   // "extension"
    std::string mDescription; // "description"
    bool operator==(const FileExtension&) const = default;
};

struct ExportOption {
    std::string mDropdownText;                  // "dropdownText"
    std::vector<FileExtension> mFileExtensions; // "fileExtensions"
    bool operator==(const ExportOption&) const = default;
};

struct AnalyzerSettingsState {
    std::optional<DisplayRadix> mAnalyzerSpecificDisplayRadix; // "analyzerSpecificDisplayRadix"
    std::vector<ExportOption> mExportOptions;                  // "exportOptions"
    std::vector<Setting> mSettings;                            // "settings"
    std::optional<std::string> mSerializedSettingsString;      // "serializedSettingsString"
    std::optional<std::string> mSettingsChangeFailedString;    // "settingsChangeFailedString"
    bool operator==(const AnalyzerSettingsState&) const = default;
};

// Helpers for whoever fills the records from the analyzer library's setting
// interfaces; they need nothing of the library itself.

// The library's interface kinds (the result of GetType()).
enum class SettingInterfaceKind : int32_t {
    Channel = 1,
    NumberList = 2,
    Integer = 3,
    Text = 4,
    Bool = 5,
};

// A default-constructed descriptor of the alternative that a library
// interface kind selects; empty for a kind outside 1 to 5, for which the
// entry's descriptor is left as it was.
[[nodiscard]] std::optional<SettingDescriptor> DescriptorForInterfaceKind(int32_t kind);

// The text type of a library text type: 1 FilePath, 2 FolderPath, anything
// else NormalText.
[[nodiscard]] TextType TextTypeFromLibrary(int32_t libraryTextType);

// One option per listbox number, in order; label and tooltip i come from
// `labels` and `tooltips` when they reach that far, else stay empty.
[[nodiscard]] std::vector<NumberListOption> MakeNumberListOptions(
    const std::vector<double>& numbers, const std::vector<std::string>& labels,
    const std::vector<std::string>& tooltips);

} // namespace Varnel::Graph::LegacyAnalyzer

namespace Varnel {
template <>
void Serialize<Graph::LegacyAnalyzer::TextType>(Graph::LegacyAnalyzer::TextType& target,
                                                SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::NumberListOption>(
    Graph::LegacyAnalyzer::NumberListOption& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::Channel>(Graph::LegacyAnalyzer::Channel& target,
                                               SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::NumberList>(Graph::LegacyAnalyzer::NumberList& target,
                                                  SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::Integer>(Graph::LegacyAnalyzer::Integer& target,
                                               SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::Text>(Graph::LegacyAnalyzer::Text& target,
                                            SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::Bool>(Graph::LegacyAnalyzer::Bool& target,
                                            SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::SettingDescriptor>(
    Graph::LegacyAnalyzer::SettingDescriptor& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::Setting>(Graph::LegacyAnalyzer::Setting& target,
                                               SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::FileExtension>(Graph::LegacyAnalyzer::FileExtension& target,
                                                     SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::ExportOption>(Graph::LegacyAnalyzer::ExportOption& target,
                                                    SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::AnalyzerSettingsState>(
    Graph::LegacyAnalyzer::AnalyzerSettingsState& target, SerializeData& data);
} // namespace Varnel
