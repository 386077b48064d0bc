#pragma once

// Member transfers the MSO records share beyond the framework's own.

#include "varnel_base/serialize_data.h"
#include "varnel_base/varnel_exception.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace Varnel::MsoJson {

// A narrow integer member carried as a 32-bit JSON integer of its
// signedness; reading keeps the low bits that fit the member.
template <typename Narrow, std::size_t N>
void SerializeNarrowedField(Narrow& member, const char (&key)[N], SerializeData& data)
{
    std::conditional_t<std::is_signed_v<Narrow>, int32_t, uint32_t> wide = member;
    SerializeField(wide, key, data);
    member = static_cast<Narrow>(wide);
}

// A float that is written as null when it is not finite and read from null
// as NaN; otherwise the framework's float transfer.
void SerializeNullableFloatField(float& member, const char* key, std::size_t length, SerializeData& data);

template <std::size_t N>
void SerializeNullableFloatField(float& member, const char (&key)[N], SerializeData& data)
{
    SerializeNullableFloatField(member, key, N - 1, data);
}

// A fixed-length array: written as a JSON array of its N elements in order;
// read only from a JSON array ("json value is not an array", also when
// absent) of exactly N elements ("error deserializing std::array, expected
// length N, got M"), element i from entry i.
template <typename T, std::size_t N>
void SerializeStdArray(std::array<T, N>& target, SerializeData& data)
{
    if (data.IsWriting()) {
        Detail::BeginArray(data);
        for (T& element : target) {
            SerializeData child(data.GetAllocator());
            Serialize<T>(element, child);
            Detail::AppendElement(data, child);
        }
        return;
    }
    const std::size_t size = Detail::ArraySize(data);
    if (size != N) {
        throw VarnelException("error deserializing std::array, expected length " + std::to_string(N) + ", got " +
                              std::to_string(size));
    }
    for (std::size_t i = 0; i < N; ++i) {
        SerializeData child = Detail::ArrayElement(data, i);
        Serialize<T>(target[i], child);
    }
}

template <typename T, std::size_t N, std::size_t K>
void SerializeStdArrayField(std::array<T, N>& member, const char (&key)[K], SerializeData& data)
{
    if (data.IsWriting()) {
        Detail::PrepareObject(data);
        SerializeData child(data.GetAllocator());
        SerializeStdArray(member, child);
        Detail::WriteMember(data, key, K - 1, child);
        return;
    }
    SerializeData child = Detail::ReadMember(data, key, K - 1);
    SerializeStdArray(member, child);
}

// The JSON text of a record. Reading parses UTF-8 text (a leading byte order
// mark EF BB BF is skipped, white space around the value is allowed, numbers
// read to full precision so that written doubles come back unchanged) and
// hands the root to `read`; text that does not parse gives a null root, so
// the record's first required member fails as absent. Writing hands `write`
// a fresh writing context and prints what it produced compactly (no white
// space, members in insertion order, doubles in shortest round-trip form).
void ReadJsonText(std::string_view text, const std::function<void(SerializeData&)>& read);
[[nodiscard]] std::string WriteJsonText(const std::function<void(SerializeData&)>& write);

} // namespace Varnel::MsoJson
