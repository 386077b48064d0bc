#pragma once

// One recorded input of a device: the id of the data collection that receives
// its samples and whether it is digital or analog. A device's list is ordered:
// channel k of a kind is the k-th entry of that kind. The record is the
// session library's DataSourceInfo; capture code calls it a description.

#include "session/data_collection_manager_state.h"

namespace Varnel {

using DataSourceDescription = DataSourceInfo;

} // namespace Varnel
