#include "analog_creator_node/analog_creator_node.h"

#include "analog_data/analog_data.h"
#include "graph_data/measurement_messages.h"
#include "graph_data/sampling_data.h"
#include "varnel_base/type_name.h"

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(AnalogCreatorNode, "Varnel::Graph::AnalogCreatorNode")

std::vector<std::unique_ptr<Converter>> AnalogCreatorNode::GetConverters()
{
    return {};
}

AnalogCreatorNode::AnalogCreatorNode() : ConvenienceKernel(TypeName()) {}

AnalogCreatorNode::~AnalogCreatorNode() = default;

KernelConfiguration AnalogCreatorNode::Initialize(DependencyInjector /*injector*/, Configuration /*configuration*/)
{
    RegisterPipeHandlerFor(typeid(PipeDone), {}, PipeForwarderAll(this, "out"));
    RegisterPipeHandlerFor(typeid(SamplingConfigurationData), {}, PipeForwarderAll(this, "out"));
    RegisterPipeHandler<VectorData<int16_t>>(
        [this](const std::string& /*port*/, uint64_t /*pipeIndex*/, std::shared_ptr<const VectorData<int16_t>> data) {
            SendPipeData("out", std::make_shared<const AnalogData>(data->mValues));
        });
    KernelConfiguration result;
    result.inputs["in"] = KernelPortSpec{1, {}};
    result.outputs["out"] = KernelPortSpec{0, {}};
    return result;
}

} // namespace Varnel::Graph
