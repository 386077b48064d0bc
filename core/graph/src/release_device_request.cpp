#include "graph/release_device_request.h"

#include <string>

namespace Varnel::Graph {

TypeId ReleaseDeviceRequest::TypeName()
{
    static const std::string name = "Varnel::Graph::ReleaseDeviceRequest";
    return &name;
}

ReleaseDeviceRequest::ReleaseDeviceRequest() : KernelRequest(TypeName()) {}

ReleaseDeviceRequest::~ReleaseDeviceRequest() = default;

} // namespace Varnel::Graph

namespace Varnel {
template <>
void Serialize<Graph::ReleaseDeviceRequest>(Graph::ReleaseDeviceRequest& /*target*/, SerializeData& /*data*/)
{
}
} // namespace Varnel
