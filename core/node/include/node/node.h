#pragma once

// A graph node: hosts one kernel and is the only way to reach it. Requests,
// pipe data, the end of an input stream, connection changes and work the
// kernel posts to itself all become mail in the node's own queue; a repeating
// task "Task (Mailbox)" on the kernel's executor hands the queued mail to the
// kernel one at a time, in queue order, up to a bounded batch per pass (so a
// busy node does not hold a worker from other nodes). So a kernel handles one
// mail at a time and needs no lock of its own, while nodes share the
// executor's workers.
//
// The node also keeps a versioned snapshot of the kernel's state, read by the
// subscription manager and the graph without touching the kernel, and owns the
// kernel's pipe connections (its pipe dock and its registrations on input
// pipes).
//
// Threads: any thread may send mail and read the snapshot. The blocking
// operations (SendMessageSync, SendRequestSync, Stop and the port and API
// operations) wait for the mailbox and must never be called from the node's
// own mailbox pass.
//
// Locks: mMailMutex and mStateMutex are never held together;
// mOutputsMutex is a leaf.

#include "kernel/kernel.h"
#include "pipe_dock/pipe_dock.h"

#include "graph_data/pipe.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_handle.h"

#include "graph_data/callback_provider.h"
#include "varnel_base/assertions.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Varnel::Graph {

// The snapshot a node publishes.
struct NodeStateInfo {
    // The kernel's state version plus the backlog steps seen (never falls).
    uint64_t version = 0;
    std::string name;
    // Bytes of pipe data waiting in the mailbox, as last sampled.
    int64_t queuedBytes = 0;
    // The kernel's state as last read; may be empty.
    std::shared_ptr<const ConvertableObject> state;
    // Steady-clock milliseconds of the last change of the snapshot.
    int64_t lastChangeMs = 0;
};

class Node {
public:
    using Functor = std::function<void()>;
    struct Execute {};
    using Event = std::variant<Functor, Execute>;

    struct RequestMail {
        std::promise<std::shared_ptr<const ConvertableObject>> mPromise;
        // Exactly one of the two is set: the owned request, or the sender's
        // request, kept alive by the sender until the reply.
        std::unique_ptr<KernelRequest> mAction;
        const KernelRequest* mActionRawPtr = nullptr;
        // For synchronous sends: the kernel's error goes here and the promise
        // gets an empty reply, so the error object is only ever released on
        // the waiting thread.
        std::exception_ptr* mErrorSlot = nullptr;
    };

    struct PipeDataMail {
        std::string mPort;
        uint64_t mIndex = 0;
        // A PipeDone record ends that input pipe.
        std::shared_ptr<const Data> mData;
    };

    using Message = std::variant<Event, RequestMail, PipeDataMail>;

    struct Mail {
        // Set only for senders that wait: completed with true once the mail
        // was handled; abandoned when the mail is destroyed unhandled.
        std::optional<std::promise<bool>> mDone;
        Message mMessage = Event(Functor());
    };

    // Initializes the kernel (which must not be null; asserted) and creates
    // the mailbox task, not yet enabled. Throws VarnelException "Unable to
    // obtain desired interface" without a TaskExecutorProvider.
    Node(DependencyInjector injector, std::unique_ptr<Kernel> kernel, std::string_view name);
    // Refuses further mail, cancels the mailbox task (waiting for a running
    // pass), deletes the kernel, then drops the pipe connections and the dock.
    // Queued mail is destroyed unhandled.
    ~Node();

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Queues the message and returns at once. After destruction began the
    // message is dropped with the warning
    // "Attempt to queue mail after mail has been disabled".
    void SendMessageAsync(Message message);
    // Queues the message and waits until it was handled or discarded.
    void SendMessageSync(Message message);
    // The future gives the kernel's reply or the exception it threw
    // (std::future_error broken_promise when the mail was discarded).
    [[nodiscard]] std::future<std::shared_ptr<const ConvertableObject>> SendRequestAsync(
        std::unique_ptr<KernelRequest> request);
    // Waits for the kernel to handle `request`; rethrows its exception.
    void SendRequestSync(const KernelRequest& request);
    // As SendRequestSync, returning the reply as Reply. An empty reply or one
    // of another type is an assertion failure.
    template <typename Reply>
    std::shared_ptr<const Reply> SendRequestSync(const KernelRequest& request)
    {
        std::shared_ptr<const ConvertableObject> result = SendRequestSyncForResult(request);
        VARNEL_ASSERT(result != nullptr, "Received null result from request");
        auto typed_result = std::dynamic_pointer_cast<const Reply>(result);
        VARNEL_ASSERT(typed_result != nullptr, "Received unexpected type from request");
        return typed_result;
    }
    // SendRequestSync of a NodeActions::StopExecution.
    void Stop();

    // Any thread.
    [[nodiscard]] NodeStateInfo GetState();
    [[nodiscard]] uint64_t GetStateVersion();

    // Attaches an upstream pipe to input (port, index); its records and its
    // end reach the kernel in order. std::runtime_error
    // "Invalid port: <port> <index>" for an undeclared port or an index
    // beyond its bound.
    void ConnectInput(PipeReader reader, const std::string& port, uint64_t index);
    // Opens output (port, index) and returns the reader of its pipe.
    // std::runtime_error "Invalid port: <port> <index>", "Port already
    // connected", or "Node is shutting down" when the node is being destroyed.
    [[nodiscard]] PipeReader ConnectOutput(const std::string& port, uint64_t index);
    void DisconnectInput(const std::string& port, uint64_t index);
    void DisconnectOutput(const std::string& port, uint64_t index);
    // std::runtime_error "Cannot set Api to nullptr.  Use ClearApi instead."
    // for an empty api.
    void SetApi(std::shared_ptr<Api> api, uint64_t index);
    void ClearApi(uint64_t index);
    [[nodiscard]] std::shared_ptr<Api> GetApi() const;
    [[nodiscard]] bool IsValidInputPort(std::string_view port, uint64_t index) const;
    [[nodiscard]] bool IsValidOutputPort(std::string_view port, uint64_t index) const;

    // The number of connected output pipes (for tests and diagnostics).
    [[nodiscard]] std::size_t ConnectedOutputCount() const;

private:
    // Key of the input registrations: port name and the low 32 bits of the
    // pipe index.
    using InputKey = std::pair<std::string, int32_t>;

    // REQUIRES: mMailMutex held. True when the queue was empty before: the
    // caller then enables the mailbox task (a non-empty queue always has an
    // enabled task or an enabling sender on its way).
    bool QueueMail(Mail mail);
    void ProcessMailbox(Tasks::TaskHandle handle);
    void HandleMail(Mail& mail);
    void RefreshState();
    // REQUIRES: mStateMutex held.
    void SampleBacklog();
    std::shared_ptr<const ConvertableObject> SendRequestSyncForResult(const KernelRequest& request);
    bool IsPriorityMail(const Mail& mail) const;
    void SendOutput(std::string_view port, std::optional<uint64_t> pipeIndex, std::shared_ptr<const Data> data);
    void ConnectInputOnMailbox(const std::shared_ptr<PipeReader>& reader, const std::string& port, uint64_t index);

    // Guards mMail, mMailDisabled and mMailboxStarted.
    std::mutex mMailMutex;
    std::deque<Mail> mMail;
    DependencyInjector mInjector;
    std::unique_ptr<Kernel> mKernel;
    std::shared_ptr<Tasks::TaskExecutor> mTaskExecutor;
    KernelConfiguration mConfiguration;
    std::atomic<int64_t> mQueuedBytes{0};
    // Guards mLastChangeMs through mState.
    std::mutex mStateMutex;
    int64_t mLastChangeMs = 0;
    uint64_t mBacklogChanges = 0;
    std::string mName;
    int64_t mSampledQueuedBytes = 0;
    // Written only on the mailbox thread (under mStateMutex).
    uint64_t mStateVersion = 0;
    std::shared_ptr<const ConvertableObject> mState;
    PipeDock mExternalPipeDock;
    // Guards mConnectedOutputs: the list is changed on the mailbox pass and
    // read by senders on any thread, who copy the shared snapshot.
    mutable std::mutex mOutputsMutex;
    std::shared_ptr<const std::vector<Port>> mConnectedOutputs;
    Tasks::TaskHandle mMailboxTask;
    bool mMailDisabled = false;
    // Set (under mMailMutex) once the constructor has made mMailboxTask;
    // until then posted mail only queues.
    bool mMailboxStarted = false;
    std::map<InputKey, RegistrationHandle> mInputDataRegistrations;
    std::map<InputKey, RegistrationHandle> mInputDoneRegistrations;
};

} // namespace Varnel::Graph
