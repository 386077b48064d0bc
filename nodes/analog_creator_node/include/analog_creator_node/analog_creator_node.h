#pragma once

// The analog creator node ("Varnel::Graph::AnalogCreatorNode"): every
// VectorData<int16_t> on "in" leaves "out" as one AnalogData over the very same
// sample vector (no copy); SamplingConfigurationData and PipeDone pass through
// as the same objects, in order. Stateless; handlers run on the node's mailbox.

#include "kernel/convenience_kernel.h"

namespace Varnel::Graph {

class AnalogCreatorNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    AnalogCreatorNode();
    ~AnalogCreatorNode() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
};

} // namespace Varnel::Graph
