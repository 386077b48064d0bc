/*
 * Renders bytes as a hex dump with the row's starting offset in front, and logs it at info level.
 * FormatBytes builds the whole text, and the PrintBytes overloads wrap it in one message for a
 * span or one message per entry of a list.
 */
#include "varnel_base/print_utils.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <iterator>

namespace Varnel::Utilities {

std::string FormatBytes(gsl::span<const uint8_t> bytes, uint64_t bytesPerRow, bool reverseRows) {
    // A row length of zero would leave `start` where it is and the loop would not end.
    VARNEL_ASSERT(bytesPerRow >= 1);
    const uint64_t size = bytes.size();
    std::string text;
    auto out = std::back_inserter(text);
    for (uint64_t start = 0; start < size; start += bytesPerRow) {
        fmt::format_to(out, "  [{:4x}] ", start);
        for (uint64_t j = 0; j < bytesPerRow; ++j) {
            // Reversed rows run from the highest index down: six bytes at four per row give 3 2 1
            // 0, then two blanks, 5 and 4.
            const uint64_t index = reverseRows ? start + bytesPerRow - 1 - j : start + j;
            if (index < size) {
                fmt::format_to(out, " {:02x}", bytes[index]);
            } else {
                // As wide as one printed byte, which keeps the columns aligned.
                text.append("   ");
            }
        }
        text.push_back('\n');
    }
    return text;
}

void PrintBytes(gsl::span<const uint8_t> bytes, uint64_t bytesPerRow, bool reverseRows) {
    VARNEL_LOG_INFO(Loggers::main, "\n{}", FormatBytes(bytes, bytesPerRow, reverseRows));
}

void PrintBytes(const SharedSpanList& list, uint64_t bytesPerRow, bool reverseRows) {
    for (std::size_t i = 0; i < list.mSpans.size(); ++i) {
        const gsl::span<uint8_t> segment = list.mSpans[i].mSpan;
        VARNEL_LOG_INFO(Loggers::main, "Span {}:\n{}", i,
                        FormatBytes(gsl::span<const uint8_t>(segment.data(), segment.size()),
                                    bytesPerRow, reverseRows));
    }
}

} // namespace Varnel::Utilities
