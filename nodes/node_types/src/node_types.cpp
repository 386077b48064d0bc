#include "node_types/node_types.h"

namespace Varnel::Graph {

void RegisterNodeTypes(KernelFactory& factory)
{
    // One line per node type, in type-name order: factory.AddKernel<NodeClass>();
    (void)factory;
}

std::shared_ptr<KernelFactory> MakeKernelFactory()
{
    auto factory = std::make_shared<KernelFactory>();
    RegisterNodeTypes(*factory);
    return factory;
}

} // namespace Varnel::Graph
