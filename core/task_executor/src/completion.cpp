#include "task_executor/completion.h"

#include "varnel_base/assertions.h"

#include <condition_variable>
#include <mutex>

namespace Varnel::Tasks {

namespace Detail {

struct CompletionState {
    // Guards every member below.
    std::mutex mMutex;
    std::condition_variable mReady;
    bool mSet = false;
    std::exception_ptr mError;
};

} // namespace Detail

Completion::Completion(std::shared_ptr<Detail::CompletionState> state)
    : mState(std::move(state))
{
}

void Completion::Wait() const
{
    VARNEL_ASSERT(mState != nullptr, "Waiting on an empty completion");
    std::unique_lock lock(mState->mMutex);
    mState->mReady.wait(lock, [this] { return mState->mSet; });
}

std::future_status Completion::WaitFor(std::chrono::steady_clock::duration timeout) const
{
    VARNEL_ASSERT(mState != nullptr, "Waiting on an empty completion");
    std::unique_lock lock(mState->mMutex);
    return mState->mReady.wait_for(lock, timeout, [this] { return mState->mSet; }) ? std::future_status::ready
                                                                                   : std::future_status::timeout;
}

void Completion::Get() const
{
    Wait();
    std::exception_ptr error;
    {
        std::lock_guard lock(mState->mMutex);
        error = mState->mError;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

CompletionSignal::CompletionSignal()
    : mState(std::make_shared<Detail::CompletionState>())
{
}

CompletionSignal::~CompletionSignal()
{
    if (!mState) {
        return;  // moved from
    }
    bool set = false;
    {
        std::lock_guard lock(mState->mMutex);
        set = mState->mSet;
    }
    if (!set) {
        Set(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    }
}

void CompletionSignal::SetDone() { Set(nullptr); }

void CompletionSignal::SetError(std::exception_ptr error) { Set(std::move(error)); }

void CompletionSignal::Set(std::exception_ptr error)
{
    {
        std::lock_guard lock(mState->mMutex);
        VARNEL_ASSERT(!mState->mSet, "A completion signal is set once");
        mState->mSet = true;
        mState->mError = std::move(error);
    }
    // Without a waiter this costs no system call.
    mState->mReady.notify_all();
}

} // namespace Varnel::Tasks
