#include "base_device/data_source_description.h"
