#include "varnel_base/number_text.h"

#include <double-conversion/double-conversion.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <system_error>

namespace Varnel {

namespace {

constexpr int kMaxScaledDecimals = 17;
constexpr double kPowersOfTen[kMaxScaledDecimals + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                                         1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

// The fixed text of a finite value from whole numbers, when the rounding can
// be decided from the product value * 10^precision: that product is exact
// but for one rounding (half an ulp, at most scaled * 2^-53), so its fraction
// must lie further than that from one half. Appends and returns true; false
// (nothing appended) leaves the value to the exact conversion.
bool TryAppendScaledFixed(std::string& out, int decimals, int precision, double value)
{
    if (precision > kMaxScaledDecimals) {
        return false;
    }
    const double scaled = std::fabs(value) * kPowersOfTen[precision];
    if (!(scaled < 0x1p52)) {
        return false;
    }
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;  // exact below 2^52
    if (std::fabs(fraction - 0.5) <= scaled * 0x1p-51) {
        return false;
    }
    const auto rounded = static_cast<uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);

    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof(digits), rounded);
    auto length = static_cast<std::size_t>(written.ptr - digits);
    if (std::signbit(value)) {
        out.push_back('-');
    }
    const auto decimalCount = static_cast<std::size_t>(precision);
    if (length <= decimalCount) {
        out.push_back('0');
    } else {
        out.append(digits, length - decimalCount);
    }
    if (decimalCount == 0) {
        return true;
    }
    // The decimals: zeros the number lacks, then its last digits.
    const std::size_t leadingZeros = length < decimalCount ? decimalCount - length : 0;
    const char* fractionDigits = digits + (length > decimalCount ? length - decimalCount : 0);
    std::size_t fractionLength = decimalCount - leadingZeros;
    if (decimals > 0) {
        while (fractionLength > 0 && fractionDigits[fractionLength - 1] == '0') {
            --fractionLength;
        }
        if (fractionLength == 0) {
            return true;
        }
    }
    out.push_back('.');
    out.append(leadingZeros, '0');
    out.append(fractionDigits, fractionLength);
    return true;
}

} // namespace

std::string& DoubleToShortestString(std::string& out, double value) {
    using double_conversion::DoubleToStringConverter;
    static const DoubleToStringConverter converter(
        DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN | DoubleToStringConverter::UNIQUE_ZERO,
        "Infinity", "NaN", 'e', -6, 21, 0, 0, 0);
    char buffer[1024];
    double_conversion::StringBuilder builder(buffer, sizeof(buffer));
    converter.ToShortest(value, &builder);
    const int length = builder.position();
    out.append(buffer, static_cast<std::size_t>(length));
    return out;
}

std::string DoubleToFixedString(int decimals, double value) {
    std::string text;
    AppendDoubleFixed(text, decimals, value);
    return text;
}

std::string& AppendDoubleFixed(std::string& out, int decimals, double value) {
    const int precision = std::max(decimals, 0);
    if (std::isfinite(value) && TryAppendScaledFixed(out, decimals, precision, value)) {
        return out;
    }
    // Finite values are written straight from a stack buffer (exact decimal
    // expansion, rounded as printf rounds); the rest, and values too long
    // for the buffer, through the formatter, which writes the same text.
    char buffer[128];
    std::size_t length = 0;
    if (const auto written = std::isfinite(value) ? std::to_chars(buffer, buffer + sizeof(buffer), value,
                                                                  std::chars_format::fixed, precision)
                                                  : std::to_chars_result{buffer, std::errc::value_too_large};
        written.ec == std::errc()) {
        length = static_cast<std::size_t>(written.ptr - buffer);
    } else {
        const std::size_t start = out.size();
        fmt::format_to(std::back_inserter(out), "{:.{}f}", value, precision);
        if (decimals > 0 && out.find('.', start) != std::string::npos) {
            out.erase(out.find_last_not_of('0') + 1);
            if (out.back() == '.') {
                out.pop_back();
            }
        }
        return out;
    }
    if (decimals > 0 && std::find(buffer, buffer + length, '.') != buffer + length) {
        while (buffer[length - 1] == '0') {
            --length;
        }
        if (buffer[length - 1] == '.') {
            --length;
        }
    }
    out.append(buffer, length);
    return out;
}

} // namespace Varnel
