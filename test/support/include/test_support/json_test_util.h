#pragma once

// JSON helpers of the record tests: JSON text in and out of transfers and
// converters, and the kind and text of a failed transfer.

#include "varnel_base/convertable_object.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace Varnel::Testing {

// Parses `text`; invalid JSON fails the calling test.
[[nodiscard]] rapidjson::Document ParseJson(std::string_view text);

// Compact text of a value, members in document order.
[[nodiscard]] std::string ToJsonText(const rapidjson::Value& value);

// `text` parsed and printed again, so hand-written goldens compare with
// written JSON regardless of white space.
[[nodiscard]] std::string Canonical(std::string_view text);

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

// Writes `object` through `registry` (converter chosen by its type name).
[[nodiscard]] std::string WriteMessage(JsonConverterRegistry& registry, ConvertableObject& object);

// Reads an object through `registry` (converter chosen by "/type").
[[nodiscard]] std::unique_ptr<ConvertableObject> ReadMessage(JsonConverterRegistry& registry,
                                                             std::string_view text);

template <typename T>
T FromJson(std::string_view text) {
    T value{};
    ReadJson(value, text);
    return value;
}

// Reads `value` as member `key` of the object `text`, so that a missing member
// can be tested.
template <typename T, std::size_t N>
void ReadJsonMember(T& value, const char (&key)[N], std::string_view text) {
    const rapidjson::Document document = ParseJson(text);
    SerializeData data(static_cast<const JsonValue*>(&document));
    SerializeField(value, key, data);
}

// Writes and reads a record through its own SerializeConverter ("/type" first).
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

// Writes through the converter, reads the text back and writes again: the
// two texts must match for a lossless round trip.
template <typename T>
std::string RoundTripWithConverter(T& message) {
    const std::string first = WriteWithConverter(message);
    auto read = ReadWithConverter<T>(first);
    return WriteWithConverter(*read);
}

// The record written through its converter equals `golden`; read back from
// `golden` and written again it gives the same text, so every member
// survived the round trip.
template <typename T>
void ExpectConverterRoundTrip(T& record, std::string_view golden) {
    const std::string expected = Canonical(golden);
    EXPECT_EQ(WriteWithConverter(record), expected);
    auto read = ReadWithConverter<T>(expected);
    EXPECT_EQ(read->GetTypeId(), T::TypeName());
    EXPECT_EQ(WriteWithConverter(*read), expected);
}

// The same for a value transferred without a converter.
template <typename T>
void ExpectRoundTrip(T& value, std::string_view golden) {
    const std::string expected = Canonical(golden);
    EXPECT_EQ(WriteJson(value), expected);
    T read{};
    ReadJson(read, expected);
    EXPECT_EQ(WriteJson(read), expected);
}

// How a call failed.
struct Failure {
    enum class Kind { None, VarnelException, RuntimeError, InvalidArgument, OutOfRange, Other };
    Kind mKind = Kind::None;
    std::string mText;  // the message without stack trace
};

[[nodiscard]] Failure CaptureFailure(const std::function<void()>& call);

[[nodiscard]] bool operator==(const Failure& a, const Failure& b);
void PrintTo(const Failure& failure, std::ostream* stream);

[[nodiscard]] Failure VarnelError(std::string text);
[[nodiscard]] Failure RuntimeError(std::string text);
[[nodiscard]] Failure InvalidArgument(std::string text);
[[nodiscard]] Failure OutOfRange(std::string text);

// The platform's spelling of a type name ("unsigned long").
[[nodiscard]] std::string DemangledName(const std::type_info& type);

// The failures of the value transfers for a missing value or a value of the
// wrong JSON kind ("Number", "String", ...).
template <typename T>
Failure MissingValue() {
    return VarnelError("json value is not present for IsRapidJsonType<" +
                       DemangledName(typeid(T)) + ">");
}
template <typename T>
Failure WrongKind(const std::string& jsonKind) {
    return VarnelError("json value is not an IsRapidJsonType<" + DemangledName(typeid(T)) +
                       ">. It's a " + jsonKind);
}

// A named reading case of a failure table.
struct ReadFailureCase {
    const char* mName;
    std::function<void()> mRead;
    Failure mExpected;
};

// Runs every case under SCOPED_TRACE and checks its failure.
void ExpectFailures(const std::vector<ReadFailureCase>& cases);

} // namespace Varnel::Testing
