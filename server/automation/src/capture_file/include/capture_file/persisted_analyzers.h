#pragma once

// The saved form of a session's protocol analyzers and high-level analyzers,
// as a capture package stores them ("analyzers", "highLevelAnalyzers").
//
// TODO(issue 34): AnalyzerConfiguration, AnalyzerChannelSetting,
// PersistedAnalyzer and HlaConfiguration belong to the analyzer systems
// (server/automation/src/analyzer), which are not in the tree yet; these
// declarations hold only what the package needs and give way to theirs when
// they land.

#include "graph_data/analyzer_render_messages.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Varnel::Automation {

using DisplayRadix = Graph::AnalyzerRenderRequestData::DisplayRadix;

// A reference to a capture channel by its data id.
struct AnalyzerChannelSetting {
    [[nodiscard]] bool operator==(const AnalyzerChannelSetting&) const = default;

    std::optional<std::string> mDataId;
};

using AnalyzerSettingValue = std::variant<std::string, int64_t, bool, double, AnalyzerChannelSetting>;

// What an analyzer is built from.
struct AnalyzerConfiguration {
    [[nodiscard]] bool operator==(const AnalyzerConfiguration&) const = default;

    // The plug-in's name.
    std::string mAnalyzerName;
    std::string mLabel;
    std::optional<std::map<std::string, AnalyzerSettingValue>> mSettings;
    std::string mColor = "#7EA0F8";
    DisplayRadix mDisplayRadix = DisplayRadix::Hexadecimal;
    bool mShowInDataTable = true;
    bool mStreamToTerminal = true;
};

struct PersistedChannelSetting {
    bool mChannelRequired = false;
    std::optional<uint64_t> mChannelNumber;
    std::optional<std::string> mDataId;
};
struct PersistedNumberListOption {
    std::string mText;
    std::optional<std::string> mTooltip;
    double mValue = 0.0;
};
struct PersistedNumberListSetting {
    std::vector<PersistedNumberListOption> mOptions;
    double mValue = 0.0;
};
struct PersistedIntegerSetting {
    int64_t mMinimum = 0;
    int64_t mMaximum = 0;
    int64_t mValue = 0;
};
enum class TextSettingType : int32_t { NormalText = 0, FilePath = 1, FolderPath = 2 };
struct PersistedTextSetting {
    TextSettingType mTextType = TextSettingType::NormalText;
    std::string mValue;
};
struct PersistedBoolSetting {
    std::string mCheckboxText;
    bool mValue = false;
};

// One setting an analyzer declares, with its kind, limits and value.
struct PersistedAnalyzerSetting {
    std::string mTitle;
    std::optional<std::string> mTooltip;
    std::variant<PersistedChannelSetting, PersistedNumberListSetting, PersistedIntegerSetting, PersistedTextSetting,
                 PersistedBoolSetting>
        mSetting;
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
