#include "graph/release_device_request.h"

#include <gtest/gtest.h>

namespace Varnel::Graph {
namespace {

TEST(ReleaseDeviceRequestTest, TypeNameIsSharedByRequestAndConverter)
{
    ReleaseDeviceRequest request;
    EXPECT_EQ(request.GetTypeId(), ReleaseDeviceRequest::TypeName());
    EXPECT_EQ(*ReleaseDeviceRequest::TypeName(), "Varnel::Graph::ReleaseDeviceRequest");
    SerializeConverter<ReleaseDeviceRequest> converter;
    EXPECT_EQ(converter.GetTypeId(), ReleaseDeviceRequest::TypeName());
}

} // namespace
} // namespace Varnel::Graph
