#pragma once

// A one-shot signal from the thread that did some work to the thread
// that waits for it: the counterpart of std::promise<void>/std::future<void>
// for mail. Making a std::future ready always costs a system call (its
// once-flag wakes possible waiters whether or not there are any);
// CompletionSignal wakes the waiting thread only when one waits.
//
// One CompletionSignal and any number of Completions share one state. The
// signal is set once, from any thread; Completions are waited on from any
// threads.

#include <chrono>
#include <exception>
#include <future>
#include <memory>

namespace Varnel::Tasks {

namespace Detail {
struct CompletionState;
} // namespace Detail

class Completion {
public:
    // Not valid: waiting on it is an assertion failure.
    Completion() = default;

    [[nodiscard]] bool Valid() const { return mState != nullptr; }
    // Waits until the signal was set or dropped.
    void Wait() const;
    // ready, or timeout when the deadline passed first.
    [[nodiscard]] std::future_status WaitFor(std::chrono::steady_clock::duration timeout) const;
    // Waits, then rethrows the stored exception; a signal dropped unset
    // throws std::future_error(std::future_errc::broken_promise).
    void Get() const;

private:
    friend class CompletionSignal;
    explicit Completion(std::shared_ptr<Detail::CompletionState> state);

    std::shared_ptr<Detail::CompletionState> mState;
};

class CompletionSignal {
public:
    CompletionSignal();
    // Unset, the signal is set as dropped (see Completion::Get).
    ~CompletionSignal();
    CompletionSignal(CompletionSignal&&) noexcept = default;
    CompletionSignal& operator=(CompletionSignal&&) = delete;
    CompletionSignal(const CompletionSignal&) = delete;
    CompletionSignal& operator=(const CompletionSignal&) = delete;

    [[nodiscard]] Completion GetCompletion() const { return Completion(mState); }
    // Each sets the signal; setting it twice is an assertion failure.
    void SetDone();
    void SetError(std::exception_ptr error);

private:
    void Set(std::exception_ptr error);

    std::shared_ptr<Detail::CompletionState> mState;
};

} // namespace Varnel::Tasks
