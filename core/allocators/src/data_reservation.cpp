/*
 * Turns an environment variable into a byte count: the text is read, parsed as whole GiB and
 * shifted to bytes, while an unset or rejected value gives the default. The outermost function
 * keeps the first result in a static, whose initialisation runs once even when several threads
 * make the first call together.
 */
#include "allocators/data_reservation.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <charconv>
#include <limits>
#include <string>

namespace Varnel {

namespace {
constexpr const char* kVariableName = "VARNEL_DATA_RESERVATION_GIB";
constexpr unsigned kGibShift = 30;
} // namespace

namespace Detail {

std::optional<uint64_t> ParseDataReservationGib(std::string_view text)
{
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [position, error] = std::from_chars(text.data(), end, value);
    // from_chars skips no blanks and stops at the first non-digit, so "8GiB" yields 8 with
    // position short of the end and is rejected here. Empty text and values over 64 bits set the
    // error instead.
    if (error != std::errc{} || position != end || value == 0) {
        return std::nullopt;
    }
    // The byte count must fit 64 bits as well.
    if (value > (std::numeric_limits<uint64_t>::max() >> kGibShift)) {
        return std::nullopt;
    }
    return value;
}

uint64_t ComputeDataReservationBytes()
{
    const std::optional<std::string> text = Utilities::GetEnvironmentVariable(kVariableName);
    if (!text.has_value()) {
        return kDefaultDataReservationGib << kGibShift;
    }
    const std::optional<uint64_t> gib = ParseDataReservationGib(*text);
    if (!gib.has_value()) {
        VARNEL_LOG_WARN(Loggers::store,
                        "Ignoring invalid {}='{}' (expected a positive integer number of GiB); "
                        "using default {} GiB",
                        kVariableName, *text, kDefaultDataReservationGib);
        return kDefaultDataReservationGib << kGibShift;
    }
    VARNEL_LOG_INFO(Loggers::store, "{}={} overriding per-collection reserved address space to {} GiB",
                    kVariableName, *text, *gib);
    return *gib << kGibShift;
}

} // namespace Detail

uint64_t DataReservationBytes()
{
    static const uint64_t bytes = Detail::ComputeDataReservationBytes();
    return bytes;
}

} // namespace Varnel
