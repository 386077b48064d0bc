#pragma once

#include "graph_messages/kernel_request.h"

#include "varnel_base/serialize_data.h"

namespace Varnel::Graph {

// Asks a device node to give up the device it has acquired. JSON form: the
// "type" member alone.
class ReleaseDeviceRequest : public KernelRequest {
public:
    static TypeId TypeName();
    ReleaseDeviceRequest();
    ~ReleaseDeviceRequest() override;
    ReleaseDeviceRequest(const ReleaseDeviceRequest&) = default;
    ReleaseDeviceRequest& operator=(const ReleaseDeviceRequest&) = default;
};

} // namespace Varnel::Graph

namespace Varnel {
template <>
void Serialize<Graph::ReleaseDeviceRequest>(Graph::ReleaseDeviceRequest& target, SerializeData& data);
} // namespace Varnel
