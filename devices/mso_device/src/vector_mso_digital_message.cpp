/*
 * Gives the digital message class its type identity: the address of one function-local static
 * string, passed to the Data base.
 */
#include "mso_device/vector_mso_digital_message.h"

namespace Varnel::Graph {

TypeId VectorMsoDigitalMessage::TypeName()
{
    static const std::string name = "Varnel::Graph::VectorMsoDigitalMessage";
    return &name;
}

VectorMsoDigitalMessage::VectorMsoDigitalMessage() : Data(TypeName()) {}
VectorMsoDigitalMessage::~VectorMsoDigitalMessage() = default;

} // namespace Varnel::Graph
