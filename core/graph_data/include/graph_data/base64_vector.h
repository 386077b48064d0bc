#pragma once

// A vector of fixed-size records carried in JSON as one base64 string (RFC
// 4648 alphabet, "=" padding, no line breaks): the elements' bytes laid end to
// end as they lie in memory, every field little-endian. An empty vector is the
// empty string. Used by the render records for their per-pixel vectors and
// sample lists.
//
// Reading refuses, with VarnelException: a value that is not a JSON string
// (the framework's wrong-kind error), text outside the base64 alphabet
// (kBase64InvalidMessage), and a decoded byte count that is not a whole
// number of elements (kBase64LengthMessage).

#include "varnel_base/serialize_data.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Varnel::Graph {

inline constexpr std::string_view kBase64LengthMessage =
    "deserializing vector from base64 had a length error";
// Text outside the base64 alphabet.
inline constexpr std::string_view kBase64InvalidMessage = "deserializing vector from base64 failed";

// What reading a base64 member does when its key is absent.
enum class Base64Absence {
    Fail,  // the framework's missing-value error, as for any required string
    Keep,  // the vector keeps what it held
};

namespace Detail {

// Writes `size` bytes as one base64 string value into `data`.
void WriteBase64(const void* bytes, std::size_t size, SerializeData& data);
// Reads the base64 string value of `data`; refuses as the file comment says,
// with `elementBytes` as the element size.
[[nodiscard]] std::vector<uint8_t> ReadBase64(SerializeData& data, std::size_t elementBytes);

} // namespace Detail

// Transfers `target` as the value of `data` (see the file comment).
template <typename Element>
void SerializeBase64Vector(std::vector<Element>& target, SerializeData& data) {
    static_assert(std::is_trivially_copyable_v<Element>);
    static_assert(std::endian::native == std::endian::little,
                  "elements are shipped as they lie in memory");
    if (data.IsWriting()) {
        Detail::WriteBase64(target.data(), target.size() * sizeof(Element), data);
        return;
    }
    const std::vector<uint8_t> bytes = Detail::ReadBase64(data, sizeof(Element));
    target.resize(bytes.size() / sizeof(Element));
    if (!bytes.empty()) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
    }
}

// Transfers `member` at `key` of the record whose object is the value of
// `data`, as SerializeField does.
template <typename Element, std::size_t N>
void SerializeBase64Field(std::vector<Element>& member, const char (&key)[N], SerializeData& data,
                          Base64Absence absence = Base64Absence::Fail) {
    static_assert(std::is_trivially_copyable_v<Element>);
    if (data.IsWriting()) {
        Varnel::Detail::PrepareObject(data);
        SerializeData child(data.GetAllocator());
        SerializeBase64Vector(member, child);
        Varnel::Detail::WriteMember(data, key, N - 1, child);
        return;
    }
    SerializeData child = Varnel::Detail::ReadMember(data, key, N - 1);
    if (absence == Base64Absence::Keep && child.GetValue() == nullptr) {
        return;
    }
    SerializeBase64Vector(member, child);
}

} // namespace Varnel::Graph
