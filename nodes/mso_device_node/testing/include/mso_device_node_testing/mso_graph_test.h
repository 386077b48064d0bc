#pragma once

// A graph of the program's node types over a devices manager whose driver
// factory builds the program's simulated devices (KavroDriverFactory, or a
// test's own). Requests travel as a client sends them: RouteAction JSON read
// through the factory's converters. The MSOs' DC-offset root is a temporary
// folder; the MSO connection history is cleared around each test.

#include "mso_device_node/mso_device_node.h"

#include "devices_manager/device_driver_factory.h"
#include "devices_manager/devices_manager.h"
#include "graph/graph.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "varnel_base/json_converter.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace Varnel {
class MsoDevice;
}

namespace Varnel::Testing {

class MsoGraphTest : public ::testing::Test {
protected:
    using Answer = std::shared_future<std::shared_ptr<const ConvertableObject>>;

    // `factory` null: the program's driver factory.
    explicit MsoGraphTest(std::shared_ptr<DeviceDriverFactory> factory = nullptr);
    ~MsoGraphTest() override;

    uint64_t AddNode(const std::string& name, const std::string& type);

    // A simulated MSO of that serial, added and waited for until ready.
    DeviceInstanceId AddSimulatedMso(uint64_t serial);
    [[nodiscard]] std::shared_ptr<MsoDevice> MsoOf(DeviceInstanceId id) const;

    // Sends `action` (a request's JSON) to `node` inside a RouteAction.
    Answer Route(uint64_t node, const std::string& action);
    // The JSON of the answer ("" for an empty one); a refusal throws.
    std::string AnswerJson(const Answer& answer);
    std::string Send(uint64_t node, const std::string& action);
    // The refusal's message without a stack trace, or "no error". The answer
    // is held until its exception was read: the node's worker then drops the
    // last reference to the exception only after this thread released the
    // answer's state, an ordering ThreadSanitizer sees.
    std::string SendError(uint64_t node, const std::string& action);
    std::string SendErrorOf(uint64_t node, std::unique_ptr<Graph::KernelRequest> request);

    static std::string AcquireJson(DeviceInstanceId id);

    TempDir mFolder;
    ScopedEnv mDcOffsetRoot;
    std::shared_ptr<Graph::DefaultTaskExecutorProvider> mExecutors;
    DependencyInjector mInjector;
    JsonConverterRegistry mRegistry;
    std::shared_ptr<DevicesManager> mManager;
    std::unique_ptr<Graph::Graph> mGraph;
};

} // namespace Varnel::Testing
