#pragma once

#include "task_executor/completion.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_handle.h"

#include "varnel_base/assertions.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Varnel {

namespace Detail {
// The operating system's id of the calling thread; never 0.
uint32_t CurrentOsThreadId();
} // namespace Detail

// Serialises work for one owner on a task executor: any thread sends messages
// of type T, and the handler receives them one at a time, in the order they
// were sent, never two at once, on whichever worker runs the mailbox's
// repeating task. One run of the task drains the queue, then the task is
// disabled until the next message.
//
// The mailbox must stay at one address for its whole life (its task refers to
// it). Destroying it cancels the task, waiting for a running handler; messages
// still queued are dropped unhandled and their completions report
// std::future_errc::broken_promise. It must not be destroyed from inside its
// own handler (asserted), and must receive no messages once destruction has
// begun.
//
// Lock order: mMutex before the task's mutex.
template <typename T>
class Mailbox {
public:
    // The handler must not be empty (asserted). Nothing runs until the first
    // message.
    Mailbox(Tasks::TaskExecutor& executor, std::function<void(T)> handler)
        : mHandleMailFn(std::move(handler))
    {
        VARNEL_ASSERT(mHandleMailFn);
        mTask = executor.CreateRepeatingTask(
            [this](Tasks::TaskHandle& handle) { ProcessMail(handle); }, nullptr, 0, 0);
    }

    ~Mailbox()
    {
        VARNEL_ASSERT(!mTask.IsRunningOnCurrentThread(),
                      "A mailbox must not be destroyed from inside its own handler");
        mTask.CancelTask();
    }

    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Queues the message. The completion becomes ready once the handler has
    // dealt with it. With captureExceptions, an exception from the handler is
    // stored in the completion; without, it ends the process. Waiting on the
    // completion from inside the handler never ends.
    Tasks::Completion Send(T message, bool captureExceptions)
    {
        Tasks::CompletionSignal done;
        Tasks::Completion completion = done.GetCompletion();
        Queue(Envelope{std::move(done), std::move(message), captureExceptions});
        return completion;
    }

    // Cancels the task, waiting for a running handler (not from inside the
    // handler: asserted). Messages sent afterwards stay queued, unhandled,
    // until destruction. For owners that must stop the handler before they
    // free what it uses.
    void Stop()
    {
        VARNEL_ASSERT(!mTask.IsRunningOnCurrentThread(), "A mailbox must not be stopped from inside its own handler");
        mTask.CancelTask();
    }

    // Queues the message with no completion, in the same order as Send: for
    // senders that never wait, the handler's run then costs no completion
    // signal. An exception from the handler ends the process.
    void Post(T message)
    {
        Queue(Envelope{std::nullopt, std::move(message), false});
    }

    // True on the thread that started the latest run; reliable only when
    // called from within the handler.
    bool IsOnMailboxThread() const
    {
        return mThreadId.load() == Detail::CurrentOsThreadId();
    }

private:
    struct Envelope {
        // Empty for posted messages.
        std::optional<Tasks::CompletionSignal> mDone;
        T mMessage;
        bool mCaptureExceptions;
    };

    void Queue(Envelope envelope)
    {
        bool wasEmpty = false;
        {
            std::lock_guard lock(mMutex);
            wasEmpty = mQueue.empty();
            mQueue.push_back(std::move(envelope));
        }
        // The task is disabled only under mMutex with the queue empty, so a
        // message queued behind others is covered by the EnableTask of the
        // sender that found the queue empty.
        if (wasEmpty) {
            mTask.EnableTask();
        }
    }

    // One run drains the queue. Messages are taken over in batches, one lock
    // per batch, and handled in order; messages sent meanwhile are handled in
    // the same run. The queue and the batch swap their storage, so a steady
    // stream of messages reuses the same memory instead of allocating.
    void ProcessMail(Tasks::TaskHandle& handle)
    {
        mThreadId.store(Detail::CurrentOsThreadId());
        std::vector<Envelope> batch;
        for (;;) {
            {
                std::lock_guard lock(mMutex);
                if (batch.capacity() > kKeptCapacity) {
                    batch = std::vector<Envelope>();
                }
                batch.swap(mQueue);
                if (batch.empty()) {
                    // Under mMutex: a Send that queues after this finds the
                    // task RunningDisabled or Disabled and enables it again.
                    handle.DisableTask();
                    return;
                }
            }
            for (Envelope& envelope : batch) {
                Deliver(envelope);
            }
            batch.clear();
        }
    }

    void Deliver(Envelope& envelope)
    {
        if (envelope.mCaptureExceptions) {
            try {
                mHandleMailFn(std::move(envelope.mMessage));
                envelope.mDone->SetDone();
            } catch (...) {
                envelope.mDone->SetError(std::current_exception());
            }
        } else {
            mHandleMailFn(std::move(envelope.mMessage));
            if (envelope.mDone) {
                envelope.mDone->SetDone();
            }
        }
    }

    std::function<void(T)> mHandleMailFn;
    Tasks::TaskHandle mTask;
    // Guards mQueue.
    std::mutex mMutex;
    std::vector<Envelope> mQueue;
    // Queue storage kept between batches, in messages.
    static constexpr std::size_t kKeptCapacity = 65536;
    // Thread that started the latest run; 0 before the first.
    std::atomic<uint32_t> mThreadId{0};
};

} // namespace Varnel
