#pragma once

// Display forms of character codes, as analyzers show received bytes: a
// printable ASCII character stands for itself, anything else is escaped.
// Pure functions; any thread.

#include <cstdint>
#include <string>

namespace Varnel::Utilities {

// 32 to 126: the character itself. 0, 9, 10 and 13: "\0", "\t", "\n", "\r".
// Any other value up to 255: HexEscape of it ("\x07", "\xFF"). A larger
// value: the texts of its eight bytes from the most significant down, leading
// zero bytes skipped, joined (0x4142 gives "AB", 0x100 gives "\x01\0").
[[nodiscard]] std::string EscapeCharacter(uint64_t value);

// A backslash, "x" and the upper-case hexadecimal digits of the value without
// leading zeros, with one "0" put in front of an odd number of digits: a byte
// always gives two digits ("\x00", "\x1B"), 0x123 gives "\x0123".
[[nodiscard]] std::string HexEscape(uint64_t value);

} // namespace Varnel::Utilities
