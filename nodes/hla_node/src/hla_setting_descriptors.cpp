/*
 * Defines the transfer of what an analyzer declares: its settings with their kinds, and its result
 * types. The three setting kinds each transfer a variant id first, by which SerializeVariant picks
 * the alternative. Descriptors nest that variant, and the capabilities and configuration objects
 * hold the collections.
 */
#include "hla_node/hla_setting_descriptors.h"

namespace Varnel {

using Graph::HlaAnalyzerCapabilities;
using Graph::HlaAnalyzerConfiguration;
using Graph::HlaChoicesSetting;
using Graph::HlaNumberSetting;
using Graph::HlaResultType;
using Graph::HlaSettingDescriptor;
using Graph::HlaSettingInfo;
using Graph::HlaStringSetting;

template <>
void Serialize<HlaStringSetting>(HlaStringSetting& /*target*/, SerializeData& data) {
    // This kind has no data besides its id, hence the unused target.
    SerializeVariantId(HlaStringSetting::kVariantId, data);
}

template <>
void Serialize<HlaNumberSetting>(HlaNumberSetting& target, SerializeData& data) {
    SerializeVariantId(HlaNumberSetting::kVariantId, data);
    // Either bound may be without a value, which means that side is unlimited.
    SerializeField(target.minimum, "/minimum", data);
    SerializeField(target.maximum, "/maximum", data);
}

template <>
void Serialize<HlaChoicesSetting>(HlaChoicesSetting& target, SerializeData& data) {
    SerializeVariantId(HlaChoicesSetting::kVariantId, data);
    SerializeField(target.choices, "/choices", data);
}

template <>
void Serialize<HlaSettingInfo>(HlaSettingInfo& target, SerializeData& data) {
    // The variant transfer reads "/type" once and hands the object to the
    // first alternative whose tag matches; members of other kinds are ignored.
    Detail::SerializeVariant(target, data);
}

template <>
void Serialize<HlaSettingDescriptor>(HlaSettingDescriptor& target, SerializeData& data) {
    SerializeField(target.name, "/name", data);
    SerializeField(target.label, "/label", data);
    // The kind's id and members sit below "/info", apart from the descriptor's own name and label.
    SerializeField(target.info, "/info", data);
}

template <>
void Serialize<HlaResultType>(HlaResultType& target, SerializeData& data) {
    SerializeField(target.name, "/name", data);
    SerializeField(target.format, "/format", data);
}

template <>
void Serialize<HlaAnalyzerCapabilities>(HlaAnalyzerCapabilities& target, SerializeData& data) {
    SerializeField(target.availableSettings, "/availableSettings", data);
}

template <>
void Serialize<HlaAnalyzerConfiguration>(HlaAnalyzerConfiguration& target,
                                         SerializeData& data) {
    SerializeField(target.resultTypes, "/resultTypes", data);
}

} // namespace Varnel
