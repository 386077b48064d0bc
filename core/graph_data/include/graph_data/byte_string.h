#pragma once

// Byte strings of the frame records and frame queries: a small vector of bytes
// with room for 8 in place. JSON form: an array of unsigned integers, one per
// byte; reading keeps the low 8 bits of each element (300 reads as 44).

#include "varnel_base/serialize_data.h"

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Varnel::Graph {

using ByteString = absl::InlinedVector<uint8_t, 8>;

} // namespace Varnel::Graph

namespace Varnel {

// Reading: "json value is not an array" when missing or not an array; an
// element that is not an unsigned 32-bit integer fails with the number
// reader's error.
template <> void Serialize<Graph::ByteString>(Graph::ByteString& target, SerializeData& data);

// std::optional<ByteString> uses the framework's optional rule: written only
// when set; a missing value or null reads as empty, anything else sets it (an
// empty array gives an empty byte string).

} // namespace Varnel
