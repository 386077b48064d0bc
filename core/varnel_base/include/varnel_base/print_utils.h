#pragma once

// Hex dumps of byte buffers for diagnostics, logged at info on the main logger.

#include "varnel_base/shared_span.h"

#include <gsl/span>

#include <cstdint>
#include <string>

namespace Varnel::Utilities {

// The dump text: one row per `bytesPerRow` bytes, each "  [{:4x}] " with the
// row's offset followed by " {:02x}" per byte (three blanks per missing byte
// of a short last row) and a line break. With `reverseRows`, each row lists
// its bytes from the highest offset down. `bytesPerRow` must be at least 1.
[[nodiscard]] std::string FormatBytes(gsl::span<const uint8_t> bytes, uint64_t bytesPerRow,
                                      bool reverseRows);

// Logs "\n" + the dump of the bytes.
void PrintBytes(gsl::span<const uint8_t> bytes, uint64_t bytesPerRow, bool reverseRows);
// Logs "Span <i>:\n" + the dump of each segment (offsets restart in every segment).
void PrintBytes(const SharedSpanList& list, uint64_t bytesPerRow, bool reverseRows);

} // namespace Varnel::Utilities
