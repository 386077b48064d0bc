/*
 * Guards a store's input: turns computed times into sample numbers and decides whether an arriving
 * record is taken.
 */
#include "store_common/store_input.h"

#include "varnel_base/varnel_log.h"

#include <cmath>
#include <limits>

namespace Varnel::Graph {

std::optional<int64_t> SaturatedSampleNumber(double value)
{
    if (std::isnan(value)) {
        return std::nullopt;
    }
    // Converting a double outside the int64 range is undefined, so values are capped slightly
    // below 2^63 (about 9.223e18); infinities end here too.
    if (value >= 9.2e18) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value <= -9.2e18) {
        return std::numeric_limits<int64_t>::min();
    }
    // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(value);
}

bool AcceptsStoreInput(std::string_view storeName, bool writeAllowed, bool loadInProgress, bool isConfiguration)
{
    // Checked first, so a record refused on both grounds logs just this reason.
    if (!writeAllowed) {
        if (isConfiguration) {
            VARNEL_LOG_CRITICAL(Loggers::node, "{}: discarding SamplingConfigurationData because Write not allowed",
                                storeName);
        } else {
            VARNEL_LOG_WARN(Loggers::node, "{}: discarding data because Write not allowed", storeName);
        }
        return false;
    }
    if (loadInProgress) {
        VARNEL_LOG_WARN(Loggers::node, "{}: discarding {} because a load is in progress", storeName,
                        isConfiguration ? "SamplingConfigurationData" : "data");
        return false;
    }
    return true;
}

} // namespace Varnel::Graph
