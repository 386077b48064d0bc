#pragma once

// The plain records of a session's protocol analyzers: what a client or a
// loaded capture asks for (AnalyzerConfiguration), the identity and outcome of
// a built analyzer (AnalyzerDescription) and what a capture package stores of
// an analyzer (PersistedAnalyzer). Values without locks.

#include "graph_messages/analyzer_setting_descriptors.h"
#include "graph_messages/analyzer_setting_values.h"
#include "varnel_base/ids.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Varnel::Automation {

// The id of a protocol or high-level analyzer of one session; the first is 1.
using AnalyzerId = uint64_t;

// The protocol analyzers one capture holds at most. A capture package lists
// no more (kMaxPackageAnalyzers), so every saved capture loads again.
inline constexpr std::size_t kMaxCaptureAnalyzers = 256;

// The channel a channel setting names by the text of its data id; empty
// names no channel.
struct AnalyzerChannelSetting {
    std::optional<std::string> mDataId;
    bool operator==(const AnalyzerChannelSetting&) const = default;
};

// One configured value; the order of the alternatives is fixed. A whole
// number given for a channel setting is a channel index of the capture.
using AnalyzerSettingValue = std::variant<std::string, int64_t, bool, double, AnalyzerChannelSetting>;
// By setting name, ordered byte by byte.
using AnalyzerSettingsMap = std::map<std::string, AnalyzerSettingValue>;

// Binary 0, Decimal 1, Hexadecimal 2, Ascii 3.
using DisplayRadix = Graph::LegacyAnalyzer::DisplayRadix;
// NormalText 0, FilePath 1, FolderPath 2.
using TextSettingType = Graph::LegacyAnalyzer::TextType;

struct AnalyzerConfiguration {
    std::string mType;  // the analyzer (plug-in) name as the client gave it
    std::string mName;  // the label; also the name of the analyzer's graph node
    std::optional<AnalyzerSettingsMap> mSettings;
    std::string mColor = "#7EA0F8";
    DisplayRadix mDisplayRadix = DisplayRadix::Hexadecimal;
    bool mShowInDataTable = true;
    bool mStreamToTerminal = true;
    bool operator==(const AnalyzerConfiguration&) const = default;
};

struct AnalyzerDescription {
    // Values of mRunState.
    static constexpr int32_t kNotCompleted = 0;
    static constexpr int32_t kCompleted = 1;
    static constexpr int32_t kFailed = 2;

    AnalyzerId mId = 0;
    std::string mTypeName;  // the analyzer type asked for (an HLA: its entry point)
    std::string mLabel;
    int32_t mRunState = kNotCompleted;
    std::optional<std::string> mError;  // the failure text of a failed run
    DataId mCollectionName;  // where the analyzer's frames are published
};

// What a capture package stores of one setting the analyzer declares.
struct PersistedChannelSetting {
    bool mChannelRequired = true;
    std::optional<uint64_t> mChannelNumber;
    std::optional<std::string> mDataId;
    bool operator==(const PersistedChannelSetting&) const = default;
};

struct PersistedNumberListOption {
    std::string mText;
    std::optional<std::string> mTooltip;  // present only when not empty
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

struct PersistedAnalyzerSetting {
    std::string mTitle;
    std::optional<std::string> mTooltip;  // present only when not empty
    std::variant<PersistedChannelSetting, PersistedNumberListSetting, PersistedIntegerSetting,
                 PersistedTextSetting, PersistedBoolSetting>
        mSetting;
    bool operator==(const PersistedAnalyzerSetting&) const = default;
};

struct PersistedAnalyzer {
    uint64_t mNodeId = 0;  // the analyzer's AnalyzerId when saved
    AnalyzerConfiguration mConfiguration;
    std::vector<PersistedAnalyzerSetting> mSettings;  // filled for saving
    std::vector<std::string> mChannelSettingTitles;   // filled by reading
    std::string mColor;
    DisplayRadix mDisplayRadix = DisplayRadix::Hexadecimal;
    bool mShowInDataTable = true;
    bool mStreamToTerminal = true;
};

} // namespace Varnel::Automation
