/*
 * Defines VectorMsoDigitalMessage's type name and passes it to the Data base when a message batch
 * is constructed.
 */
#include "mso_device/records/vector_mso_digital_message.h"

#include "varnel_base/type_name.h"

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(VectorMsoDigitalMessage, "Varnel::Graph::VectorMsoDigitalMessage")

VectorMsoDigitalMessage::VectorMsoDigitalMessage() : Data(TypeName()) {}
VectorMsoDigitalMessage::~VectorMsoDigitalMessage() = default;

} // namespace Varnel::Graph
