#include "digital_data/raw_digital_data.h"

#include <string>

namespace Varnel::Graph {

TypeId RawDigitalData::TypeName()
{
    static const std::string name = "Varnel::Graph::RawDigitalData";
    return &name;
}

RawDigitalData::RawDigitalData() : Data(TypeName()) {}

RawDigitalData::~RawDigitalData() = default;

} // namespace Varnel::Graph
