#pragma once

// The place where the pipes of a graph are attached to one node's ports.
// For every connected port the dock keeps one compound pipe, a pipe end that
// belongs to the port and outlives the individual pipes attached to it.
//   - Output side: the node pushes outgoing data into the compound pipe's own
//     pipe; its reader goes to the downstream node.
//   - Input side: the compound pipe owns the upstream reader, moves what that
//     reader queues into its own pipe, mirrors the reader's end, and wakes the
//     dock's task "Task (PipeDock)", which hands a snapshot of every input
//     port's PipeState to the dock's listeners.
// There is no flow control: nothing is bounded, records are shared, never
// copied.
//
// Lock order, outermost first: the dock's mutex, a compound pipe's input
// mutex, its transfer mutex, then the pipes' and callback registries' own
// locks. The wake-up takes no lock of the dock.

#include "graph_data/data.h"
#include "graph_data/pipe.h"
#include "task_executor/dependency_injector.h"

#include "graph_data/callback_provider.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Varnel::Graph {

// A port name with a pipe index. Ordered by index first (unsigned), then by
// name (bytewise, a proper prefix first).
struct Port {
    std::string mName;
    uint64_t mIndex = 0;

    friend bool operator==(const Port& left, const Port& right)
    {
        return left.mIndex == right.mIndex && left.mName == right.mName;
    }
    friend bool operator<(const Port& left, const Port& right)
    {
        if (left.mIndex != right.mIndex) {
            return left.mIndex < right.mIndex;
        }
        return left.mName < right.mName;
    }
};

struct PipeState {
    bool mHasData = false;
    bool mIsFinished = false;
    bool mDoneSeen = false;
    uint64_t mQueuedBytes = 0;
};

namespace Detail {
class CompoundPipeInternals;
class PipeDockInternals;
} // namespace Detail

// Sole owner of one compound pipe; movable, never empty while in a dock.
// Every operation may be called from any thread.
class CompoundPipe {
public:
    CompoundPipe();
    ~CompoundPipe();
    CompoundPipe(CompoundPipe&&) noexcept;
    CompoundPipe& operator=(CompoundPipe&&) noexcept;
    CompoundPipe(const CompoundPipe&) = delete;
    CompoundPipe& operator=(const CompoundPipe&) = delete;

    // Attaches `reader` (must not be empty), replacing and releasing the
    // previous input. What the reader already holds moves into this pipe
    // first; a reader that is done finishes this pipe. Throws the pipe's push
    // error when this pipe is already done and the reader holds items.
    void ConnectInput(PipeReader&& reader);
    // Detaches and releases the input; this pipe keeps its items and state.
    void DisconnectInput();
    // A new reader of this pipe; std::runtime_error "A pipe can only have one
    // reader" while another reader exists.
    [[nodiscard]] PipeReader GetReader();
    [[nodiscard]] PipeState GetState() const;
    // The pipe's errors for null data and for data after Done.
    void Push(std::shared_ptr<const Data>&& data);
    void Done();
    // Runs when this pipe turns empty or non-empty.
    [[nodiscard]] RegistrationHandle RegisterStateChangedCallback(std::function<void()> callback);
    // Runs when this pipe is done and drained (again on every later Done).
    [[nodiscard]] RegistrationHandle RegisterFinishedCallback(std::function<void()> callback);

private:
    std::unique_ptr<Detail::CompoundPipeInternals> mInternals;
};

// A handle with shared ownership of one dock; copies share the dock. The dock
// is destroyed with its last handle: its task is cancelled (a running pass is
// waited for) before its pipes go.
class PipeDock {
public:
    // Throws VarnelException "Unable to obtain desired interface" without a
    // TaskExecutorProvider in the injector.
    explicit PipeDock(DependencyInjector injector);
    ~PipeDock();
    PipeDock(const PipeDock&);
    PipeDock& operator=(const PipeDock&);

    // Moves `reader` into the input compound pipe of (port, index), creating
    // it when needed, then wakes the dock task.
    void ConnectInput(PipeReader&& reader, const std::string& port, uint64_t index);
    // A new reader of the output compound pipe of (port, index), creating it
    // when needed.
    [[nodiscard]] PipeReader ConnectOutput(const std::string& port, uint64_t index);
    // Detaches and releases the reader of the input compound pipe of
    // (port, index); a port never connected gets an unsubscribed compound pipe.
    void DisconnectInput(const std::string& port, uint64_t index);
    // The output compound pipe of `port`, or null. Never creates. A compound
    // pipe stays at its address for the dock's life.
    [[nodiscard]] CompoundPipe* FindOutput(const Port& port);
    // Adds a state listener, called on the dock task with a snapshot of the
    // input ports after every wake-up. std::runtime_error "Cannot register a
    // nullptr function" for an empty function.
    [[nodiscard]] RegistrationHandle RegisterCallback(std::function<void(std::map<Port, PipeState>)> callback);
    [[nodiscard]] std::map<Port, PipeState> GetPipeStates() const;

private:
    std::shared_ptr<Detail::PipeDockInternals> mInternals;
};

} // namespace Varnel::Graph
