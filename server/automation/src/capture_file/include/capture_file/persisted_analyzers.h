#pragma once

// The saved form of a session's protocol analyzers and high-level analyzers,
// as a capture package stores them ("analyzers", "highLevelAnalyzers").
//
// The records are the analyzer systems' (automation_analyzer/analyzer_records.h,
// automation_analyzer/hla_configuration.h).

#include "automation_analyzer/analyzer_records.h"
#include "automation_analyzer/hla_configuration.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Varnel::Automation {

} // namespace Varnel::Automation
