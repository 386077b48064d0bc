#pragma once

// What a high-level analyzer is built from, and its saved form.

#include "automation_analyzer/analyzer_records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>

namespace Varnel::Automation {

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
