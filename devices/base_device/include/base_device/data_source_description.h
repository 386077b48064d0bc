#pragma once

// One recorded input of a device: the id of the data collection that receives
// its samples and whether it is digital or analog. A device's list is ordered:
// channel k of a kind is the k-th entry of that kind.

#include "varnel_base/ids.h"
#include "varnel_base/reflected_enum.h"

#include <cstdint>

namespace Varnel {

VARNEL_REFLECTED_ENUM(DataSourceType, int32_t, Digital = 0, Analog = 1);

struct DataSourceDescription {
    [[nodiscard]] bool operator==(const DataSourceDescription& other) const = default;

    DataId mDataId;
    DataSourceType mType = DataSourceType::Digital;
};

} // namespace Varnel
