#pragma once

// The saved form of a session's protocol analyzers and high-level analyzers,
// as a capture package stores them ("analyzers", "highLevelAnalyzers").
//
// TODO(issue 34): AnalyzerConfiguration, AnalyzerChannelSetting and
// PersistedAnalyzer belong to the analyzer system
// (automation_analyzer/analyzer_records.h), which is not on main yet; these
// copies of its records give way to it when it lands. HlaConfiguration is the
// high-level analyzer system's, which is not in the tree either.

#include "graph_messages/analyzer_setting_descriptors.h"
#include "graph_messages/analyzer_setting_values.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Varnel::Automation {

// Binary 0, Decimal 1, Hexadecimal 2, Ascii 3.
using DisplayRadix = Graph::LegacyAnalyzer::DisplayRadix;
// NormalText 0, FilePath 1, FolderPath 2.
using TextSettingType = Graph::LegacyAnalyzer::TextType;

// A reference to a capture channel by its data id.
struct AnalyzerChannelSetting {
    std::optional<std::string> mDataId;
    bool operator==(const AnalyzerChannelSetting&) const = default;
};

using AnalyzerSettingValue = std::variant<std::string, int64_t, bool, double, AnalyzerChannelSetting>;
using AnalyzerSettingsMap = std::map<std::string, AnalyzerSettingValue>;

// What an analyzer is built from.
struct AnalyzerConfiguration {
    std::string mType;  // the analyzer (plug-in) name
    std::string mName;  // the label
    std::optional<AnalyzerSettingsMap> mSettings;
    std::string mColor = "#7EA0F8";
    DisplayRadix mDisplayRadix = DisplayRadix::Hexadecimal;
    bool mShowInDataTable = true;
    bool mStreamToTerminal = true;
    bool operator==(const AnalyzerConfiguration&) const = default;
};

struct PersistedChannelSetting {
    bool mChannelRequired = true;
    std::optional<uint64_t> mChannelNumber;
    std::optional<std::string> mDataId;
    bool operator==(const PersistedChannelSetting&) const = default;
};
struct PersistedNumberListOption {
    std::string mText;
    std::optional<std::string> mTooltip;
    double mValue = 0.0;
    bool operator==(const PersistedNumberListOption&) const = default;
};
struct PersistedNumberListSetting {
    std::vector<PersistedNumberListOption> mOptions;
    double mValue = 0.0;
    bool operator==(const PersistedNumberListSetting&) const = default;
};
struct PersistedIntegerSetting {
    int64_t mMinimum = 0;
    int64_t mMaximum = 0;
    int64_t mValue = 0;
    bool operator==(const PersistedIntegerSetting&) const = default;
};
struct PersistedTextSetting {
    TextSettingType mTextType = TextSettingType::NormalText;
    std::string mValue;
    bool operator==(const PersistedTextSetting&) const = default;
};
struct PersistedBoolSetting {
    std::string mCheckboxText;
    bool mValue = false;
    bool operator==(const PersistedBoolSetting&) const = default;
};

// One setting an analyzer declares, with its kind, limits and value.
struct PersistedAnalyzerSetting {
    std::string mTitle;
    std::optional<std::string> mTooltip;
    std::variant<PersistedChannelSetting, PersistedNumberListSetting, PersistedIntegerSetting, PersistedTextSetting,
                 PersistedBoolSetting>
        mSetting;
    bool operator==(const PersistedAnalyzerSetting&) const = default;
};

// One saved protocol analyzer.
struct PersistedAnalyzer {
    // The analyzer's node id; high-level analyzers name their input by it.
    uint64_t mNodeId = 0;
    AnalyzerConfiguration mConfiguration;
    // Filled only for saving.
    std::vector<PersistedAnalyzerSetting> mSettings;
    // Titles of the Channel settings, filled only by reading.
    std::vector<std::string> mChannelSettingTitles;
    std::string mColor;
    DisplayRadix mDisplayRadix = DisplayRadix::Hexadecimal;
    bool mShowInDataTable = true;
    bool mStreamToTerminal = true;
};

using HlaSettingValue = std::variant<std::string, double>;

// What a high-level analyzer is built from.
struct HlaConfiguration {
    [[nodiscard]] bool operator==(const HlaConfiguration&) const = default;

    std::filesystem::path mExtensionDirectory;
    std::string mName;
    // Filled from the extension's extension.json; not stored.
    std::string mEntryText;
    std::string mCustomName;
    // Not stored.
    uint64_t mInputAnalyzerId = 0;
    std::map<std::string, HlaSettingValue> mSettings;
    std::string mColor = "#D1B56E";
    DisplayRadix mDisplayRadix = DisplayRadix::Hexadecimal;
    bool mShowInDataTable = true;
    bool mStreamToTerminal = true;
};

// One saved high-level analyzer.
struct PersistedHla {
    HlaConfiguration mConfiguration;
    // mNodeId of the saved analyzer whose frames feed it.
    uint64_t mLlaNodeId = 0;
};

} // namespace Varnel::Automation
