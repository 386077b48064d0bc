/*
 * Checks both CRC functions against fixed results and the 32-bit one also against a slow bitwise
 * calculation. The tests rely on one calling rule: the first argument is the result so far, so a
 * long input can be fed in pieces.
 */
#include "varnel_base/crc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace Varnel {
namespace {

// The terminating zero of the literal is not counted in the length 9 used below.
const auto* kDigits = reinterpret_cast<const uint8_t*>("123456789");

TEST(CrcTest, Crc32CheckValueAndContinuation) {
    EXPECT_EQ(Crc32(0, 9, kDigits), 0xCBF43926u);
    // Feeding 4 bytes and then the other 5 must equal one call over all 9.
    EXPECT_EQ(Crc32(Crc32(0, 4, kDigits), 5, kDigits + 4), 0xCBF43926u);
    EXPECT_EQ(Crc32(0x12345678u, 0, kDigits), 0x12345678u);
    // With length zero the start value comes back and the pointer may be null.
    EXPECT_EQ(Crc32(0x12345678u, 0, nullptr), 0x12345678u);
    const auto* fox = reinterpret_cast<const uint8_t*>("The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(Crc32(0, 43, fox), 0x414FA339u);
}

// The CRC-32 definition bit by bit, as an independent oracle.
uint32_t ReferenceCrc32(uint32_t crc, const std::vector<uint8_t>& bytes) {
    // The inversions here and at the return cancel between chained calls, which is what lets a
    // finished CRC serve as the next start.
    uint32_t value = ~crc;
    for (const uint8_t byte : bytes) {
        value ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        }
    }
    return ~value;
}

TEST(CrcTest, Crc32MatchesTheBitwiseDefinitionFromAnyStart) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 4096; ++i) {
        // The shifted term changes every 32 bytes, so the data does not simply repeat after 256
        // bytes.
        bytes.push_back(static_cast<uint8_t>((i * 193 + 71) ^ (i >> 5)));
    }
    for (const uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0xCBF43926u, 0x80000000u}) {
        for (const std::size_t length : {std::size_t{1}, std::size_t{3}, std::size_t{255}, bytes.size()}) {
            SCOPED_TRACE(testing::Message() << std::hex << start << " over " << std::dec << length);
            const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_EQ(Crc32(start, part.size(), part.data()), ReferenceCrc32(start, part));
        }
    }
}

TEST(CrcTest, Crc8CheckValues) {
    EXPECT_EQ(Crc8(0, 9, kDigits), 0x37);
    EXPECT_EQ(Crc8(0, 3, reinterpret_cast<const uint8_t*>("abc")), 0x6B);
    EXPECT_EQ(Crc8(Crc8(0, 4, kDigits), 5, kDigits + 4), 0x37);
    const uint8_t one = 1;
    // Starting from 0, the single bit of this byte is shifted out last, which leaves just the
    // polynomial 0x1D.
    EXPECT_EQ(Crc8(0, 1, &one), 0x1D);
    EXPECT_EQ(Crc8(0x5A, 0, kDigits), 0x5A);
}

} // namespace
} // namespace Varnel
