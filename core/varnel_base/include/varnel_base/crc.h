#pragma once

// Checksums that take the running value first, so a checksum can continue
// over several separate byte ranges. CRC-32 is zlib's; CRC-8 is table-driven
// here (zlib has none).

#include <cstddef>
#include <cstdint>

namespace Varnel {

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, zlib convention):
// start with 0, or pass a previous result to continue it.
[[nodiscard]] uint32_t Crc32(uint32_t crc, std::size_t length, const uint8_t* data);

// CRC-8 with polynomial 0x1D, most significant bit first, no reflection and
// no final inversion; `crc` is the initial register.
[[nodiscard]] uint8_t Crc8(uint8_t crc, std::size_t length, const uint8_t* data);

} // namespace Varnel
