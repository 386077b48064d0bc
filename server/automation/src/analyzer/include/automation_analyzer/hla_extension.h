#pragma once

// Reading a Python extension's manifest ("extension.json") for the entry point
// of a named high-level analyzer, and checking a client's high-level analyzer
// settings against the settings the analyzer declares. Neither holds state or
// takes a lock.

#include "automation_analyzer/add_analyzer_error.h"

#include "hla_node/high_level_analyzer.h"
#include "hla_node/hla_setting_descriptors.h"
#include "varnel_base/result.h"

#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <variant>

namespace Varnel::Automation {

// Exactly one member is meaningful: an empty mError means success (the entry
// point may itself be empty), else mEntryPoint is empty.
struct HlaExtensionEntry {
    std::string mEntryPoint;
    std::string mError;
};

// Reads `directory`/extension.json as strict JSON and finds the extension
// `name` of type "HighLevelAnalyzer". Every failure is reported in mError;
// nothing is thrown for a missing, unreadable or malformed file.
[[nodiscard]] HlaExtensionEntry ReadHlaExtension(const std::filesystem::path& directory,
                                                 const std::string& name);

// Checks every given value against `descriptors` and collects all problems,
// one line each, into one type-1 error. On success, the values in the form the
// host applies.
[[nodiscard]] Result<Graph::HlaSettingValues, AddAnalyzerError> ValidateHlaSettings(
    const std::unordered_map<std::string, Graph::HlaSettingDescriptor>& descriptors,
    const std::map<std::string, std::variant<std::string, double>>& given);

// The host's error message (or its kind's name when empty), then each
// traceback line after a line feed.
[[nodiscard]] std::string HighLevelAnalyzerErrorText(const Graph::HighLevelAnalyzer& analyzer);

} // namespace Varnel::Automation
