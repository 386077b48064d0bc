#pragma once

// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks), used to
// carry arrays of binary values inside JSON messages. Pure functions over the
// caller's buffers. The generic encoder is Abseil's; the decoder is our own,
// being stricter than Abseil's.
//
// Flags select a codec; every caller passes 0 (the generic codec). The bits
// 0x1, 0x2, 0x4, 0x10, 0x20, 0x40, 0x80 and 0x100 name instruction-set
// variants that are not built here: their encoder writes nothing and their
// decoder returns -1. 0x8 names the generic codec. The lowest set bit decides,
// for that call only: no choice is remembered between calls.

#include <cstddef>
#include <cstdint>

namespace Varnel {

inline constexpr int kBase64ForceGeneric = 0x8;

// Writes the text of `length` bytes to `out`, which must hold
// 4 * ceil(length / 3) characters (no terminator), and its length to *outLength.
void Base64Encode(const uint8_t* data, std::size_t length, char* out, std::size_t* outLength,
                  int flags);

// Writes the decoded bytes to `out`, which must hold 3 * ceil(length / 4)
// bytes, and their count to *outLength. Returns 1 on success, 0 for text that
// is not valid base64 (the bytes before the failing character are written and
// counted), -1 when the selected codec is unavailable.
[[nodiscard]] int Base64Decode(const char* text, std::size_t length, uint8_t* out,
                               std::size_t* outLength, int flags);

} // namespace Varnel
