/*
 * Tests how ConvenienceKernel chooses a handler for a request or a pipe record. Dispatcher's
 * handlers and its send callback append to one log, mLog, which the tests compare with the calls
 * they expect. Handlers are registered before the input they are meant to catch. Input that
 * nothing accepts ends the process through an assertion, so that case is checked in death tests by
 * the assertion's text.
 */
#include "kernel/convenience_kernel.h"

#include "graph_messages/node_actions.h"

#include "varnel_base/assertions.h"
#include "varnel_base/type_name.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace Varnel::Graph {
namespace {

// Writes the assertion text to stderr, where EXPECT_DEATH looks for it.
void PrintAssertion(const AssertionInfo& info)
{
    // The size is passed as the precision, so printing does not depend on a terminating null; the
    // format takes it as an int, hence the cast.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
    std::fflush(stderr);
}

class RecordA : public Data {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::RecordA")
    RecordA() : Data(TypeName()) {}
};

// Has no type name of its own: the inherited constructor hands RecordA's name to Data, so only the
// C++ type tells the two records apart.
class RecordB : public RecordA {};

class PingRequest : public KernelRequest {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::PingRequest")
    PingRequest() : KernelRequest(TypeName()) {}
};

class Dispatcher : public ConvenienceKernel {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::Dispatcher")
    Dispatcher() : ConvenienceKernel(TypeName())
    {
        // Outgoing requests are dropped and the injector is empty, since these tests watch only
        // outgoing pipe data.
        AttachToNode(
            [this](std::string_view port, std::optional<uint64_t> index, std::shared_ptr<const Data>) {
                // A missing index is logged as `*`: port "out" gives "send out 2" with index 2 and
                // "send out *" without one.
                mLog.push_back("send " + std::string(port) + (index ? " " + std::to_string(*index) : " *"));
            },
            [](std::unique_ptr<KernelRequest>) {}, {});
    }

    void First(const PingRequest&) { mLog.push_back("first"); }
    void Second(const PingRequest&) { mLog.push_back("second"); }
    void OnA(const std::string& port, uint64_t index, std::shared_ptr<const RecordA>)
    {
        mLog.push_back("a " + port + " " + std::to_string(index));
    }
    void OnAnyA(const std::string& port, uint64_t, std::shared_ptr<const RecordA>) { mLog.push_back("any " + port); }

    using ConvenienceKernel::RegisterPipeHandler;
    using ConvenienceKernel::RegisterRequestHandler;

    std::vector<std::string> mLog;
};

TEST(ConvenienceKernelTest, LaterRequestHandlerReplacesEarlier)
{
    Dispatcher kernel;
    kernel.RegisterRequestHandler(&kernel, &Dispatcher::First);
    kernel.RegisterRequestHandler(&kernel, &Dispatcher::Second);
    // First and Second return void, and the caller then gets a null response.
    EXPECT_EQ(kernel.HandleRequest(PingRequest()), nullptr);
    EXPECT_EQ(kernel.mLog, std::vector<std::string>{"second"});
    // Unregistered engine requests fall back to the kernel defaults.
    EXPECT_EQ(kernel.HandleRequest(NodeActions::StartExecution()), nullptr);
    EXPECT_EQ(kernel.HandleRequest(SleepRequest(0)), nullptr);
}

TEST(ConvenienceKernelTest, PortRestrictedHandlerWinsOnItsPort)
{
    Dispatcher kernel;
    // The general handler is registered last, so a plain "latest wins" rule would log "any A" for
    // the first record instead of "a A 2".
    kernel.RegisterPipeHandler<RecordA>(&kernel, &Dispatcher::OnA, PipeHandlerOptions{"A"});
    kernel.RegisterPipeHandler<RecordA>(&kernel, &Dispatcher::OnAnyA);
    kernel.HandlePipeData("A", 2, std::make_shared<RecordA>());
    kernel.HandlePipeData("B", 0, std::make_shared<RecordA>());
    EXPECT_EQ(kernel.mLog, (std::vector<std::string>{"a A 2", "any B"}));
}

TEST(ConvenienceKernelTest, CallFunctionRequestAlwaysRunsItsFunction)
{
    Dispatcher kernel;
    bool ran = false;
    kernel.HandleRequest(CallFunctionRequest([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(*CallFunctionRequest::TypeName(), "CallFunctionRequest");
    // Calling an empty std::function throws std::bad_function_call, and the kernel lets it reach
    // the caller.
    EXPECT_THROW(kernel.HandleRequest(CallFunctionRequest(nullptr)), std::bad_function_call);
}

TEST(ConvenienceKernelTest, ForwardersChooseAllPipesOrTheSameIndex)
{
    Dispatcher kernel;
    PipeForwarderAll(&kernel, "out")("in", 2, std::make_shared<RecordA>());
    PipeForwarderSingle(&kernel, "out")("in", 2, std::make_shared<RecordA>());
    EXPECT_EQ(kernel.mLog, (std::vector<std::string>{"send out *", "send out 2"}));
}

TEST(ConvenienceKernelDeathTest, DispatchIsByExactTypeAndPort)
{
    // In this style the child process runs the test binary again up to the death statement,
    // instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Dispatcher kernel;
    kernel.RegisterPipeHandler<RecordA>(&kernel, &Dispatcher::OnA, PipeHandlerOptions{"A"});
    // The callback is set inside the statement, so it takes effect in the child process and leaves
    // the parent's assertion handling alone.
    EXPECT_DEATH({ SetAssertionCallback(&PrintAssertion); kernel.HandlePipeData("B", 0, std::make_shared<RecordA>()); },
                 "Unhandled pipe data :Varnel::Graph::RecordA");
    // A record of a derived class does not find the base class's handler.
    EXPECT_DEATH({ SetAssertionCallback(&PrintAssertion); kernel.HandlePipeData("A", 0, std::make_shared<RecordB>()); }, "Unhandled pipe data :");
    EXPECT_DEATH({ SetAssertionCallback(&PrintAssertion); kernel.HandleRequest(PingRequest()); }, "Unhandled request data :Varnel::Graph::PingRequest");
}

} // namespace
} // namespace Varnel::Graph
