#include "node_types/node_types.h"

#include "analog_calibration_filter/analog_calibration_filter.h"
#include "analog_downsampler_node/analog_downsampler_node.h"

namespace Varnel::Graph {

void RegisterNodeTypes(KernelFactory& factory)
{
    // One line per node type, in type-name order: factory.AddKernel<NodeClass>();
    factory.AddKernel<AnalogCalibrationFilter>();
    factory.AddKernel<AnalogDownsamplerNode>();
}

std::shared_ptr<KernelFactory> MakeKernelFactory()
{
    auto factory = std::make_shared<KernelFactory>();
    RegisterNodeTypes(*factory);
    return factory;
}

} // namespace Varnel::Graph
