#pragma once

// The settings and result types that a high-level analyzer declares, and
// their JSON form. The three kinds of setting share one object per setting,
// told apart by its "/type" member.

#include "varnel_base/serialize_data.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Varnel::Graph {

// A free text setting.
struct HlaStringSetting {
    static constexpr const char* kVariantId = "string";
};

// A numeric setting with the bounds the analyzer declared, each optional.
struct HlaNumberSetting {
    static constexpr const char* kVariantId = "number";
    std::optional<double> minimum;
    std::optional<double> maximum;
};

// A setting whose value is one of `choices`, in declared order.
struct HlaChoicesSetting {
    static constexpr const char* kVariantId = "choices";
    std::vector<std::string> choices;
};

using HlaSettingInfo = std::variant<HlaStringSetting, HlaNumberSetting, HlaChoicesSetting>;

struct HlaSettingDescriptor {
    std::string name;   // the setting's key
    std::string label;  // the text shown for it
    HlaSettingInfo info;
};

struct HlaResultType {
    std::string name;    // the frame type name
    std::string format;  // the format string declared for frames of this type
};

struct HlaAnalyzerCapabilities {
    // Keyed by setting key; each descriptor's name holds its own key.
    std::unordered_map<std::string, HlaSettingDescriptor> availableSettings;
};

struct HlaAnalyzerConfiguration {
    // Keyed by result type name; each entry's name holds its own key.
    std::unordered_map<std::string, HlaResultType> resultTypes;
};

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::HlaStringSetting>(Graph::HlaStringSetting& target,
                                                    SerializeData& data);
template <> void Serialize<Graph::HlaNumberSetting>(Graph::HlaNumberSetting& target,
                                                    SerializeData& data);
template <> void Serialize<Graph::HlaChoicesSetting>(Graph::HlaChoicesSetting& target,
                                                     SerializeData& data);
template <> void Serialize<Graph::HlaSettingInfo>(Graph::HlaSettingInfo& target,
                                                  SerializeData& data);
template <> void Serialize<Graph::HlaSettingDescriptor>(Graph::HlaSettingDescriptor& target,
                                                        SerializeData& data);
template <> void Serialize<Graph::HlaResultType>(Graph::HlaResultType& target,
                                                 SerializeData& data);
template <> void Serialize<Graph::HlaAnalyzerCapabilities>(
    Graph::HlaAnalyzerCapabilities& target, SerializeData& data);
template <> void Serialize<Graph::HlaAnalyzerConfiguration>(
    Graph::HlaAnalyzerConfiguration& target, SerializeData& data);

} // namespace Varnel
