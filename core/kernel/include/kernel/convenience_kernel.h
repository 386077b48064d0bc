#pragma once

// The kernel that node types derive from: requests are dispatched to handlers
// registered by the exact dynamic type of the request, pipe data to handlers
// registered by the exact dynamic type of the record (optionally restricted to
// one input port). Unregistered types fall back to the Kernel defaults.
// Handlers are registered while the kernel is set up (constructor or
// Initialize) and run on the node's mailbox thread.

#include "kernel/kernel.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Varnel::Graph {

// Runs `function` on the node's mailbox thread (Kernel::SendFunctionToSelf).
// Type name "CallFunctionRequest"; never converted to JSON.
struct CallFunctionRequest : public KernelRequest {
    static TypeId TypeName();
    explicit CallFunctionRequest(std::function<void()> function);
    ~CallFunctionRequest() override;

    std::function<void()> function;
};

struct PipeHandlerOptions {
    // Empty: the handler takes the record type on every input port.
    std::string inputPort;
};

using PipeHandler =
    std::function<void(const std::string& port, uint64_t pipeIndex, std::shared_ptr<const Data> data)>;

class ConvenienceKernel : public Kernel {
public:
    ~ConvenienceKernel() override;

    std::shared_ptr<const ConvertableObject> HandleRequest(const KernelRequest& request) override;
    void HandlePipeData(const std::string& port, uint64_t pipeIndex,
                        std::shared_ptr<const Data> data) override;

protected:
    explicit ConvenienceKernel(TypeId typeName);

    using RequestHandler = std::function<std::shared_ptr<const ConvertableObject>(const KernelRequest&)>;

    // A request type has one handler: a later registration replaces it.
    void RegisterRequestHandlerFor(std::type_index requestType, RequestHandler handler);
    // Appends; several handlers per record type are kept in registration order.
    void RegisterPipeHandlerFor(std::type_index dataType, PipeHandlerOptions options, PipeHandler handler);

    template <typename Node, typename Request>
    void RegisterRequestHandler(Node* node, void (Node::*method)(const Request&))
    {
        RegisterRequestHandlerFor(typeid(Request), [node, method](const KernelRequest& request) {
            (node->*method)(static_cast<const Request&>(request));
            return std::shared_ptr<const ConvertableObject>();
        });
    }

    template <typename Node, typename Request, typename Result>
    void RegisterRequestHandler(Node* node, std::shared_ptr<const Result> (Node::*method)(const Request&))
    {
        RegisterRequestHandlerFor(typeid(Request), [node, method](const KernelRequest& request) {
            return std::shared_ptr<const ConvertableObject>((node->*method)(static_cast<const Request&>(request)));
        });
    }

    template <typename T>
    void RegisterPipeHandler(std::function<void(const std::string&, uint64_t, std::shared_ptr<const T>)> handler,
                             PipeHandlerOptions options = {})
    {
        RegisterPipeHandlerFor(typeid(T), std::move(options),
                               [handler = std::move(handler)](const std::string& port, uint64_t index,
                                                              std::shared_ptr<const Data> data) {
                                   handler(port, index, std::dynamic_pointer_cast<const T>(std::move(data)));
                               });
    }

    template <typename T, typename Node>
    void RegisterPipeHandler(Node* node,
                             void (Node::*method)(const std::string&, uint64_t, std::shared_ptr<const T>),
                             PipeHandlerOptions options = {})
    {
        RegisterPipeHandler<T>(
            [node, method](const std::string& port, uint64_t index, std::shared_ptr<const T> data) {
                (node->*method)(port, index, std::move(data));
            },
            std::move(options));
    }

private:
    struct PipeHandlerEntry {
        std::string inputPort;
        PipeHandler handler;
    };

    std::unordered_map<std::type_index, RequestHandler> mRequestHandlers;
    std::unordered_map<std::type_index, std::vector<PipeHandlerEntry>> mPipeHandlers;
};

// A pipe handler that sends every record to all pipes of `outputPort`.
// `outputPort` is kept as a view: pass a literal.
[[nodiscard]] PipeHandler PipeForwarderAll(Kernel* kernel, std::string_view outputPort);
// A pipe handler that sends a record that arrived on input pipe n to output
// pipe n of `outputPort` only. `outputPort` is kept as a view.
[[nodiscard]] PipeHandler PipeForwarderSingle(Kernel* kernel, std::string_view outputPort);

} // namespace Varnel::Graph
