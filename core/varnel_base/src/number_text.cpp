#include "varnel_base/number_text.h"

#include <double-conversion/double-conversion.h>
#include <fmt/format.h>

#include <algorithm>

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
    std::string text = fmt::format("{:.{}f}", value, std::max(decimals, 0));
    if (decimals > 0 && text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    return text;
}

} // namespace Varnel
