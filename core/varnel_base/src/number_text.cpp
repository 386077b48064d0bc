#include "varnel_base/number_text.h"

#include <double-conversion/double-conversion.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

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
    const std::size_t start = out.size();
    fmt::format_to(std::back_inserter(out), "{:.{}f}", value, std::max(decimals, 0));
    if (decimals > 0 && out.find('.', start) != std::string::npos) {
        out.erase(out.find_last_not_of('0') + 1);
        if (out.back() == '.') {
            out.pop_back();
        }
    }
    return out;
}

} // namespace Varnel
