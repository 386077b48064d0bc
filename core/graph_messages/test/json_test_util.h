#pragma once

// Helpers of the message tests: JSON text in and out of transfers and
// converters, and the text and kind of a failed transfer.

#include "varnel_base/convertable_object.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"

#include <rapidjson/document.h>

#include <functional>
#include <ostream>
#include <typeinfo>
#include <memory>
#include <string>
#include <string_view>

namespace Varnel::Graph::Testing {

// Parses `text`; invalid JSON fails the calling test (the document is then null).
[[nodiscard]] rapidjson::Document ParseJson(std::string_view text);

// Compact text of a value, members in document order.
[[nodiscard]] std::string ToJsonText(const rapidjson::Value& value);

// `text` parsed and printed again, so that hand-written goldens compare with
// written JSON regardless of white space.
[[nodiscard]] std::string Canonical(std::string_view text);

// A registry holding every converter of the graph messages: kernel base,
// graph, store node and analyzer node sets.
[[nodiscard]] std::unique_ptr<JsonConverterRegistry> MakeMessageRegistry();

// Writes `object` through the registry (converter chosen by its type name).
[[nodiscard]] std::string WriteMessage(JsonConverterRegistry& registry, ConvertableObject& object);

// Reads a message through the registry (converter chosen by "type").
[[nodiscard]] std::unique_ptr<ConvertableObject> ReadMessage(JsonConverterRegistry& registry,
                                                             std::string_view text);

// Writes `value` with its transfer; "" when the transfer wrote nothing.
template <typename T>
std::string WriteJson(T& value) {
    rapidjson::Document document;
    SerializeData data(&document.GetAllocator());
    Serialize<T>(value, data);
    return data.GetValue() == nullptr ? std::string() : ToJsonText(*data.GetValue());
}

// Reads `value` with its transfer from `text`.
template <typename T>
void ReadJson(T& value, std::string_view text) {
    const rapidjson::Document document = ParseJson(text);
    SerializeData data(static_cast<const JsonValue*>(&document));
    Serialize<T>(value, data);
}

// Reads `value` as member `key` of the object `text`, so that "missing"
// can be tested.
template <typename T, std::size_t N>
void ReadJsonMember(T& value, const char (&key)[N], std::string_view text) {
    const rapidjson::Document document = ParseJson(text);
    SerializeData data(static_cast<const JsonValue*>(&document));
    SerializeField(value, key, data);
}

// Writes and reads a message with its own SerializeConverter, for message
// types that have no registered converter.
template <typename T>
std::string WriteWithConverter(T& message) {
    JsonConverterRegistry registry;
    SerializeConverter<T> converter;
    rapidjson::Document document;
    SerializeData data(&document.GetAllocator());
    std::unique_ptr<ConvertableObject> holder(&message);
    try {
        converter.Transfer(holder, data, registry);
    } catch (...) {
        (void)holder.release();
        throw;
    }
    (void)holder.release();
    return ToJsonText(*data.GetValue());
}

template <typename T>
std::unique_ptr<T> ReadWithConverter(std::string_view text) {
    JsonConverterRegistry registry;
    SerializeConverter<T> converter;
    const rapidjson::Document document = ParseJson(text);
    SerializeData data(static_cast<const JsonValue*>(&document));
    std::unique_ptr<ConvertableObject> holder;
    converter.Transfer(holder, data, registry);
    return std::unique_ptr<T>(static_cast<T*>(holder.release()));
}

// How a call failed.
struct Failure {
    enum class Kind { None, VarnelException, RuntimeError, Other };
    Kind mKind = Kind::None;
    std::string mText; // the message without stack trace
};

[[nodiscard]] Failure CaptureFailure(const std::function<void()>& call);

[[nodiscard]] bool operator==(const Failure& a, const Failure& b);
void PrintTo(const Failure& failure, std::ostream* stream);

[[nodiscard]] Failure VarnelError(std::string text);
[[nodiscard]] Failure RuntimeError(std::string text);

// The platform's spelling of a type name ("unsigned long"), as the value
// transfers put it into their messages.
[[nodiscard]] std::string DemangledName(const std::type_info& type);

// The failures of the value transfers for a missing value or a value of the
// wrong JSON kind ("Number", "String", ...).
template <typename T>
Failure MissingValue() {
    return VarnelError("json value is not present for IsRapidJsonType<" + DemangledName(typeid(T)) +
                       ">");
}
template <typename T>
Failure WrongKind(const std::string& jsonKind) {
    return VarnelError("json value is not an IsRapidJsonType<" + DemangledName(typeid(T)) +
                       ">. It's a " + jsonKind);
}

} // namespace Varnel::Graph::Testing
