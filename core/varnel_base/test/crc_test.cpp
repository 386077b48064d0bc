#include "varnel_base/crc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Varnel {
namespace {

const auto* kDigits = reinterpret_cast<const uint8_t*>("123456789");

TEST(CrcTest, Crc32CheckValueAndContinuation) {
    EXPECT_EQ(Crc32(0, 9, kDigits), 0xCBF43926u);
    EXPECT_EQ(Crc32(Crc32(0, 4, kDigits), 5, kDigits + 4), 0xCBF43926u);
    EXPECT_EQ(Crc32(0x12345678u, 0, kDigits), 0x12345678u);
    const auto* fox = reinterpret_cast<const uint8_t*>("The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(Crc32(0, 43, fox), 0x414FA339u);
}

TEST(CrcTest, Crc8CheckValues) {
    EXPECT_EQ(Crc8(0, 9, kDigits), 0x37);
    EXPECT_EQ(Crc8(0, 3, reinterpret_cast<const uint8_t*>("abc")), 0x6B);
    EXPECT_EQ(Crc8(Crc8(0, 4, kDigits), 5, kDigits + 4), 0x37);
    const uint8_t one = 1;
    EXPECT_EQ(Crc8(0, 1, &one), 0x1D);
    EXPECT_EQ(Crc8(0x5A, 0, kDigits), 0x5A);
}

} // namespace
} // namespace Varnel
