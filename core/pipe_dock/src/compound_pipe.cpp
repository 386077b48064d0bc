#include "pipe_dock_internals.h"

namespace Varnel::Graph {

namespace Detail {

namespace {

// Marks the calling thread as the one transferring, for the life of a
// transfer, so that an end arriving from inside its own pops is held back.
class TransferScope {
public:
    explicit TransferScope(std::atomic<std::thread::id>& owner) : mOwner(owner)
    {
        mOwner.store(std::this_thread::get_id(), std::memory_order_release);
    }
    ~TransferScope() { mOwner.store(std::thread::id(), std::memory_order_release); }
    TransferScope(const TransferScope&) = delete;
    TransferScope& operator=(const TransferScope&) = delete;

private:
    std::atomic<std::thread::id>& mOwner;
};

} // namespace

CompoundPipeInternals::CompoundPipeInternals()
    : mStateChangedCallbacks(std::make_shared<CallbackProviderImplementation<std::function<void()>>>()),
      mFinishedCallbacks(std::make_shared<CallbackProviderImplementation<std::function<void()>>>())
{
    mOutputStateRegistration =
        mOutput.RegisterEmptyChangedCallback([this] { mStateChangedCallbacks->InvokeCallbacks(); });
    mOutputFinishedRegistration = mOutput.RegisterDoneCallback([this] { mFinishedCallbacks->InvokeCallbacks(); });
}

CompoundPipeInternals::~CompoundPipeInternals()
{
    mInputDataRegistration.Reset();
    mInputFinishedRegistration.Reset();
    mOutputFinishedRegistration.Reset();
    mOutputStateRegistration.Reset();
    mFinishedCallbacks.reset();
    mStateChangedCallbacks.reset();
}

void CompoundPipeInternals::ConnectInput(PipeReader&& reader)
{
    std::unique_lock inputLock(mInputMutex);
    mInputDataRegistration.Reset();
    mInputFinishedRegistration.Reset();
    {
        std::lock_guard transferLock(mTransferMutex);
        mInput.reset();
        mInput.emplace(std::move(reader));
    }
    // Subscribed before the drain and without the transfer lock: the pipe's
    // registries call back into Transfer and End, which take that lock. A
    // transfer that runs first takes the queued items in order, under the
    // same lock as the drain below.
    mInputDataRegistration = mInput->RegisterPushCallback([this] { Transfer(); });
    mInputFinishedRegistration = mInput->RegisterDoneCallback([this] { End(); });
    {
        std::lock_guard transferLock(mTransferMutex);
        TransferScope scope(mTransferOwner);
        std::vector<std::shared_ptr<const Data>> items;
        while (mInput->HasData()) {
            if (auto item = mInput->TryPop()) {
                items.push_back(std::move(item));
            }
        }
        if (mInput->CheckDone()) {
            mEndPending.store(true);
        }
        inputLock.unlock();
        for (auto& item : items) {
            mOutput.Push(std::move(item));
        }
    }
    ApplyPendingEnd();
}

void CompoundPipeInternals::Transfer()
{
    {
        std::lock_guard transferLock(mTransferMutex);
        TransferScope scope(mTransferOwner);
        while (mInput && mInput->HasData()) {
            if (auto item = mInput->TryPop()) {
                mOutput.Push(std::move(item));
            }
        }
    }
    ApplyPendingEnd();
}

void CompoundPipeInternals::End()
{
    mEndPending.store(true);
    // From inside a pop of a transfer on this thread: that transfer applies
    // the end once its items are pushed.
    if (mTransferOwner.load(std::memory_order_acquire) != std::this_thread::get_id()) {
        ApplyPendingEnd();
    }
}

void CompoundPipeInternals::ApplyPendingEnd()
{
    // Whoever holds the transfer lock when the end arrives applies it after
    // releasing; a thread that cannot take the lock leaves it to the holder,
    // which checks again after releasing. No thread waits for the lock here,
    // so the pipe's registry locks never wait on the transfer lock.
    while (mEndPending.load()) {
        std::unique_lock transferLock(mTransferMutex, std::try_to_lock);
        if (!transferLock.owns_lock()) {
            return;
        }
        if (mEndPending.exchange(false) && mInput && mInput->CheckDone()) {
            mOutput.SetDone();
        }
    }
}

void CompoundPipeInternals::DisconnectInput()
{
    std::lock_guard inputLock(mInputMutex);
    mInputDataRegistration.Reset();
    mInputFinishedRegistration.Reset();
    std::lock_guard transferLock(mTransferMutex);
    mInput.reset();
}

PipeReader CompoundPipeInternals::GetReader()
{
    return PipeReader(mOutput);
}

PipeState CompoundPipeInternals::GetState() const
{
    PipeState state;
    state.mHasData = mOutput.HasData();
    state.mIsFinished = mOutput.IsFinished();
    state.mDoneSeen = mOutput.IsDoneObserved();
    state.mQueuedBytes = mOutput.GetQueuedBytes();
    return state;
}

void CompoundPipeInternals::Push(std::shared_ptr<const Data>&& data)
{
    mOutput.Push(std::move(data));
}

void CompoundPipeInternals::Done()
{
    mOutput.SetDone();
}

RegistrationHandle CompoundPipeInternals::RegisterStateChangedCallback(std::function<void()> callback)
{
    return mStateChangedCallbacks->RegisterCallback(std::move(callback));
}

RegistrationHandle CompoundPipeInternals::RegisterFinishedCallback(std::function<void()> callback)
{
    return mFinishedCallbacks->RegisterCallback(std::move(callback));
}

} // namespace Detail

CompoundPipe::CompoundPipe() : mInternals(std::make_unique<Detail::CompoundPipeInternals>()) {}
CompoundPipe::~CompoundPipe() = default;
CompoundPipe::CompoundPipe(CompoundPipe&&) noexcept = default;
CompoundPipe& CompoundPipe::operator=(CompoundPipe&&) noexcept = default;

void CompoundPipe::ConnectInput(PipeReader&& reader)
{
    mInternals->ConnectInput(std::move(reader));
}

void CompoundPipe::DisconnectInput()
{
    mInternals->DisconnectInput();
}

PipeReader CompoundPipe::GetReader()
{
    return mInternals->GetReader();
}

PipeState CompoundPipe::GetState() const
{
    return mInternals->GetState();
}

void CompoundPipe::Push(std::shared_ptr<const Data>&& data)
{
    mInternals->Push(std::move(data));
}

void CompoundPipe::Done()
{
    mInternals->Done();
}

RegistrationHandle CompoundPipe::RegisterStateChangedCallback(std::function<void()> callback)
{
    return mInternals->RegisterStateChangedCallback(std::move(callback));
}

RegistrationHandle CompoundPipe::RegisterFinishedCallback(std::function<void()> callback)
{
    return mInternals->RegisterFinishedCallback(std::move(callback));
}

} // namespace Varnel::Graph
