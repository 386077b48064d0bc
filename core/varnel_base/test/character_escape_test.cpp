/*
 * Runs two tables of inputs through the escaping functions. EscapeCharacter turns the bytes of a
 * 64-bit value into display text, highest byte first, while HexEscape writes the whole value as
 * one hexadecimal escape. Both tables use the same row type, and each row's name is put in the
 * trace so that a failure inside the loop tells which input caused it.
 */
#include "varnel_base/character_escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Varnel::Utilities {
namespace {

struct EscapeCase {
    const char* mName;
    uint64_t mValue;
    std::string mExpected;
};

TEST(CharacterEscapeTest, EscapeCharacterGivesDisplayForm) {
    // Leading zero bytes are dropped but later ones are kept: 0x0100 has the bytes 01 and 00 and
    // gives \x01\0. Zero itself still gives one \0.
    const EscapeCase cases[] = {
        {"space, first printable", 32, " "},
        {"letter", 'O', "O"},
        {"backslash stays itself", '\\', "\\"},
        {"tilde, last printable", 126, "~"},
        {"zero", 0, "\\0"},
        {"tab", 9, "\\t"},
        {"line feed", 10, "\\n"},
        {"carriage return", 13, "\\r"},
        {"bell has no short escape", 7, "\\x07"},
        {"escape", 0x1B, "\\x1B"},
        {"below space", 31, "\\x1F"},
        {"delete", 127, "\\x7F"},
        {"top byte", 255, "\\xFF"},
        {"two printable bytes", 0x4142, "AB"},
        {"zero low byte inside a wide value", 0x0100, "\\x01\\0"},
        {"all eight bytes", 0x41FF000000000042ULL, "A\\xFF\\0\\0\\0\\0\\0B"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(EscapeCharacter(c.mValue), c.mExpected);
    }
}

TEST(CharacterEscapeTest, HexEscapePadsToAnEvenDigitCount) {
    // Digits are padded to whole bytes, so 0x123 is written as 0123.
    const EscapeCase cases[] = {
        {"zero", 0, "\\x00"},
        {"one digit", 0x7, "\\x07"},
        {"two digits, upper case", 0xab, "\\xAB"},
        {"three digits", 0x123, "\\x0123"},
        {"four digits", 0xBEEF, "\\xBEEF"},
        {"largest value", UINT64_MAX, "\\xFFFFFFFFFFFFFFFF"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(HexEscape(c.mValue), c.mExpected);
    }
}

} // namespace
} // namespace Varnel::Utilities
