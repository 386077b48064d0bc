#include "graph_data/data.h"

#include <string>

namespace Varnel::Graph {

Data::Data(TypeId typeName) : ConvertableObject(typeName) {}

Data::~Data() = default;

uint64_t Data::SizeInBytes() const {
    return 0;
}

TypeId PipeDone::TypeName() {
    static const std::string name = "PipeDone";
    return &name;
}

PipeDone::PipeDone() : Data(TypeName()) {}

PipeDone::~PipeDone() = default;

} // namespace Varnel::Graph
