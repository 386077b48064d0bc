/*
 * Keeps the input and output pipes of a dock, one per port, and tells listeners about the inputs.
 * A change registered on an input pipe reaches WakeUp, which counts it and enables a repeating
 * executor task. Each pass of that task takes one count and hands the listeners a fresh snapshot.
 * One mutex guards the pipe maps, while the counter and the task are used without it.
 */
#include "pipe_dock/pipe_dock.h"

#include "pipe_dock_internals.h"

#include "task_executor/task_executor_provider.h"

namespace Varnel::Graph {

namespace Detail {

PipeDockInternals::PipeDockInternals(DependencyInjector injector)
    : mInjector(std::move(injector)),
      mExecutor(mInjector.Get<TaskExecutorProvider>()->GetGeneralExecutor()),
      mStateCallbacks(std::make_shared<StateCallbacks>())
{
    // RunPass works on the handle it is given, so a pass does not depend on mTask being assigned
    // yet.
    mTask = mExecutor->CreateRepeatingTask([this](Tasks::TaskHandle& handle) { RunPass(handle); },
                                           "Task (PipeDock)", 0, 0);
}

PipeDockInternals::~PipeDockInternals()
{
    mTask.CancelTask();
    // The pipe callbacks call WakeUp, which uses mTask, so they are unregistered before that
    // handle is replaced below.
    for (RegistrationHandle& registration : mRegistrations) {
        registration.Reset();
    }
    mTask = Tasks::TaskHandle();
    mRegistrations.clear();
    mOutputs.clear();
    mInputs.clear();
}

CompoundPipe& PipeDockInternals::FindOrCreateCompoundPipe(const Port& port)
{
    auto it = mInputs.find(port);
    if (it != mInputs.end()) {
        return it->second;
    }
    CompoundPipe& pipe = mInputs.emplace(port, CompoundPipe()).first->second;
    // Registered only when the pipe is created here, so connecting another reader to the same port
    // does not add a second pair of callbacks.
    mRegistrations.push_back(pipe.RegisterStateChangedCallback([this] { WakeUp(); }));
    mRegistrations.push_back(pipe.RegisterFinishedCallback([this] { WakeUp(); }));
    return pipe;
}

void PipeDockInternals::WakeUp()
{
    // Counted before enabling: a pass that ran in between the other way round would find zero,
    // disable the task and leave this notification waiting.
    mPendingNotifications.fetch_add(1, std::memory_order_seq_cst);
    mTask.EnableTask();
}

void PipeDockInternals::ConnectInput(PipeReader&& reader, const std::string& port, uint64_t index)
{
    const Port key{port, index};
    {
        std::lock_guard lock(mMutex);
        FindOrCreateCompoundPipe(key).ConnectInput(std::move(reader));
    }
    // Connecting an empty reader need not change the pipe's state, so the listeners are woken
    // explicitly.
    WakeUp();
}

PipeReader PipeDockInternals::ConnectOutput(const std::string& port, uint64_t index)
{
    const Port key{port, index};
    std::lock_guard lock(mMutex);
    auto it = mOutputs.find(key);
    if (it == mOutputs.end()) {
        it = mOutputs.emplace(key, CompoundPipe()).first;
    }
    return it->second.GetReader();
}

void PipeDockInternals::DisconnectInput(const std::string& port, uint64_t index)
{
    const Port key{port, index};
    std::lock_guard lock(mMutex);
    auto it = mInputs.find(key);
    if (it == mInputs.end()) {
        it = mInputs.emplace(key, CompoundPipe()).first;
    }
    it->second.DisconnectInput();
}

CompoundPipe* PipeDockInternals::FindOutput(const Port& port)
{
    std::lock_guard lock(mMutex);
    auto it = mOutputs.find(port);
    // Map nodes keep their address and outputs are erased only in the destructor, so the pointer
    // outlives the lock but not the internals.
    return it == mOutputs.end() ? nullptr : &it->second;
}

RegistrationHandle PipeDockInternals::RegisterCallback(std::function<void(std::map<Port, PipeState>)> callback)
{
    return mStateCallbacks->RegisterCallback(std::move(callback));
}

std::map<Port, PipeState> PipeDockInternals::GetPipeStates() const
{
    std::map<Port, PipeState> states;
    std::lock_guard lock(mMutex);
    for (const auto& [port, pipe] : mInputs) {
        states.emplace(port, pipe.GetState());
    }
    return states;
}

void PipeDockInternals::RunPass(Tasks::TaskHandle& handle)
{
    // Disabled before the count is read, so a WakeUp arriving from here on enables the task again
    // instead of being wiped out.
    handle.DisableTask();
    if (mPendingNotifications.load(std::memory_order_acquire) == 0) {
        return;
    }
    // With two notifications pending, the first pass leaves 1 and enables another pass; the second
    // leaves 0 and the task stays disabled.
    if (mPendingNotifications.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) {
        handle.EnableTask();
    }
    // GetPipeStates has released mMutex by the time the listeners run, so they can call back into
    // the dock without deadlocking on it.
    mStateCallbacks->InvokeCallbacks(GetPipeStates());
}

} // namespace Detail

PipeDock::PipeDock(DependencyInjector injector)
    : mInternals(std::make_shared<Detail::PipeDockInternals>(std::move(injector)))
{
}

PipeDock::~PipeDock() = default;
// Copies share one set of internals, so a port connected through one copy is visible through the
// others.
PipeDock::PipeDock(const PipeDock&) = default;
PipeDock& PipeDock::operator=(const PipeDock&) = default;

void PipeDock::ConnectInput(PipeReader&& reader, const std::string& port, uint64_t index)
{
    mInternals->ConnectInput(std::move(reader), port, index);
}

PipeReader PipeDock::ConnectOutput(const std::string& port, uint64_t index)
{
    return mInternals->ConnectOutput(port, index);
}

void PipeDock::DisconnectInput(const std::string& port, uint64_t index)
{
    mInternals->DisconnectInput(port, index);
}

CompoundPipe* PipeDock::FindOutput(const Port& port)
{
    return mInternals->FindOutput(port);
}

RegistrationHandle PipeDock::RegisterCallback(std::function<void(std::map<Port, PipeState>)> callback)
{
    return mInternals->RegisterCallback(std::move(callback));
}

std::map<Port, PipeState> PipeDock::GetPipeStates() const
{
    return mInternals->GetPipeStates();
}

} // namespace Varnel::Graph
