/*
 * Support code for enumeration names that needs no knowledge of the enumeration type: it formats a
 * name, looks one up in a table and throws or fails when there is none.
 */
#include "varnel_base/reflected_enum.h"

#include "varnel_base/assertions.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Varnel::Detail {

fmt::format_context::iterator FormatEnumName(const fmt::formatter<std::string_view, char>& formatter,
                                             std::string_view name, fmt::format_context& context) {
    return formatter.format(name, context);
}

void ThrowNoSuchValue() { throw std::runtime_error("No such value"); }

void ThrowNoSuchString() { throw std::runtime_error("No such string"); }

void FailEnumNameIndex(std::size_t index, std::size_t count) {
    VARNEL_FAIL("Enumeration name index {} is beyond the {} names", index, count);
}

// Compares exactly, including case, and returns the first match; when nothing matches it throws,
// so a returned index is below `count`.
std::size_t FindEnumName(const std::string_view* names, std::size_t count, std::string_view text) {
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == text) {
            return i;
        }
    }
    ThrowNoSuchValue();
}

} // namespace Varnel::Detail
