/*
 * Supplies the type name and an empty serializer for a request that has no fields.
 */
#include "graph/release_device_request.h"

#include "varnel_base/type_name.h"

#include <string>

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(ReleaseDeviceRequest, "Varnel::Graph::ReleaseDeviceRequest")

ReleaseDeviceRequest::ReleaseDeviceRequest() : KernelRequest(TypeName()) {}

ReleaseDeviceRequest::~ReleaseDeviceRequest() = default;

} // namespace Varnel::Graph

namespace Varnel {
// With no fields to read or write, both arguments stay untouched.
template <>
void Serialize<Graph::ReleaseDeviceRequest>(Graph::ReleaseDeviceRequest& /*target*/, SerializeData& /*data*/)
{
}
} // namespace Varnel
