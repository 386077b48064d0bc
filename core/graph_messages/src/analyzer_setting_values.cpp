/*
 * Transfers the bare values of settings, without the titles, limits and options that the
 * descriptors carry. Each of the five value types stores its variant id and then its value, and
 * SettingValue is the variant that joins them.
 */
#include "graph_messages/analyzer_setting_values.h"

namespace Varnel {

using namespace Graph::LegacyAnalyzer;

// The field name "value" is shared by the five types, so the id is what separates, for instance,
// an integer value from a number list value.
template <>
void Serialize<ChannelValue>(ChannelValue& target, SerializeData& data) {
    SerializeVariantId(ChannelValue::kVariantId, data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<NumberListValue>(NumberListValue& target, SerializeData& data) {
    SerializeVariantId(NumberListValue::kVariantId, data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<IntegerValue>(IntegerValue& target, SerializeData& data) {
    SerializeVariantId(IntegerValue::kVariantId, data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<TextValue>(TextValue& target, SerializeData& data) {
    SerializeVariantId(TextValue::kVariantId, data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<BoolValue>(BoolValue& target, SerializeData& data) {
    SerializeVariantId(BoolValue::kVariantId, data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<SettingValue>(SettingValue& target, SerializeData& data) {
    Detail::SerializeVariant(target, data);
}

template <>
void Serialize<DisplayRadix>(DisplayRadix& target, SerializeData& data) {
    Detail::SerializeEnum(target, data);
}

} // namespace Varnel
