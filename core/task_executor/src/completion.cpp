#include "task_executor/completion.h"

#include "task_executor/task_executor.h"
#include "task_executor/wake_flag.h"

#include "varnel_base/assertions.h"

#include <cstdint>
#include <limits>

namespace Varnel::Tasks {

namespace Detail {

struct CompletionState {
    // Set once. mError is written before, and read only after, it is set.
    WakeFlag mSet;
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
    mState->mSet.Wait();
}

std::future_status Completion::WaitFor(std::chrono::steady_clock::duration timeout) const
{
    VARNEL_ASSERT(mState != nullptr, "Waiting on an empty completion");
    const int64_t timeoutNs = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    const int64_t now = SteadyNowNanoseconds();
    const int64_t deadline =
        timeoutNs > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max() : now + timeoutNs;
    return mState->mSet.WaitUntil(deadline) ? std::future_status::ready : std::future_status::timeout;
}

void Completion::Get() const
{
    Wait();
    if (mState->mError) {
        std::rethrow_exception(mState->mError);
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
    if (!mState->mSet.IsSet()) {
        Set(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    }
}

void CompletionSignal::SetDone() { Set(nullptr); }

void CompletionSignal::SetError(std::exception_ptr error) { Set(std::move(error)); }

void CompletionSignal::Set(std::exception_ptr error)
{
    // Only the signal's owner sets it, so the error is written before anyone
    // may read it. Without a sleeping waiter this costs no system call.
    VARNEL_ASSERT(!mState->mSet.IsSet(), "A completion signal is set once");
    mState->mError = std::move(error);
    mState->mSet.Set();
}

} // namespace Varnel::Tasks
