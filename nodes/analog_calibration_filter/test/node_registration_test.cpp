#include "kernel_factory/kernel_factory.h"
#include "node_types/node_types.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Varnel::Graph {
namespace {

// The analog processing nodes are created by their type names, and the
// factory knows the converters of their actions.
TEST(AnalogNodeRegistrationTest, NodesAreCreatedByTypeName)
{
    const auto factory = MakeKernelFactory();
    for (const char* name : {"Varnel::Graph::AnalogCalibrationFilter", "Varnel::Graph::AnalogDownsamplerNode",
                             "Varnel::Graph::AnalogCreatorNode", "Varnel::Graph::DigitalCreatorNode"}) {
        SCOPED_TRACE(name);
        const auto kernel = factory->CreateKernel(name);
        ASSERT_NE(kernel, nullptr);
        EXPECT_EQ(*kernel->GetTypeId(), name);
    }
    std::vector<std::string> converters;
    for (const auto& converter : factory->GetConverters()) {
        converters.push_back(converter->GetTypeName());
    }
    for (const char* action : {"Varnel::Graph::AnalogCalibrationFilterActions::SetCalibration",
                               "Varnel::Graph::AnalogCalibrationFilterActions::SetChannel",
                               "Varnel::Graph::AnalogDownsamplerActions::SetAnalogDownsampleRate"}) {
        EXPECT_NE(std::find(converters.begin(), converters.end(), action), converters.end()) << action;
    }
}

} // namespace
} // namespace Varnel::Graph
