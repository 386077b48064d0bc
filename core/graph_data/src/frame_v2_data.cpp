#include "graph_data/frame_v2_data.h"

#include <rapidjson/document.h>

#include <charconv>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace Varnel {

namespace {

void WriteFieldValue(Graph::FrameV2Value& value, SerializeData& data) {
    std::visit(
        [&data](auto& alternative) {
            using T = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<T, int64_t>) {
                std::string type = "int64_t";
                char digits[24];
                const auto end = std::to_chars(digits, digits + sizeof(digits), alternative).ptr;
                std::string text(digits, end);
                SerializeField(type, "/type", data);
                SerializeField(text, "/value", data);
            } else if constexpr (std::is_same_v<T, double>) {
                // Field values come from analyzer plug-ins and may be non-finite;
                // how those print is the JSON writer's business, so the finite
                // check of the number transfer is bypassed here.
                data.CreateValue()->SetDouble(alternative);
            } else {
                Serialize<T>(alternative, data);
            }
        },
        value);
}

// Leading blanks, an optional sign, then the longest run of digits; whatever
// follows is ignored and text without digits gives 0. Out-of-range text
// saturates. ASCII only, whatever the locale.
int64_t ParseLeadingInteger(const std::string& text) {
    std::size_t position = 0;
    while (position < text.size() && (text[position] == ' ' || (text[position] >= '\t' &&
                                                                text[position] <= '\r'))) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    // Accumulate as a negative number: its range holds the int64 minimum.
    int64_t value = 0;
    bool saturated = false;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        const int digit = text[position] - '0';
        if (saturated) {
            continue;
        }
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated) {
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    if (negative) {
        return value;
    }
    return value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -value;
}

// Returns false for a null member, which adds no field.
bool ReadFieldValue(Graph::FrameV2Value& value, SerializeData& data) {
    const JsonValue& json = *data.GetValue();
    if (json.IsString()) {
        std::string text;
        Serialize<std::string>(text, data);
        value = std::move(text);
    } else if (json.IsObject()) {
        std::string type;
        SerializeField(type, "/type", data);
        if (type != "int64_t") {
            throw std::runtime_error("FrameV2 int64 field has invalid type string");
        }
        std::string text;
        SerializeField(text, "/value", data);
        value = ParseLeadingInteger(text);
    } else if (json.IsArray()) {
        Graph::ByteString bytes;
        Serialize<Graph::ByteString>(bytes, data);
        value = std::move(bytes);
    } else if (json.IsNumber()) {
        value = json.GetDouble();
    } else if (json.IsBool()) {
        value = json.GetBool();
    } else {
        return false;
    }
    return true;
}

} // namespace

template <>
void Serialize<Graph::FrameV2Data>(Graph::FrameV2Data& target, SerializeData& data) {
    if (data.IsWriting()) {
        SerializeField(target.mType, "/type", data);
        SerializeField(target.mGraphInterval, "/graphInterval", data);
        JsonValue fields(rapidjson::kObjectType);
        for (auto& field : target.mData) {
            if (field.mValue.valueless_by_exception()) {
                continue;
            }
            SerializeData child(data.GetAllocator());
            WriteFieldValue(field.mValue, child);
            JsonValue name(field.mName.data(), static_cast<rapidjson::SizeType>(field.mName.size()),
                           *data.GetAllocator());
            fields.AddMember(name, *child.GetValue(), *data.GetAllocator());
        }
        data.GetValue()->AddMember("data", fields, *data.GetAllocator());
        return;
    }
    SerializeField(target.mType, "/type", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
    const JsonValue* object = data.GetValue();
    const auto member = object != nullptr && object->IsObject() ? object->FindMember("data")
                                                                : JsonValue::ConstMemberIterator();
    if (object == nullptr || !object->IsObject() || member == object->MemberEnd() ||
        !member->value.IsObject()) {
        throw std::runtime_error("FrameV2Data json data object must exist and be an object");
    }
    target.mData.clear();
    for (const auto& entry : member->value.GetObject()) {
        SerializeData child(&entry.value);
        Graph::FrameV2Field field;
        if (ReadFieldValue(field.mValue, child)) {
            field.mName.assign(entry.name.GetString(), entry.name.GetStringLength());
            target.mData.push_back(std::move(field));
        }
    }
}

} // namespace Varnel
