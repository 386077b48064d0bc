#pragma once

// The node types of the program. The kernel factory lives below the node
// libraries, so it starts empty; whoever builds the graphs of the program
// (the App, a session's analyzer system, tests of a node through a graph)
// fills a factory here.

#include "kernel_factory/kernel_factory.h"

#include <memory>

namespace Varnel::Graph {

// Registers every node type of the program with `factory`.
void RegisterNodeTypes(KernelFactory& factory);

// A new factory with every node type of the program registered.
std::shared_ptr<KernelFactory> MakeKernelFactory();

} // namespace Varnel::Graph
