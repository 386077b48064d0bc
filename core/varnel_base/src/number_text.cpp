#include "varnel_base/number_text.h"

#include <double-conversion/double-conversion.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <system_error>

namespace Varnel {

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
