#pragma once

// What the sample store nodes share in handling their discards and the
// records arriving on "in". Called on a store's mailbox thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace Varnel::Graph {

// A sample number from a double computed from outside input (a discard time):
// saturated at the int64 range, none for NaN.
[[nodiscard]] std::optional<int64_t> SaturatedSampleNumber(double value);

// Whether a store takes an arriving record (`isConfiguration`: a
// SamplingConfigurationData, else sample data): not while writing is not
// allowed, nor while a load runs. A refusal logs its line, prefixed with the
// store's class name.
[[nodiscard]] bool AcceptsStoreInput(std::string_view storeName, bool writeAllowed, bool loadInProgress,
                                     bool isConfiguration);

} // namespace Varnel::Graph
