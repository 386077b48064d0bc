#pragma once

#include "pipe_dock/pipe_dock.h"

#include "task_executor/task_executor.h"
#include "task_executor/task_handle.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Varnel::Graph::Detail {

// The body of a CompoundPipe. Stays at one address: the callbacks it
// registers on its pipes refer to it.
class CompoundPipeInternals {
public:
    CompoundPipeInternals();
    ~CompoundPipeInternals();
    CompoundPipeInternals(const CompoundPipeInternals&) = delete;
    CompoundPipeInternals& operator=(const CompoundPipeInternals&) = delete;

    void ConnectInput(PipeReader&& reader);
    void DisconnectInput();
    PipeReader GetReader();
    PipeState GetState() const;
    void Push(std::shared_ptr<const Data>&& data);
    void Done();
    RegistrationHandle RegisterStateChangedCallback(std::function<void()> callback);
    RegistrationHandle RegisterFinishedCallback(std::function<void()> callback);

private:
    // Moves what mInput holds into mOutput. Runs on the thread that pushed
    // upstream.
    void Transfer();
    // The upstream pipe is done and drained. When the calling thread is in
    // the middle of a transfer (the end comes from inside its pop), the end
    // is held back until that transfer has pushed its items.
    void End();
    // Applies an end that arrived; takes the transfer lock only when free.
    // REQUIRES: mTransferMutex not held by the calling thread.
    void ApplyPendingEnd();

    // Guards replacing mInput and its two subscriptions.
    std::mutex mInputMutex;
    // Serialises moving items from mInput to mOutput, and ending mOutput.
    std::mutex mTransferMutex;
    // The thread holding mTransferMutex for a transfer, default id otherwise.
    std::atomic<std::thread::id> mTransferOwner{};
    // The upstream end arrived and is not yet applied to mOutput.
    std::atomic<bool> mEndPending{false};
    std::optional<PipeReader> mInput;
    Pipe mOutput;
    RegistrationHandle mInputDataRegistration;
    RegistrationHandle mInputFinishedRegistration;
    RegistrationHandle mOutputFinishedRegistration;
    RegistrationHandle mOutputStateRegistration;
    std::shared_ptr<CallbackProviderImplementation<std::function<void()>>> mStateChangedCallbacks;
    std::shared_ptr<CallbackProviderImplementation<std::function<void()>>> mFinishedCallbacks;
};

class PipeDockInternals {
public:
    explicit PipeDockInternals(DependencyInjector injector);
    ~PipeDockInternals();
    PipeDockInternals(const PipeDockInternals&) = delete;
    PipeDockInternals& operator=(const PipeDockInternals&) = delete;

    void ConnectInput(PipeReader&& reader, const std::string& port, uint64_t index);
    PipeReader ConnectOutput(const std::string& port, uint64_t index);
    void DisconnectInput(const std::string& port, uint64_t index);
    CompoundPipe* FindOutput(const Port& port);
    RegistrationHandle RegisterCallback(std::function<void(std::map<Port, PipeState>)> callback);
    std::map<Port, PipeState> GetPipeStates() const;

private:
    using StateCallbacks = CallbackProviderImplementation<std::function<void(std::map<Port, PipeState>)>>;

    // REQUIRES: mMutex held.
    CompoundPipe& FindOrCreateCompoundPipe(const Port& port);
    // Takes no lock: safe from any thread, also one holding mMutex.
    void WakeUp();
    void RunPass(Tasks::TaskHandle& handle);

    // Guards mInputs, mOutputs and mRegistrations.
    mutable std::mutex mMutex;
    DependencyInjector mInjector;
    std::shared_ptr<Tasks::TaskExecutor> mExecutor;
    std::shared_ptr<StateCallbacks> mStateCallbacks;
    std::map<Port, CompoundPipe> mInputs;
    std::map<Port, CompoundPipe> mOutputs;
    std::vector<RegistrationHandle> mRegistrations;
    std::atomic<int32_t> mPendingNotifications{0};
    Tasks::TaskHandle mTask;
};

} // namespace Varnel::Graph::Detail
