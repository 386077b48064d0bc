/*
 * Supplies the base for graph data, with a default size of zero, and the PipeDone type built on
 * it.
 */
#include "graph_data/data.h"

#include "varnel_base/type_name.h"

#include <string>

namespace Varnel::Graph {

Data::Data(TypeId typeName) : ConvertableObject(typeName) {}

Data::~Data() = default;

uint64_t Data::SizeInBytes() const {
    return 0;
}

VARNEL_DEFINE_TYPE_NAME(PipeDone, "PipeDone")

PipeDone::PipeDone() : Data(TypeName()) {}

PipeDone::~PipeDone() = default;

} // namespace Varnel::Graph
