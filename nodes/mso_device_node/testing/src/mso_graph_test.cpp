/*
 * Sets up a graph over simulated devices for one test and drives its nodes by request. The
 * constructor fills one injector with the services, and the graph is built from it last; the
 * destructor releases them starting with the graph. A request travels as JSON text through the
 * registry into a RouteAction, whose inner action goes to the graph. The shared future that comes
 * back is then read either as JSON or as the text of its exception.
 */
#include "mso_device_node_testing/mso_graph_test.h"

#include "allocators/allocator_provider.h"
#include "graph_messages/graph_actions.h"
#include "kavro_interface/kavro_driver_factory.h"
#include "mso_device/device/mso_device.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "test_support/json_test_util.h"
#include "test_support/wait.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <variant>

namespace Varnel::Testing {

MsoGraphTest::MsoGraphTest(std::shared_ptr<DeviceDriverFactory> factory)
    : mDcOffsetRoot("VARNEL_MSO_DC_OFFSET_PATH", mFolder.Path().string()),
      mExecutors(std::make_shared<Graph::DefaultTaskExecutorProvider>())
{
    // Logging is set up before any device thread logs: a log capture made
    // later in a test would otherwise set the logger handles up under them.
    InitializeLogger(nullptr, false);
    MsoDevice::ResetConnectionHistory();
    // Order matters: the collection manager, the devices manager and the graph are constructed
    // from mInjector, so what was added above them is there for them to find.
    mInjector.Add(mExecutors);
    mInjector.Add(std::make_shared<AllocatorProvider>());
    mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
    auto kernelFactory = Graph::MakeKernelFactory();
    auto converters = kernelFactory->GetConverters();
    mRegistry.AddConverters(converters);
    mInjector.Add(kernelFactory);
    mInjector.Add(factory ? factory : std::make_shared<KavroDriverFactory>());
    mInjector.Add(std::make_shared<DevicesManagerProvider>(mInjector, 0));
    mManager = mInjector.Get<DevicesManagerProvider>()->GetDevicesManager();
    mGraph = std::make_unique<Graph::Graph>(mInjector, nullptr);
}

MsoGraphTest::~MsoGraphTest()
{
    // Member destruction would start only after this body. Releasing graph, manager and injector
    // by hand lets the history be cleared after the fixture has let go of them.
    mGraph.reset();
    mManager.reset();
    mInjector = DependencyInjector();
    MsoDevice::ResetConnectionHistory();
}

uint64_t MsoGraphTest::AddNode(const std::string& name, const std::string& type)
{
    return mGraph->AddNode(name, type);
}

DeviceInstanceId MsoGraphTest::AddSimulatedMso(uint64_t serial)
{
    const DeviceInstanceId id = mManager->AddFakeDevice(UsbDeviceId{serial}, SimulationDeviceConfig::Mso{});
    auto device = MsoOf(id);
    // A timeout marks the test as failed but does not stop it; the id is still returned.
    EXPECT_TRUE(WaitUntil([&] { return std::holds_alternative<DSReady>(device->GetDeviceState()); }));
    return id;
}

std::shared_ptr<MsoDevice> MsoGraphTest::MsoOf(DeviceInstanceId id) const
{
    // Null when the device of that id is not an MSO.
    return std::dynamic_pointer_cast<MsoDevice>(mManager->GetDevices().at(id));
}

MsoGraphTest::Answer MsoGraphTest::Route(uint64_t node, const std::string& action)
{
    // `action` is pasted in unquoted, so it must be a complete JSON value. Node 3 and {"type":"X"}
    // end in "nodeId":3,"action":{"type":"X"}}; the doubled braces are fmt's escape for single
    // ones.
    const std::string text =
        fmt::format(R"({{"type":"Varnel::Graph::GraphActions::RouteAction","nodeId":{},"action":{}}})", node, action);
    std::unique_ptr<ConvertableObject> object = ReadMessage(mRegistry, text);
    auto& route = dynamic_cast<Graph::GraphActions::RouteAction&>(*object);
    return mGraph->SendRequestAsync(route.mNodeId, std::move(route.mAction)).share();
}

std::string MsoGraphTest::AnswerJson(const Answer& answer)
{
    auto result = answer.get();
    if (!result) {
        return "";
    }
    // No copy in spite of the name: the const is cast away from the answer itself, because it is
    // handed on as a non-const object.
    auto* copy = const_cast<ConvertableObject*>(result.get());
    return WriteMessage(mRegistry, *copy);
}

std::string MsoGraphTest::Send(uint64_t node, const std::string& action)
{
    return AnswerJson(Route(node, action));
}

namespace {

// Runs `wait` and cuts the exception's message at the first ":\n": "No device:\nframes" gives "No
// device". Without that mark find returns npos and the whole message is kept. An exception not
// derived from std::exception passes through.
std::string ErrorText(const std::function<void()>& wait)
{
    try {
        wait();
    } catch (const std::exception& error) {
        const std::string text = error.what();
        return text.substr(0, text.find(":\n"));
    }
    return "no error";
}

} // namespace

std::string MsoGraphTest::SendError(uint64_t node, const std::string& action)
{
    Answer answer = Route(node, action);
    return ErrorText([&] { (void)AnswerJson(answer); });
}

std::string MsoGraphTest::SendErrorOf(uint64_t node, std::unique_ptr<Graph::KernelRequest> request)
{
    Answer answer = mGraph->SendRequestAsync(node, std::move(request)).share();
    // Waits without writing JSON, so a result that cannot be converted does not count as an error
    // here.
    return ErrorText([&] { (void)answer.get(); });
}

std::string MsoGraphTest::AcquireJson(DeviceInstanceId id)
{
    return fmt::format(R"({{"type":"Varnel::Graph::AcquireMsoDeviceRequest","deviceInstanceId":{{"id":{}}}}})", id.id);
}

} // namespace Varnel::Testing
