/*
 * Builds the registry the message tests read and write through, adding the kernel base, graph,
 * store node and analyzer node converter sets in turn. The caller owns the result, and each call
 * makes a new one from newly requested sets.
 */
#include "message_registry.h"

#include "graph_messages/analyzer_node_state.h"
#include "graph_messages/graph_actions.h"
#include "graph_messages/kernel_request.h"
#include "graph_messages/legacy_analyzer_actions.h"
#include "graph_messages/node_actions.h"

namespace Varnel::Testing {

std::unique_ptr<JsonConverterRegistry> MakeMessageRegistry() {
    auto registry = std::make_unique<JsonConverterRegistry>();
    auto kernelBase = Graph::GetKernelBaseConverters();
    registry->AddConverters(kernelBase);
    auto graph = Graph::GetGraphConverters();
    registry->AddConverters(graph);
    auto storeNodes = Graph::GetStoreNodeConverters();
    registry->AddConverters(storeNodes);
    auto analyzerNodes = Graph::GetAnalyzerNodeConverters();
    registry->AddConverters(analyzerNodes);
    return registry;
}

} // namespace Varnel::Testing
