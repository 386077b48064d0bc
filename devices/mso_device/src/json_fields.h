#pragma once

// Member transfers the MSO records share beyond the framework's own.

#include "varnel_base/serialize_data.h"

#include <cstddef>
#include <cstdint>

namespace Varnel::MsoJson {

// An unsigned member carried as a JSON unsigned integer; reading keeps the
// low bits that fit the member.
template <typename Narrow, std::size_t N>
void SerializeNarrowedField(Narrow& member, const char (&key)[N], SerializeData& data)
{
    uint32_t wide = member;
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

} // namespace Varnel::MsoJson
