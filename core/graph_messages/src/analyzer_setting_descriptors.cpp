/*
 * Turns the plain numbers and string lists that describe an analyzer's settings into typed
 * descriptors, and transfers those descriptors together with the settings state that holds them. A
 * setting nests a descriptor, which is a variant of five kinds; each kind handles its own id and
 * fields. The three builder functions do not fail on unexpected numbers or short lists but fall
 * back to an empty result or to default values.
 */
#include "graph_messages/analyzer_setting_descriptors.h"

namespace Varnel::Graph::LegacyAnalyzer {

// The descriptor returned holds only the defaults of its kind, so limits, options and the current
// value are still to be filled in by the caller. Callers must check for an empty result before
// using it.
std::optional<SettingDescriptor> DescriptorForInterfaceKind(int32_t kind) {
    // There is no default label, which lets a compiler warn when an enumerator is added without a
    // case. A number that matches no case leaves the switch and reaches the empty return below.
    switch (static_cast<SettingInterfaceKind>(kind)) {
    case SettingInterfaceKind::Channel:
        return SettingDescriptor(Channel{});
    case SettingInterfaceKind::NumberList:
        return SettingDescriptor(NumberList{});
    case SettingInterfaceKind::Integer:
        return SettingDescriptor(Integer{});
    case SettingInterfaceKind::Text:
        return SettingDescriptor(Text{});
    case SettingInterfaceKind::Bool:
        return SettingDescriptor(Bool{});
    }
    return std::nullopt;
}

// Only 1 and 2 select a path type. Anything else, such as 0, 7 or a negative number, is treated as
// normal text instead of being reported as an error.
TextType TextTypeFromLibrary(int32_t libraryTextType) {
    switch (libraryTextType) {
    case 1:
        return TextType::FilePath;
    case 2:
        return TextType::FolderPath;
    default:
        return TextType::NormalText;
    }
}

// The numbers decide how many options there are; labels and tooltips are matched to them by index.
// With numbers {8, 16, 32} and two labels, the third option has the value 32 and keeps its default
// text. Labels beyond the last number are ignored, and no numbers give an empty list.
std::vector<NumberListOption> MakeNumberListOptions(const std::vector<double>& numbers,
                                                    const std::vector<std::string>& labels,
                                                    const std::vector<std::string>& tooltips) {
    std::vector<NumberListOption> options;
    options.reserve(numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // Created anew in each round, so an option without a label cannot inherit the text of the
        // one before it.
        NumberListOption option;
        option.mValue = numbers[i];
        if (i < labels.size()) {
            option.mDropdownText = labels[i];
        }
        if (i < tooltips.size()) {
            option.mDropdownTooltip = tooltips[i];
        }
        options.push_back(std::move(option));
    }
    return options;
}

} // namespace Varnel::Graph::LegacyAnalyzer

namespace Varnel {

using namespace Graph::LegacyAnalyzer;

template <>
void Serialize<TextType>(TextType& target, SerializeData& data) {
    Detail::SerializeEnum(target, data);
}

template <>
void Serialize<NumberListOption>(NumberListOption& target, SerializeData& data) {
    SerializeField(target.mDropdownText, "/dropdownText", data);
    SerializeField(target.mDropdownTooltip, "/dropdownTooltip", data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<Channel>(Channel& target, SerializeData& data) {
    SerializeVariantId(Channel::kVariantId, data);
    SerializeField(target.mChannelRequired, "/channelRequired", data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<NumberList>(NumberList& target, SerializeData& data) {
    SerializeVariantId(NumberList::kVariantId, data);
    SerializeField(target.mOptions, "/options", data);
    SerializeField(target.mValue, "/value", data);
}

// The limits travel with the value, but the value is not compared with them here.
template <>
void Serialize<Integer>(Integer& target, SerializeData& data) {
    SerializeVariantId(Integer::kVariantId, data);
    SerializeField(target.mMinimumValue, "/minimumValue", data);
    SerializeField(target.mMaximumValue, "/maximumValue", data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<Text>(Text& target, SerializeData& data) {
    SerializeVariantId(Text::kVariantId, data);
    SerializeField(target.mTextType, "/textType", data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<Bool>(Bool& target, SerializeData& data) {
    SerializeVariantId(Bool::kVariantId, data);
    SerializeField(target.mValue, "/value", data);
    SerializeField(target.mCheckboxText, "/checkboxText", data);
}

// Each alternative above starts with its kVariantId, so a new kind of setting needs its own id as
// well as its own Serialize.
template <>
void Serialize<SettingDescriptor>(SettingDescriptor& target, SerializeData& data) {
    Detail::SerializeVariant(target, data);
}

// The descriptor is nested under "setting" while the title and tooltip stay outside it, so an
// integer setting has its limits inside "setting" and its title beside it.
template <>
void Serialize<Setting>(Setting& target, SerializeData& data) {
    SerializeField(target.mTitle, "/title", data);
    SerializeField(target.mTooltip, "/tooltip", data);
    SerializeField(target.mDisabled, "/disabled", data);
    SerializeField(target.mSetting, "/setting", data);
}

template <>
void Serialize<FileExtension>(FileExtension& target, SerializeData& data) {
    SerializeField(target.mExtension, "/extension", data);
    SerializeField(target.mDescription, "/description", data);
}

template <>
void Serialize<ExportOption>(ExportOption& target, SerializeData& data) {
    SerializeField(target.mDropdownText, "/dropdownText", data);
    SerializeField(target.mFileExtensions, "/fileExtensions", data);
}

template <>
void Serialize<AnalyzerSettingsState>(AnalyzerSettingsState& target, SerializeData& data) {
    SerializeField(target.mAnalyzerSpecificDisplayRadix, "/analyzerSpecificDisplayRadix", data);
    SerializeField(target.mExportOptions, "/exportOptions", data);
    SerializeField(target.mSettings, "/settings", data);
    SerializeField(target.mSerializedSettingsString, "/serializedSettingsString", data);
    SerializeField(target.mSettingsChangeFailedString, "/settingsChangeFailedString", data);
}

} // namespace Varnel
