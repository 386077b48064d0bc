/*
 * Turns a character value into readable text one byte at a time. Printable ASCII stays as it is,
 * four control codes get a backslash and a letter or digit, and other bytes fall through to a
 * hexadecimal escape.
 */
#include "varnel_base/character_escape.h"

#include <array>
#include <optional>

namespace Varnel::Utilities {

namespace {

// The letter or digit that follows the backslash of a short escape.
struct ShortEscape {
    uint8_t mCode;
    char mLetter;
};

constexpr std::array<ShortEscape, 4> kShortEscapes{{
    {0, '0'},
    {9, 't'},
    {10, 'n'},
    {13, 'r'},
}};

std::optional<char> FindShortEscape(uint64_t value) {
    for (const ShortEscape& escape : kShortEscapes) {
        if (escape.mCode == value) {
            return escape.mLetter;
        }
    }
    return std::nullopt;
}

std::string EscapeByte(uint64_t value) {
    if (value >= 32 && value <= 126) {
        return std::string(1, static_cast<char>(value));
    }
    if (const std::optional<char> letter = FindShortEscape(value)) {
        return std::string{'\\', *letter};
    }
    return HexEscape(value);
}

} // namespace

// Values above 0xFF are read as packed bytes, highest first. For 0x4100 the leading zero bytes are
// dropped, 0x41 prints as A and the last byte, no longer leading, gives \0.
std::string EscapeCharacter(uint64_t value) {
    if (value <= 0xFF) {
        return EscapeByte(value);
    }
    std::string text;
    bool leading = true;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const uint64_t byte = (value >> shift) & 0xFF;
        if (leading && byte == 0) {
            continue;
        }
        leading = false;
        text += EscapeByte(byte);
    }
    return text;
}

std::string HexEscape(uint64_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    // Runs at least once, so zero still yields a digit. Padding to an even count then turns 0xABC
    // into \x0ABC.
    do {
        digits.insert(digits.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (digits.size() % 2 != 0) {
        digits.insert(digits.begin(), '0');
    }
    return "\\x" + digits;
}

} // namespace Varnel::Utilities
