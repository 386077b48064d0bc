/*
 * Copies a request's settings map into the typed map of the high level analyzer system, visiting
 * the names through a sorted list of pointers and stopping at the first setting without a value.
 */
#include "hla_requests.h"

#include "varnel_base/utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace Varnel::Automation {

namespace api = ::varnel::automation;

Result<std::map<std::string, HlaSettingValue>, std::string> ToHlaSettings(
    const google::protobuf::Map<std::string, ::varnel::automation::HighLevelAnalyzerSettingValue>& settings)
{
    // Byte-wise name order, so the setting reported never depends on the
    // request map's order.
    std::vector<const std::string*> names;
    names.reserve(settings.size());
    for (const auto& entry : settings) {
        // Pointers to the keys are enough, since the map is not changed while they are in use.
        names.push_back(&entry.first);
    }
    std::sort(names.begin(), names.end(), [](const std::string* left, const std::string* right) { return *left < *right; });

    std::map<std::string, HlaSettingValue> converted;
    for (const std::string* name : names) {
        const api::HighLevelAnalyzerSettingValue& value = settings.at(*name);
        switch (value.value_case()) {
        case api::HighLevelAnalyzerSettingValue::kStringValue:
            converted.emplace(*name, value.string_value());
            break;
        case api::HighLevelAnalyzerSettingValue::kNumberValue:
            converted.emplace(*name, value.number_value());
            break;
        default:
            // Reached when neither value is set; an explicit 0 or empty string still has its case.
            // If "b" and "a" both lack a value, "a" is reported.
            return fmt::format("High level analyzer setting \"{}\" has no value.", Utilities::EchoedText(*name));
        }
    }
    return converted;
}

} // namespace Varnel::Automation
