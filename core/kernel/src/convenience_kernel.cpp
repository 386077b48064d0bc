#include "kernel/convenience_kernel.h"

#include "varnel_base/type_name.h"

#include <typeinfo>

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(CallFunctionRequest, "CallFunctionRequest")

CallFunctionRequest::CallFunctionRequest(std::function<void()> function)
    : KernelRequest(TypeName()), function(std::move(function))
{
}

CallFunctionRequest::~CallFunctionRequest() = default;

ConvenienceKernel::ConvenienceKernel(TypeId typeName) : Kernel(typeName) {}

ConvenienceKernel::~ConvenienceKernel()
{
    mPipeHandlers.clear();
    mRequestHandlers.clear();
}

void ConvenienceKernel::RegisterRequestHandlerFor(std::type_index requestType, RequestHandler handler)
{
    mRequestHandlers.insert_or_assign(requestType, std::move(handler));
}

void ConvenienceKernel::RegisterPipeHandlerFor(std::type_index dataType, PipeHandlerOptions options,
                                               PipeHandler handler)
{
    mPipeHandlers[dataType].push_back(PipeHandlerEntry{std::move(options.inputPort), std::move(handler)});
}

std::shared_ptr<const ConvertableObject> ConvenienceKernel::HandleRequest(const KernelRequest& request)
{
    if (const auto* call = dynamic_cast<const CallFunctionRequest*>(&request);
        call != nullptr && typeid(request) == typeid(CallFunctionRequest)) {
        call->function();
        return {};
    }
    auto it = mRequestHandlers.find(std::type_index(typeid(request)));
    if (it == mRequestHandlers.end()) {
        return Kernel::HandleRequest(request);
    }
    return it->second(request);
}

void ConvenienceKernel::HandlePipeData(const std::string& port, uint64_t pipeIndex, std::shared_ptr<const Data> data)
{
    auto it = mPipeHandlers.find(std::type_index(typeid(*data)));
    if (it != mPipeHandlers.end()) {
        for (const PipeHandlerEntry& entry : it->second) {
            if (entry.inputPort.empty() || entry.inputPort == port) {
                entry.handler(port, pipeIndex, std::move(data));
                return;
            }
        }
    }
    Kernel::HandlePipeData(port, pipeIndex, std::move(data));
}

PipeHandler PipeForwarderAll(Kernel* kernel, std::string_view outputPort)
{
    return [kernel, outputPort](const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                std::shared_ptr<const Data> data) { kernel->SendPipeData(outputPort, std::move(data)); };
}

PipeHandler PipeForwarderSingle(Kernel* kernel, std::string_view outputPort)
{
    return [kernel, outputPort](const std::string& /*port*/, uint64_t pipeIndex, std::shared_ptr<const Data> data) {
        kernel->SendPipeDataToIndex(outputPort, pipeIndex, std::move(data));
    };
}

} // namespace Varnel::Graph
