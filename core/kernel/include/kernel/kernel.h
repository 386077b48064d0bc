#pragma once

// The behaviour of one graph node. A Graph::Node owns exactly one kernel and
// calls its virtual operations on the node's mailbox thread, one at a time;
// the kernel talks back to its node only through the two callbacks the node
// installs with AttachToNode (data on an output port, a request to its own
// mailbox).

#include "graph_data/data.h"
#include "graph_messages/kernel_request.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_handle.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/json_converter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Varnel::Graph {

// Base of the typed side channels a kernel publishes to other kernels.
// Receivers downcast it to the interface they expect.
class Api {
public:
    virtual ~Api() = 0;
};

struct KernelPortSpec {
    // Exclusive upper bound of the pipe index on this port; 0: any index.
    uint64_t maxPipes = 0;
    // Type names of the records on the port; descriptive only.
    std::vector<std::string> dataTypes;
};

// What Kernel::Initialize returns: the declared ports and the published Api
// (null when none).
struct KernelConfiguration {
    std::unordered_map<std::string, KernelPortSpec> inputs;
    std::unordered_map<std::string, KernelPortSpec> outputs;
    std::shared_ptr<Api> api;
};

class Kernel : public ConvertableObject {
public:
    // What the node hands to Initialize.
    struct Configuration {
        // Adds a (signed) byte count atomically to the hosting node's
        // queued-bytes figure. Kernels that hold sample memory keep it.
        std::function<void(int64_t delta)> updateQueuedBytes;
    };

    using OutputCallback = std::function<void(std::string_view port, std::optional<uint64_t> pipeIndex,
                                              std::shared_ptr<const Data> data)>;
    using SelfRequestCallback = std::function<void(std::unique_ptr<KernelRequest> request)>;

    // Cancels the delayed self-requests that have not run yet (a running one
    // is waited for, unless this runs on its own thread).
    ~Kernel() override = 0;

    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // Installs the node's callbacks and a copy of its injector, in this order.
    // Called once by the hosting node before Initialize (asserted); never
    // called while other threads use the kernel.
    void AttachToNode(OutputCallback outputCallback, SelfRequestCallback selfRequestCallback,
                      DependencyInjector injector);

    // Default: no ports, no Api.
    virtual KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration);
    // Default: assertion failure "Unhandled pipe data :" + the record's type name.
    virtual void HandlePipeData(const std::string& port, uint64_t pipeIndex,
                                std::shared_ptr<const Data> data);
    // Default: SleepRequest sleeps on the calling thread, StartExecution and
    // StopExecution are accepted, anything else is an assertion failure
    // "Unhandled request data :" + type name. Returns an empty pointer.
    virtual std::shared_ptr<const ConvertableObject> HandleRequest(const KernelRequest& request);
    // Default: no state.
    virtual std::shared_ptr<const ConvertableObject> GetState();
    // Defaults: assertion failures "Unhandled SetApi in " / "Unhandled ClearApi in "
    // + the kernel's type name.
    virtual void SetApi(std::shared_ptr<Api> api, uint64_t index);
    virtual void ClearApi(uint64_t index);
    // Pipe connection hooks; the defaults do nothing.
    virtual void ConnectInputPipe(std::string_view port, uint64_t pipeIndex);
    virtual void DisconnectInputPipe(std::string_view port, uint64_t pipeIndex);
    virtual void ConnectOutputPipe(std::string_view port, uint64_t pipeIndex);
    virtual void DisconnectOutputPipe(std::string_view port, uint64_t pipeIndex);
    // The executor of the node's mailbox and of delayed self-requests. Default:
    // the general executor of the injector's TaskExecutorProvider; throws
    // VarnelException "Unable to obtain desired interface" without one.
    virtual std::shared_ptr<Tasks::TaskExecutor> GetTaskExecutor(DependencyInjector& injector);
    // Called on the sending thread under the node's queue lock: must only look
    // at the request itself. Default: false.
    virtual bool IsPriorityRequest(const KernelRequest& request);

    // Sends `data` to every pipe connected to output `port`. Any thread.
    // std::bad_function_call when no node is attached.
    void SendPipeData(std::string_view port, std::shared_ptr<const Data> data);
    // Sends `data` to pipe `pipeIndex` of output `port` only. Any thread.
    void SendPipeDataToIndex(std::string_view port, uint64_t pipeIndex, std::shared_ptr<const Data> data);

    // Any thread; a single atomic increment.
    void NotifyStateChanged();
    [[nodiscard]] uint64_t GetStateVersion() const;

    // Number of delayed self-requests created and not yet run.
    [[nodiscard]] std::size_t PendingSelfRequestCount() const;

    // The converters of the kernel library's own requests (SleepRequest).
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

protected:
    // `typeName` is the class's static type name.
    explicit Kernel(TypeId typeName);

    // Posts `request` to this kernel's own mailbox, at once when params' delay
    // is below 1 ns, otherwise from a one-shot task after the delay (rounded
    // up to whole microseconds). Any thread.
    void SendRequestToSelf(std::unique_ptr<KernelRequest> request, MessageParams params = {});
    // Runs `function` later on the mailbox thread (as a CallFunctionRequest).
    void SendFunctionToSelf(std::function<void()> function, MessageParams params = {});

    [[nodiscard]] const DependencyInjector& GetInjector() const { return mInjector; }

private:
    void RunDelayedRequest(Tasks::TaskHandle& handle,
                           const std::shared_ptr<std::unique_ptr<KernelRequest>>& holder);

    std::atomic<uint64_t> mStateVersion{0};
    OutputCallback mOutputCallback;
    SelfRequestCallback mSelfRequestCallback;
    DependencyInjector mInjector;
    // Guards mDelayedRequestTasks only; never held while calling out.
    mutable std::mutex mDelayedRequestsMutex;
    std::vector<Tasks::TaskHandle> mDelayedRequestTasks;
};

} // namespace Varnel::Graph
