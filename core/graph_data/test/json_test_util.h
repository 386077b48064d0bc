#pragma once

// JSON text in and out of transfers and converters for the record tests, and
// the kind and text of a failed call.

#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"

#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace Varnel::Graph::Testing {

// Parses `text`; invalid JSON fails the calling test.
[[nodiscard]] rapidjson::Document ParseJson(std::string_view text);
// Compact text, members in document order.
[[nodiscard]] std::string ToJsonText(const rapidjson::Value& value);
// `text` parsed and printed again, for comparing hand-written goldens.
[[nodiscard]] std::string Canonical(std::string_view text);

template <typename T>
std::string WriteJson(T& value) {
    rapidjson::Document document;
    SerializeData data(&document.GetAllocator());
    Serialize<T>(value, data);
    return data.GetValue() == nullptr ? std::string() : ToJsonText(*data.GetValue());
}

template <typename T>
void ReadJson(T& value, std::string_view text) {
    const rapidjson::Document document = ParseJson(text);
    SerializeData data(static_cast<const JsonValue*>(&document));
    Serialize<T>(value, data);
}

// Writes `object` through `registry` (converter chosen by its type name).
[[nodiscard]] std::string WriteMessage(JsonConverterRegistry& registry, ConvertableObject& object);
// Reads an object through `registry` (converter chosen by "/type").
[[nodiscard]] std::unique_ptr<ConvertableObject> ReadMessage(JsonConverterRegistry& registry,
                                                             std::string_view text);

struct Failure {
    enum class Kind { None, VarnelException, RuntimeError, OutOfRange, InvalidArgument, Other };
    Kind mKind = Kind::None;
    std::string mText;  // without stack trace
};

[[nodiscard]] Failure CaptureFailure(const std::function<void()>& call);
[[nodiscard]] bool operator==(const Failure& a, const Failure& b);
void PrintTo(const Failure& failure, std::ostream* stream);

} // namespace Varnel::Graph::Testing
