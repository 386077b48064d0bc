#pragma once

// The JSON transfer layer: one function template, Serialize<T>(target, data),
// moves a value between a program object and a RapidJSON value in either
// direction. The direction belongs to the context: a SerializeData that
// carries an allocator writes, one without reads. A record's transfer is
// written once as a list of SerializeField calls in a fixed order.
//
// Scalars, strings and paths have their own Serialize<T> definitions (bodies
// in serialize_data.cpp). Optionals, shared pointers, durations with a double
// count, vectors, integer- or string-keyed maps, reflected enums and variants
// of id-tagged records are handled by the primary template below. A record declares its own Serialize<T> next to the
// record:
//
//     template <> void Serialize<MyRecord>(MyRecord& target, SerializeData& data);
//
// Nothing here parses or prints JSON text; callers own the document.
// Every failure propagates to the caller of the outermost transfer; nothing
// read before a failure is rolled back.

#include "varnel_base/reflected_enum.h"

#include <rapidjson/fwd.h>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace Varnel {

using JsonAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
using JsonValue = rapidjson::Value;

// The context of one transfer of one value. Made per value visited; used by
// one thread at a time. Movable, not copyable.
class SerializeData {
public:
    SerializeData() = default;
    // Reading context over `value`; null means the value is absent.
    explicit SerializeData(const JsonValue* value);
    // Writing context that creates its value on the first transfer.
    explicit SerializeData(JsonAllocator* allocator);
    // Writing context over an existing value, which it does not own.
    SerializeData(JsonValue* value, JsonAllocator* allocator);
    ~SerializeData();

    SerializeData(SerializeData&& other) noexcept;
    SerializeData& operator=(SerializeData&& other) noexcept;
    SerializeData(const SerializeData&) = delete;
    SerializeData& operator=(const SerializeData&) = delete;

    [[nodiscard]] bool IsWriting() const { return mAllocator != nullptr; }
    [[nodiscard]] JsonAllocator* GetAllocator() const { return mAllocator; }
    [[nodiscard]] JsonValue* GetValue() const { return mValue; }

    // Makes a new null value owned by this context and returns it. Called at
    // most once per context, by the transfer that produces its value.
    JsonValue* CreateValue();

private:
    void ReleaseOwnValue();

    JsonAllocator* mAllocator = nullptr;
    JsonValue* mValue = nullptr;
    // True when mValue is the value this context created, which lives in
    // mStorage: no heap node per value (the payload is the allocator's).
    bool mOwns = false;
    alignas(8) unsigned char mStorage[16];
};

// The name of a RapidJSON type number ("Null", "False", "True", "Object",
// "Array", "String", "Number"). Throws std::out_of_range
// "invalid vector subscript" outside 0 to 6.
[[nodiscard]] std::string JsonTypeName(int type);

// The transfer of one value of type T. See the file comment.
template <typename T>
void Serialize(T& target, SerializeData& data);

// Scalars. Reading an absent value, or a value of the wrong kind or range,
// throws VarnelException with the layer's fixed messages. A double or float
// read must be finite (and within float range for float). Writing a double
// that is not finite is a broken invariant.
template <> void Serialize<bool>(bool& target, SerializeData& data);
template <> void Serialize<uint8_t>(uint8_t& target, SerializeData& data);
template <> void Serialize<int16_t>(int16_t& target, SerializeData& data);
template <> void Serialize<int32_t>(int32_t& target, SerializeData& data);
template <> void Serialize<uint32_t>(uint32_t& target, SerializeData& data);
template <> void Serialize<int64_t>(int64_t& target, SerializeData& data);
template <> void Serialize<uint64_t>(uint64_t& target, SerializeData& data);
template <> void Serialize<double>(double& target, SerializeData& data);
template <> void Serialize<float>(float& target, SerializeData& data);
template <> void Serialize<std::string>(std::string& target, SerializeData& data);
// A path travels as its UTF-8 text; reading text that is not valid UTF-8
// throws std::system_error.
template <> void Serialize<std::filesystem::path>(std::filesystem::path& target,
                                                  SerializeData& data);

// A 64-bit unsigned id carried as a JSON string of decimal digits
// ("/deviceId"). Reading follows stoull (leading blanks skipped, trailing
// characters ignored) but refuses a sign: std::invalid_argument
// "invalid stoull argument", std::out_of_range "stoull argument out of range".
void SerializeUint64AsString(uint64_t& target, SerializeData& data);

// Writes the member "/type" with `id`, or when reading checks that "/type"
// equals `id` (VarnelException "serialization: incorrect variant id.
// expected: <id>, actual: <read>"). Every record that is an alternative of a
// JSON variant starts its transfer with it, passing its kVariantId.
void SerializeVariantId(std::string_view id, SerializeData& data);

namespace Detail {

// Non-template work of the templates below, in serialize_data.cpp.

// Resolves a JSON Pointer key against the context's value for reading;
// absent when the context has no value or a token does not resolve.
[[nodiscard]] SerializeData ReadMember(const SerializeData& data, const char* key,
                                       std::size_t length);
// Makes the context's value an empty object when it has none yet.
void PrepareObject(SerializeData& data);
// Moves the child's value (if any) to `key` in the context's object.
void WriteMember(SerializeData& data, const char* key, std::size_t length,
                 SerializeData& child);

[[nodiscard]] bool IsAbsentOrNull(const SerializeData& data);

void BeginArray(SerializeData& data);
// Appends the child's value, or a JSON null when it has none.
void AppendElement(SerializeData& data, SerializeData& child);
// Throws "json value is not an array" unless the value is an array.
[[nodiscard]] std::size_t ArraySize(const SerializeData& data);
[[nodiscard]] SerializeData ArrayElement(const SerializeData& data, std::size_t index);

void BeginMap(SerializeData& data);
void AppendMapEntry(SerializeData& data, SerializeData& name, SerializeData& value);
// Throws "json value is not a map" unless the value is an object.
[[nodiscard]] std::size_t MapSize(const SerializeData& data);
[[nodiscard]] SerializeData MapEntryName(const SerializeData& data, std::size_t index);
[[nodiscard]] SerializeData MapEntryValue(const SerializeData& data, std::size_t index);

// Map keys to and from their member-name text. Integer keys follow stol:
// std::invalid_argument "invalid stol argument", std::out_of_range
// "stol argument out of range" (the range is the key type's).
[[nodiscard]] std::string MapKeyToText(int32_t key);
[[nodiscard]] std::string MapKeyToText(int64_t key);
[[nodiscard]] std::string MapKeyToText(const std::string& key);
void MapKeyFromText(const std::string& text, int32_t& key);
void MapKeyFromText(const std::string& text, int64_t& key);
void MapKeyFromText(const std::string& text, std::string& key);

// Variants: the "/type" of an object to read, or the failure
// "all variant options failed to parse".
[[nodiscard]] std::string ReadVariantType(const SerializeData& data);
[[noreturn]] void ThrowVariantParseFailed();

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsSharedPtr : std::false_type {};
template <typename T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T> struct IsDoubleDuration : std::false_type {};
template <typename P> struct IsDoubleDuration<std::chrono::duration<double, P>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T, typename A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename T> struct IsVariant : std::false_type {};
template <typename... Ts> struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <typename T> inline constexpr bool kAlwaysFalse = false;

template <typename T>
void SerializeOptional(std::optional<T>& target, SerializeData& data) {
    if (data.IsWriting()) {
        if (target.has_value()) {
            Serialize<T>(*target, data);
        }
        return;
    }
    if (IsAbsentOrNull(data)) {
        target.reset();
        return;
    }
    target.emplace();
    Serialize<T>(*target, data);
}

// Writing transfers the object pointed to, and nothing for an empty pointer.
// Reading empties the pointer for an absent value or JSON null; otherwise it
// reads into a new default-constructed object, which replaces the pointer's
// object once read whole. A pointer to const is written through a const_cast:
// writing never changes the object.
template <typename T>
void SerializeSharedPtr(std::shared_ptr<T>& target, SerializeData& data) {
    using Object = std::remove_const_t<T>;
    if (data.IsWriting()) {
        if (target != nullptr) {
            Serialize<Object>(const_cast<Object&>(*target), data);
        }
        return;
    }
    if (IsAbsentOrNull(data)) {
        target.reset();
        return;
    }
    auto object = std::make_shared<Object>();
    Serialize<Object>(*object, data);
    target = std::move(object);
}

// A duration travels as the JSON number of its count ("/duration" in
// seconds, "/startTimestamp" in milliseconds).
template <typename P>
void SerializeDoubleDuration(std::chrono::duration<double, P>& target, SerializeData& data) {
    double count = target.count();
    Serialize<double>(count, data);
    if (!data.IsWriting()) {
        target = std::chrono::duration<double, P>(count);
    }
}

template <typename V>
void SerializeVector(V& target, SerializeData& data) {
    using T = typename V::value_type;
    if (data.IsWriting()) {
        BeginArray(data);
        for (auto&& element : target) {
            SerializeData child(data.GetAllocator());
            if constexpr (std::is_same_v<T, bool>) {
                bool copy = element;  // std::vector<bool> hands out proxies
                Serialize<bool>(copy, child);
            } else {
                Serialize<T>(element, child);
            }
            AppendElement(data, child);
        }
        return;
    }
    const std::size_t size = ArraySize(data);
    target.clear();
    target.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        SerializeData child = ArrayElement(data, i);
        T element{};
        Serialize<T>(element, child);
        target.push_back(std::move(element));
    }
}

template <typename M>
void SerializeMap(M& target, SerializeData& data) {
    using K = typename M::key_type;
    using V = typename M::mapped_type;
    if (data.IsWriting()) {
        BeginMap(data);
        for (auto& [key, value] : target) {
            std::string keyText = MapKeyToText(key);
            SerializeData name(data.GetAllocator());
            Serialize<std::string>(keyText, name);
            SerializeData child(data.GetAllocator());
            Serialize<V>(value, child);
            AppendMapEntry(data, name, child);
        }
        return;
    }
    const std::size_t size = MapSize(data);
    target.clear();
    for (std::size_t i = 0; i < size; ++i) {
        SerializeData name = MapEntryName(data, i);
        std::string keyText;
        Serialize<std::string>(keyText, name);
        K key{};
        MapKeyFromText(keyText, key);
        SerializeData child = MapEntryValue(data, i);
        V value{};
        Serialize<V>(value, child);
        target.insert_or_assign(std::move(key), std::move(value));
    }
}

// A reflected enum travels as its identifier: "No such string" for a value
// without one, "No such value" for a name that is none (case-sensitive).
template <ReflectedEnum E>
void SerializeEnum(E& target, SerializeData& data) {
    if (data.IsWriting()) {
        std::string name(EnumReflection<E>::ToString(target));
        Serialize<std::string>(name, data);
        return;
    }
    std::string name;
    Serialize<std::string>(name, data);
    target = EnumReflection<E>::FromString(name);
}

template <typename Variant, std::size_t Index>
bool TryReadAlternative(Variant& target, const std::string& type, SerializeData& data) {
    using Alternative = std::variant_alternative_t<Index, Variant>;
    if (type != std::string_view(Alternative::kVariantId)) {
        return false;
    }
    Alternative alternative{};
    Serialize<Alternative>(alternative, data);
    target = std::move(alternative);
    return true;
}

template <typename Variant, std::size_t... Indices>
void ReadVariant(Variant& target, SerializeData& data, std::index_sequence<Indices...>) {
    const std::string type = ReadVariantType(data);
    if (!(TryReadAlternative<Variant, Indices>(target, type, data) || ...)) {
        ThrowVariantParseFailed();
    }
}

template <typename... Ts>
void SerializeVariant(std::variant<Ts...>& target, SerializeData& data) {
    if (data.IsWriting()) {
        // A valueless variant throws std::bad_variant_access here.
        std::visit([&data](auto& alternative) {
            Serialize<std::decay_t<decltype(alternative)>>(alternative, data);
        }, target);
        return;
    }
    ReadVariant(target, data, std::index_sequence_for<Ts...>{});
}

} // namespace Detail

template <typename T>
void Serialize(T& target, SerializeData& data) {
    if constexpr (Detail::IsOptional<T>::value) {
        Detail::SerializeOptional(target, data);
    } else if constexpr (Detail::IsSharedPtr<T>::value) {
        Detail::SerializeSharedPtr(target, data);
    } else if constexpr (Detail::IsDoubleDuration<T>::value) {
        Detail::SerializeDoubleDuration(target, data);
    } else if constexpr (Detail::IsVector<T>::value) {
        Detail::SerializeVector(target, data);
    } else if constexpr (Detail::IsMap<T>::value) {
        Detail::SerializeMap(target, data);
    } else if constexpr (Detail::IsVariant<T>::value) {
        Detail::SerializeVariant(target, data);
    } else if constexpr (ReflectedEnum<T>) {
        Detail::SerializeEnum(target, data);
    } else {
        static_assert(Detail::kAlwaysFalse<T>,
                      "no JSON transfer for this type: declare Serialize<T> next to it");
    }
}

// Transfers one member of the record whose object is the value of `data`, at
// `key`, a JSON Pointer such as "/sampleRate". Writing creates the object on
// the first member and leaves the member out when the member's transfer
// produced nothing (an empty optional); an existing member is replaced in
// place. Reading resolves the key; the member's rule decides what absence
// means.
template <typename T, std::size_t N>
void SerializeField(T& member, const char (&key)[N], SerializeData& data) {
    if (data.IsWriting()) {
        Detail::PrepareObject(data);
        SerializeData child(data.GetAllocator());
        Serialize<T>(member, child);
        Detail::WriteMember(data, key, N - 1, child);
        return;
    }
    SerializeData child = Detail::ReadMember(data, key, N - 1);
    Serialize<T>(member, child);
}

namespace Detail {
void SerializeUint64AsStringField(uint64_t& member, const char* key, std::size_t length,
                                  SerializeData& data);
} // namespace Detail

// SerializeField with the SerializeUint64AsString rule.
template <std::size_t N>
void SerializeUint64AsStringField(uint64_t& member, const char (&key)[N], SerializeData& data) {
    Detail::SerializeUint64AsStringField(member, key, N - 1, data);
}

} // namespace Varnel
