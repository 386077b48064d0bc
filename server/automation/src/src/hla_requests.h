#pragma once

// The part of the AddHighLevelAnalyzer body that needs no server: the
// request's settings as the high-level analyzer system's settings map.

#include "automation_analyzer/hla_configuration.h"
#include "varnel_base/result.h"

#include <varnel/grpc/varnel.pb.h>

#include <map>
#include <string>

namespace Varnel::Automation {

// One entry per request setting, read in ascending name order; the error is
// the refusal text of the first setting that has no value. Values are not
// checked here: the high-level analyzer system checks them against the
// extension's declared settings.
[[nodiscard]] Result<std::map<std::string, HlaSettingValue>, std::string> ToHlaSettings(
    const google::protobuf::Map<std::string, ::varnel::automation::HighLevelAnalyzerSettingValue>& settings);

} // namespace Varnel::Automation
