#pragma once

// A session-like environment for the trigger node tests: a graph built from
// the program's kernel factory, with a data collection manager and a trigger
// registry in its injector, and a converter registry for requests in JSON.

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "graph_messages/kernel_request.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "session/trigger_api.h"
#include "task_executor/task_executor_provider.h"

#include "test_support/json_test_util.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Varnel::Graph::Testing {

class NodeTestEnvironment {
public:
    NodeTestEnvironment()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        mTriggerApi = std::make_shared<TriggerApi>(mManager);
        mInjector.Add(mManager);
        mInjector.Add(mTriggerApi);
        mFactory = MakeKernelFactory();
        mInjector.Add(mFactory);
        auto converters = mFactory->GetConverters();
        mRegistry.AddConverters(converters);
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
    }

    ~NodeTestEnvironment() { mGraph.reset(); }

    // Sends a request given in JSON; the node's error is rethrown.
    void SendJson(uint64_t node, const std::string& json)
    {
        auto object = Varnel::Testing::ReadMessage(mRegistry, json);
        auto* request = dynamic_cast<KernelRequest*>(object.get());
        ASSERT_NE(request, nullptr);
        mGraph->SendRequestSync(node, *request);
    }

    template <typename State>
    std::shared_ptr<const State> StateOf(uint64_t node)
    {
        return std::dynamic_pointer_cast<const State>(mGraph->GetNodeState(node).state);
    }

    // The state of `node` in JSON, through the factory's converters.
    std::string StateJson(uint64_t node)
    {
        auto state = mGraph->GetNodeState(node).state;
        if (!state) {
            return {};
        }
        return Varnel::Testing::WriteMessage(mRegistry, const_cast<ConvertableObject&>(*state));
    }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
    std::shared_ptr<TriggerApi> mTriggerApi;
    std::shared_ptr<KernelFactory> mFactory;
    JsonConverterRegistry mRegistry;
    std::unique_ptr<Graph> mGraph;
};

} // namespace Varnel::Graph::Testing
