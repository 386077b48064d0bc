/*
 * Converts text to numbers through the C library's strto* functions and turns their failures into
 * exceptions: std::invalid_argument when no number can be read, std::out_of_range when it does not
 * fit. The ParseNumber overloads choose a path by the type of the output: signed integers share
 * one helper with bounds given by the caller, 32-bit unsigned ones another, and floating types a
 * template. Reading stops at the first character that is not part of the number, so "12abc" gives
 * 12. The output is assigned after the checks, so a throw leaves it unchanged.
 */
#include "varnel_base/utilities.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

// The texts are those of the sto* family the rest of the system expects; the
// 32-bit forms check their own range, since `long` is 64 bits here.

namespace Varnel::Utilities {

namespace {

[[noreturn]] void Invalid(const char* name) { throw std::invalid_argument(std::string("invalid ") + name + " argument"); }

[[noreturn]] void OutOfRange(const char* name) {
    throw std::out_of_range(std::string(name) + " argument out of range");
}

int64_t ParseSigned(const std::string& text, const char* name, int64_t minimum, int64_t maximum) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE from an
    // earlier call would look like a failure here.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) {
        Invalid(name);
    }
    // ERANGE covers text beyond 64 bits, which strtoll clamps; the bounds catch what fits 64 bits
    // but not the target, such as 2147483648 for an int32_t.
    if (errno == ERANGE || value < minimum || value > maximum) {
        OutOfRange(name);
    }
    return value;
}

// As the C library's strtoul on a 32-bit `unsigned long`: a leading minus
// negates the magnitude modulo 2^32.
uint32_t ParseUnsigned32(const std::string& text, const char* name) {
    // The sign is taken off by hand so that the range check sees the magnitude alone; strtoull
    // would turn "-1" into 2^64 - 1.
    std::size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    // Requiring a digit here refuses "- 5" and "--5", whose remainder strtoull would accept with
    // its own blanks and sign.
    if (position >= text.size() || !std::isdigit(static_cast<unsigned char>(text[position]))) {
        Invalid(name);
    }
    errno = 0;
    const unsigned long long magnitude = std::strtoull(text.c_str() + position, nullptr, 10);
    if (errno == ERANGE || magnitude > std::numeric_limits<uint32_t>::max()) {
        OutOfRange(name);
    }
    const auto value = static_cast<uint32_t>(magnitude);
    // "-1" has magnitude 1 and gives 4294967295.
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

template <typename T, typename Parse>
T ParseFloating(const std::string& text, const char* name, Parse parse) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const T value = parse(begin, &end);
    if (end == begin) {
        Invalid(name);
    }
    // The library may also report ERANGE for a result too small to represent, so 1e-400 can be
    // refused as well as 1e400.
    if (errno == ERANGE) {
        OutOfRange(name);
    }
    return value;
}

} // namespace

void ParseNumber(int8_t& out, const std::string& text) {
    // The range checked is that of 32 bits, and the low byte is kept: "300" gives 44 and "200"
    // gives -56.
    const int64_t value = ParseSigned(text, "stol", std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max());
    out = static_cast<int8_t>(static_cast<uint8_t>(value & 0xFF));
}

void ParseNumber(uint8_t& out, const std::string& text) {
    out = static_cast<uint8_t>(ParseUnsigned32(text, "stoul") & 0xFF);
}

void ParseNumber(int32_t& out, const std::string& text) {
    out = static_cast<int32_t>(ParseSigned(text, "stol", std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
}

void ParseNumber(uint32_t& out, const std::string& text) { out = ParseUnsigned32(text, "stoul"); }

void ParseNumber(float& out, const std::string& text) {
    out = ParseFloating<float>(text, "stof", [](const char* b, char** e) { return std::strtof(b, e); });
}

void ParseNumber(double& out, const std::string& text) {
    out = ParseFloating<double>(text, "stod", [](const char* b, char** e) { return std::strtod(b, e); });
}

void ParseNumber(int64_t& out, const std::string& text) {
    out = ParseSigned(text, "stoll", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

void ParseNumber(uint64_t& out, const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin) {
        Invalid("stoull");
    }
    if (errno == ERANGE) {
        OutOfRange("stoull");
    }
    out = value;
}

} // namespace Varnel::Utilities
