/*
 * Defines the type name that every RawDigitalData hands to its Data base when it is constructed.
 */
#include "digital_data/raw_digital_data.h"

#include "varnel_base/type_name.h"

#include <string>

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(RawDigitalData, "Varnel::Graph::RawDigitalData")

RawDigitalData::RawDigitalData() : Data(TypeName()) {}

RawDigitalData::~RawDigitalData() = default;

} // namespace Varnel::Graph
