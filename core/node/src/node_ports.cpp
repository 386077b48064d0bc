/*
 * Connects and disconnects the node's ports and carries the kernel's output into the pipes.
 * Connection and API changes run as functors on the mailbox, so they never overlap the kernel's
 * handling of other mail, and the caller waits for them through SendMessageSync. Input pipes call
 * back into the node, which turns records and the end of the stream into mail. Output skips the
 * mailbox: SendOutput runs on the calling thread and works from a copy of the mConnectedOutputs
 * pointer.
 */
#include "node/node.h"

#include "node_trace.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

// A maxPipes of 0 means no bound. With maxPipes 2, indexes 0 and 1 pass and 2 fails; a port that
// is not declared fails with any index.
bool IsValidPort(const std::unordered_map<std::string, KernelPortSpec>& ports, std::string_view port,
                 uint64_t index)
{
    auto it = ports.find(std::string(port));
    return it != ports.end() && (it->second.maxPipes == 0 || index < it->second.maxPipes);
}

std::runtime_error InvalidPort(const std::string& port, uint64_t index)
{
    return std::runtime_error("Invalid port: " + port + " " + std::to_string(index));
}

// Matches the exact type only; a class derived from PipeDone would be sent on as an ordinary
// record.
bool IsPipeDone(const Data& data)
{
    return typeid(data) == typeid(PipeDone);
}

} // namespace

bool Node::IsValidInputPort(std::string_view port, uint64_t index) const
{
    return IsValidPort(mConfiguration.inputs, port, index);
}

bool Node::IsValidOutputPort(std::string_view port, uint64_t index) const
{
    return IsValidPort(mConfiguration.outputs, port, index);
}

// Gives the Api that the kernel returned from Initialize. SetApi and ClearApi do not change it,
// since they only pass their call to the kernel.
std::shared_ptr<Api> Node::GetApi() const
{
    return mConfiguration.api;
}

std::size_t Node::ConnectedOutputCount() const
{
    std::lock_guard lock(mOutputsMutex);
    return mConnectedOutputs->size();
}

void Node::ConnectInput(PipeReader reader, const std::string& port, uint64_t index)
{
    NodeTrace("{} <- Connect [{}, {}]", TypeNameOrEmpty(mKernel->GetTypeId()), port, index);
    if (!IsValidInputPort(port, index)) {
        throw InvalidPort(port, index);
    }
    // std::function needs a copyable callable, so the reader is moved into a shared_ptr that the
    // functor can copy.
    auto holder = std::make_shared<PipeReader>(std::move(reader));
    SendMessageSync(Event(Functor([this, holder, port, index] { ConnectInputOnMailbox(holder, port, index); })));
}

namespace {

// Keeps a new input's stream in order while the records already queued in
// its pipe are drained: records delivered directly meanwhile are held and
// queued right behind the drained ones.
struct InputGate {
    std::atomic<bool> mDraining{true};
    // Guards mHeld and the end of draining.
    std::mutex mMutex;
    std::vector<DataPtr> mHeld;
};

} // namespace

// Switches a pipe from being polled to delivering directly, without reordering. If the pipe holds
// A and B and C arrives during the drain, C waits in mHeld and the mailbox receives A, B, C; a
// later D goes straight to SendMessageAsync.
void Node::ConnectInputOnMailbox(const std::shared_ptr<PipeReader>& reader, const std::string& port, uint64_t index)
{
    const InputKey key{port, static_cast<int32_t>(static_cast<uint32_t>(index))};
    auto gate = std::make_shared<InputGate>();
    // Registered without any lock of this node held: the pipe calls back
    // under its registry's lock, and the callback takes the node's locks.
    mInputDataRegistrations[key] = reader->RegisterDataCallback([this, gate, port, index](DataPtr data) {
        if (gate->mDraining.load(std::memory_order_acquire)) {
            std::lock_guard lock(gate->mMutex);
            // Tested again under the lock because draining may have ended since the first test; a
            // record added to mHeld after that would never be queued.
            if (gate->mDraining.load(std::memory_order_relaxed)) {
                gate->mHeld.push_back(std::move(data));
                return;
            }
        }
        SendMessageAsync(PipeDataMail{port, index, std::move(data)});
    });
    // Everything queued before the registration is older than anything
    // delivered directly after it.
    std::vector<DataPtr> drained;
    while (reader->HasData()) {
        drained.push_back(reader->Pop());
    }
    int64_t bytes = 0;
    bool appended = false;
    {
        // Held until the flag is cleared, so no direct record can overtake the held ones. The
        // order is gate first, then mMailMutex; the callback releases the gate before it sends.
        std::lock_guard gateLock(gate->mMutex);
        {
            std::lock_guard lock(mMailMutex);
            const bool wasEmpty = mMail.empty();
            for (std::vector<DataPtr>* batch : {&drained, &gate->mHeld}) {
                for (DataPtr& data : *batch) {
                    bytes += static_cast<int64_t>(data->SizeInBytes());
                    Mail mail;
                    mail.mMessage = PipeDataMail{port, index, std::move(data)};
                    mMail.push_back(std::move(mail));
                    appended = true;
                }
            }
            if (appended && wasEmpty) {
                mMailboxTask.EnableTask();
            }
        }
        gate->mHeld.clear();
        gate->mDraining.store(false, std::memory_order_release);
    }
    mQueuedBytes.fetch_add(bytes);
    // Registered only after the waiting records are queued, so the PipeDone mail lands behind
    // them.
    mInputDoneRegistrations[key] = reader->RegisterDoneCallback([this, port, index] {
        NodeTrace("{} [{}, {}] Done", TypeNameOrEmpty(mKernel->GetTypeId()), port, index);
        SendMessageAsync(PipeDataMail{port, index, std::make_shared<PipeDone>()});
    });
    mExternalPipeDock.ConnectInput(std::move(*reader), port, index);
    // The records queued above cannot reach the kernel before this call, because this functor is
    // itself the mail being handled.
    mKernel->ConnectInputPipe(port, index);
}

PipeReader Node::ConnectOutput(const std::string& port, uint64_t index)
{
    NodeTrace("{} -> Connect [{}, {}]", TypeNameOrEmpty(mKernel->GetTypeId()), port, index);
    if (!IsValidOutputPort(port, index)) {
        throw InvalidPort(port, index);
    }
    std::optional<PipeReader> result;
    std::exception_ptr error;
    // Capturing locals by reference works because SendMessageSync returns only once the functor
    // has run or been destroyed. Errors are caught inside, since HandleMail would just log them.
    SendMessageSync(Event(Functor([&] {
        try {
            const Port key{port, index};
            std::shared_ptr<const std::vector<Port>> current;
            {
                std::lock_guard lock(mOutputsMutex);
                current = mConnectedOutputs;
            }
            if (std::find(current->begin(), current->end(), key) != current->end()) {
                throw std::runtime_error("Port already connected");
            }
            // The dock's pipe exists before the pair is published, so a
            // sender on another thread never finds a listed pair without it.
            result.emplace(mExternalPipeDock.ConnectOutput(port, index));
            // The list is replaced, never edited in place, so a sender still looping over the old
            // one is not disturbed.
            auto updated = std::make_shared<std::vector<Port>>(*current);
            updated->push_back(key);
            {
                std::lock_guard lock(mOutputsMutex);
                mConnectedOutputs = std::move(updated);
            }
            mKernel->ConnectOutputPipe(port, index);
        } catch (...) {
            error = std::current_exception();
        }
    })));
    if (error) {
        std::rethrow_exception(error);
    }
    // Neither a result nor an error means the functor never ran: the mail was refused or
    // discarded.
    if (!result) {
        throw std::runtime_error("Node is shutting down");
    }
    return std::move(*result);
}

void Node::DisconnectInput(const std::string& port, uint64_t index)
{
    NodeTrace("{} <- Disconnect [{}, {}]", TypeNameOrEmpty(mKernel->GetTypeId()), port, index);
    SendMessageSync(Event(Functor([this, port, index] {
        mExternalPipeDock.DisconnectInput(port, index);
        mKernel->DisconnectInputPipe(port, index);
    })));
}

void Node::DisconnectOutput(const std::string& port, uint64_t index)
{
    NodeTrace("{} -> Disconnect [{}, {}]", TypeNameOrEmpty(mKernel->GetTypeId()), port, index);
    SendMessageSync(Event(Functor([this, port, index] {
        const Port key{port, index};
        {
            std::lock_guard lock(mOutputsMutex);
            auto it = std::find(mConnectedOutputs->begin(), mConnectedOutputs->end(), key);
            if (it != mConnectedOutputs->end()) {
                auto updated = std::make_shared<std::vector<Port>>(*mConnectedOutputs);
                // The iterator belongs to the old list, so its offset is applied to the copy.
                updated->erase(updated->begin() + (it - mConnectedOutputs->begin()));
                mConnectedOutputs = std::move(updated);
            }
        }
        mKernel->DisconnectOutputPipe(port, index);
    })));
}

void Node::SetApi(std::shared_ptr<Api> api, uint64_t index)
{
    // Checked on the caller's thread, because an exception thrown inside the functor would not
    // reach the caller.
    if (!api) {
        throw std::runtime_error("Cannot set Api to nullptr.  Use ClearApi instead.");
    }
    SendMessageSync(Event(Functor([this, api, index] { mKernel->SetApi(api, index); })));
}

void Node::ClearApi(uint64_t index)
{
    SendMessageSync(Event(Functor([this, index] { mKernel->ClearApi(index); })));
}

void Node::SendOutput(std::string_view port, std::optional<uint64_t> pipeIndex, std::shared_ptr<const Data> data)
{
    // An empty record is not an end of stream; it is pushed like other data.
    const bool done = data && IsPipeDone(*data);
    if (pipeIndex) {
        NodeTrace("{} -> [{}, {}] {}", TypeNameOrEmpty(mKernel->GetTypeId()), port, *pipeIndex,
                  data ? TypeNameOrEmpty(data->GetTypeId()) : std::string());
        CompoundPipe* pipe = mExternalPipeDock.FindOutput(Port{std::string(port), *pipeIndex});
        // A record addressed to a pair without a pipe is dropped silently.
        if (pipe == nullptr) {
            return;
        }
        if (done) {
            pipe->Done();
        } else {
            pipe->Push(std::move(data));
        }
        return;
    }
    NodeTrace("{} -> [{}, *] {}", TypeNameOrEmpty(mKernel->GetTypeId()), port,
              data ? TypeNameOrEmpty(data->GetTypeId()) : std::string());
    // Only the pointer is copied under the lock. Pushing runs without it, because a push can call
    // into the receiving node, which takes its own locks.
    std::shared_ptr<const std::vector<Port>> outputs;
    {
        std::lock_guard lock(mOutputsMutex);
        outputs = mConnectedOutputs;
    }
    // With outputs (out, 0), (out, 1) and (log, 0), a send to out reaches the first two; with no
    // match the record is dropped.
    for (const Port& output : *outputs) {
        if (output.mName != port) {
            continue;
        }
        CompoundPipe* cp = mExternalPipeDock.FindOutput(output);
        VARNEL_ASSERT(cp != nullptr, "A pipe in mConnectedOutputs should always exist in mExternalPipeDock");
        if (done) {
            cp->Done();
        } else {
            // Each pipe gets its own pointer to the same record, so data stays valid for the next
            // pipe in the loop.
            auto copy = data;
            cp->Push(std::move(copy));
        }
    }
}

} // namespace Varnel::Graph
