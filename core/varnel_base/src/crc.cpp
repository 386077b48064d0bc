#include "varnel_base/crc.h"

#include <zlib.h>

#include <array>

namespace Varnel {

namespace {

constexpr std::array<uint8_t, 256> kCrc8Table = [] {
    std::array<uint8_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 0x80u) ? ((value << 1) ^ 0x1Du) : (value << 1);
        }
        table[i] = static_cast<uint8_t>(value);
    }
    return table;
}();
static_assert(kCrc8Table[1] == 0x1D && kCrc8Table[2] == 0x3A);

} // namespace

uint32_t Crc32(uint32_t crc, std::size_t length, const uint8_t* data) {
    // zlib's crc32 is this CRC with the same running value; crc32_z takes a
    // 64-bit length. A null buffer asks zlib for its initial value (0), so an
    // empty range is answered here: it leaves `crc` unchanged.
    if (length == 0) {
        return crc;
    }
    return static_cast<uint32_t>(::crc32_z(crc, data, length));
}

uint8_t Crc8(uint8_t crc, std::size_t length, const uint8_t* data) {
    uint8_t value = crc;
    for (std::size_t i = 0; i < length; ++i) {
        value = kCrc8Table[static_cast<uint8_t>(value ^ data[i])];
    }
    return value;
}

} // namespace Varnel
