/*
 * Checks the helpers that pack values into bit ranges of register words, with both ends of a range
 * inclusive. One table covers valid input: each row is a closure that builds a word and returns it
 * widened to 64 bits, so a single comparison serves words of different types. The second test
 * breaks one rule after another and expects the matching assertion text.
 */
#include "mso_device/board/component/register_field.h"

#include "mso_device/board/component/mso_fpga.h"
#include "usb_device_testing/expect_assertion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Varnel {
namespace {

using Utilities::BitMask;
using Utilities::SetField;
using Utilities::SetFieldInternal;

TEST(RegisterFieldTest, FieldsComposeAsSpecifiedForEveryValueKind)
{
    const struct {
        std::string name;
        std::function<uint64_t()> compose;
        uint64_t expected;
    } cases[] = {
        {"signed -1 into bits 31..16",
         [] {
             uint32_t word = 0;
             SetField(word, int16_t{-1}, 31, 16);
             return word;
         },
         0xFFFF0000},
        {"signed -1000 into a whole 32-bit word",
         [] {
             uint32_t word = 0;
             // -1000 in two's complement is 0xFFFFFC18 in its low 32 bits; the upper half of the
             // 64-bit value is only sign extension and may be dropped.
             SetField(word, int64_t{-1000}, 31, 0);
             return word;
         },
         0xFFFFFC18},
        {"most negative 8-bit value into 8 bits",
         [] {
             uint16_t word = 0;
             // As int16_t, -128 is 0xFF80. Only its low byte 0x80 may reach the field, giving
             // 0x8000.
             SetField(word, int16_t{-128}, 15, 8);
             return word;
         },
         0x8000},
        {"enumeration by its number",
         [] {
             uint32_t word = 0;
             // EitherPulse has the value 6, which lands in bits 7..4 as 0x60.
             SetField(word, MsoFpga::TriggerType::EitherPulse, 7, 4);
             return word;
         },
         0x60},
        {"bool into a single bit beside set bits",
         [] {
             uint32_t word = 0x1;
             SetField(word, true, 31);
             return word;
         },
         0x80000001},
        {"full-width unsigned 64-bit value",
         [] {
             uint64_t word = 0;
             // Shifting a 64-bit value by 64 is undefined in C++, so a full-width field is the
             // edge case for any mask built by shifting.
             SetField(word, ~uint64_t{0}, 63, 0);
             return word;
         },
         ~uint64_t{0}},
        {"unchecked form keeps bits already set",
         [] {
             uint32_t word = 0b01;
             // The false template argument turns the checks off. The field already holds 0b01, and
             // 2 is ORed in to give 0b11, where the checked form would assert.
             SetFieldInternal<uint32_t, int, false>(word, 2, 1, 0);
             return word;
         },
         0b11},
        {"64-bit mask of bits 63..0", [] { return BitMask<uint64_t>(63, 0); }, ~uint64_t{0}},
        {"signed 64-bit mask of bits 63..0", [] { return static_cast<uint64_t>(BitMask<int64_t>(63, 0)); },
         ~uint64_t{0}},
        {"8-bit mask of bits 7..4", [] { return uint64_t{BitMask<uint8_t>(7, 4)}; }, 0xF0},
        {"clear a field",
         [] {
             uint32_t word = 0xFFFFFFFF;
             Utilities::ClearField(word, 27, 24);
             return word;
         },
         0xF0FFFFFF},
        {"get a field", [] { return Utilities::GetField(uint32_t{0x12345678}, 15, 8); }, 0x56},
        {"mask a field", [] { return Utilities::MaskField(uint32_t{0x12345678}, 15, 8); }, 0x5600},
        {"field non-zero", [] { return uint64_t{Utilities::IsFieldNonZero(uint32_t{0x00010000}, 16, 16)}; }, 1},
        {"field zero", [] { return uint64_t{Utilities::IsFieldNonZero(uint32_t{0xFFFEFFFF}, 16, 16)}; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.compose(), c.expected);
    }
}

TEST(RegisterFieldTest, MisusedFieldsEndInTheAssertionHandler)
{
    uint32_t image = 0b01;
    // 3 fits into two bits, so only the bit already set in the image can trigger this assertion.
    EXPECT_ASSERTION(SetField(image, 3, 1, 0), "Value being updated already has bits set");
    // 4 needs three bits. Bit 0 of the image is set here too, yet the range message is the one
    // expected.
    EXPECT_ASSERTION(SetField(image, 4, 1, 0), "Trying to set a value that is outside the range of the bits being set");
    // 32 is one past the highest bit of a 32-bit word; the next call has its bounds in reverse
    // order.
    EXPECT_ASSERTION((void)BitMask<uint32_t>(32, 0), "msb < \\( sizeof\\( T \\) \\* 8 \\)");
    EXPECT_ASSERTION((void)BitMask<uint32_t>(3, 4), "msb >= lsb");
    // A negative value whose sign the field cannot hold, and a wide value
    // whose upper bits a 32-bit register would lose.
    EXPECT_ASSERTION(SetField(image, int16_t{-129}, 15, 8),
                     "Trying to set a value that is outside the range of the bits being set");
    // The low 32 bits of this value are zero, so a check made after narrowing would take it for a
    // valid 0.
    EXPECT_ASSERTION(SetField(image, uint64_t{1} << 32, 31, 0),
                     "Trying to set a value that is outside the range of the bits being set");
}

} // namespace
} // namespace Varnel
