#pragma once

// The address space, in bytes, that each sample collection reserves for its
// index: 64 GiB, or VARNEL_DATA_RESERVATION_GIB GiB when that holds a valid
// positive whole number. Computed (and logged on the "store" logger) once per
// process on the first call; later calls return the same value. Any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace Varnel {

inline constexpr uint64_t kDefaultDataReservationGib = 64;

[[nodiscard]] uint64_t DataReservationBytes();

namespace Detail {
// The GiB count of `text` when it is valid: ASCII digits only (no sign, blank
// or prefix), non-zero, and small enough that the byte count fits 64 bits.
[[nodiscard]] std::optional<uint64_t> ParseDataReservationGib(std::string_view text);

// Reads the environment and logs, without caching; DataReservationBytes
// calls it once.
[[nodiscard]] uint64_t ComputeDataReservationBytes();
} // namespace Detail

} // namespace Varnel
