#pragma once

// A pipe: the one-way channel that carries records (shared pointers to
// constant Data) from a writing side to exactly one reading side. It has no
// thread: every operation, and every callback it triggers, runs on the
// calling thread. Readers never block; they learn about new records,
// emptiness and the end of the stream through callbacks, or take records
// directly as they are pushed.
//
// Pipe is the writing end and the owner; PipeReader the reading end. Both
// share one state object, which lives as long as any handle to it.
//
// Modes:
//   queued  (from creation): Push appends to a queue; TryPop/Pop remove.
//   direct  (for good, from the first RegisterDataCallback): Push hands each
//           record to the data callbacks on the pushing thread; nothing is
//           queued or counted. Records queued before stay queued until popped.
//   done    (from the first SetDone, never left): in queued mode no further
//           push is accepted; in direct mode pushes are still delivered.
//   finished: done with an empty queue. The done callbacks run on entering it
//           (from SetDone or from the TryPop that removes the last record) and
//           again on every later SetDone.
//
// Connecting a reader for direct delivery without losing a record:
//   1. RegisterDataCallback(f);
//   2. drain what is queued: while (HasData()) f'(Pop());
//   3. RegisterDoneCallback(g).
// Every push that is not handed to f lands in the queue before step 1
// returns, so the drain of step 2 sees it; the end of the stream then reaches
// g exactly once after the last record. A push on another thread may reach f
// before step 2 has finished: a reader that needs the records in push order
// has f hold its records back until the drain is over, deciding under a lock
// of its own that the drain also takes (not held across step 1, since f runs
// under the data registry's lock).
//
// Locks and callbacks (any thread may call any operation):
//   - The pipe lock guards the queue, the byte count and the flags. It is
//     held only for constant-time work and never while a callback runs, so a
//     callback may call HasData, TryPop, Pop, CheckDone or the queries of its
//     own pipe, and Push on other pipes.
//   - Each kind of callback runs under its own registry's lock (see
//     graph/callback_provider.h), so the callbacks of one kind never overlap.
//   - Done callbacks also run under the pipe's done-announcement lock, which
//     RegisterDoneCallback holds while it decides between calling its
//     function at once and registering it; that is what makes the end reach
//     every done callback exactly once. Lock order: done-announcement lock,
//     then the done registry's lock, then the pipe lock. Hence a done
//     callback must not call SetDone or RegisterDoneCallback of its own pipe.
//   - A callback must not register callbacks of the kind that is running it.
//   - An exception thrown by a callback propagates out of the operation that
//     ran it (Push, TryPop, SetDone, RegisterDoneCallback); what the operation
//     had done before stays done and its remaining steps are skipped.

#include "graph_data/data.h"

#include "graph_data/callback_provider.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Varnel::Graph {

namespace Detail {
struct PipeInternals;
} // namespace Detail

class PipeReader;

class Pipe {
public:
    // A fresh, empty pipe in queued mode.
    Pipe();
    ~Pipe();
    // Copies are further handles on the same writing end.
    Pipe(const Pipe&);
    Pipe& operator=(const Pipe&);
    Pipe(Pipe&&) noexcept;
    Pipe& operator=(Pipe&&) noexcept;

    // Hands `record` to the data callbacks (direct mode) or appends it to the
    // queue, then runs the push callbacks and, when the queue turned
    // non-empty, the empty-changed callbacks. Throws std::runtime_error
    // "You may not push NULL data onto a pipe" for an empty pointer and "You
    // may not push data onto a pipe that has been marked as done" in queued
    // mode after SetDone; the pipe is unchanged then.
    void Push(DataPtr record);

    // Marks the pipe done. With nothing queued the done callbacks run at once
    // (on every call); otherwise they run from the TryPop that removes the
    // last record.
    void SetDone();

    // Runs `callback` whenever the queue turns empty or non-empty. The
    // callback carries no state: it asks HasData.
    [[nodiscard]] RegistrationHandle RegisterEmptyChangedCallback(std::function<void()> callback);
    // See PipeReader::RegisterDoneCallback.
    [[nodiscard]] RegistrationHandle RegisterDoneCallback(std::function<void()> callback);

    [[nodiscard]] bool HasData() const;
    // Done and nothing queued.
    [[nodiscard]] bool IsFinished() const;
    // A CheckDone call has seen the pipe done.
    [[nodiscard]] bool IsDoneObserved() const;
    // The summed SizeInBytes() of the queued records.
    [[nodiscard]] uint64_t GetQueuedBytes() const;

private:
    friend class PipeReader;
    std::shared_ptr<Detail::PipeInternals> mInternals;
};

// The one reading end of a pipe. Move-only.
class PipeReader {
public:
    // Becomes the reader of `pipe`. Throws std::runtime_error "A pipe can only
    // have one reader" while another reader of the pipe exists.
    explicit PipeReader(const Pipe& pipe);
    ~PipeReader();
    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    [[nodiscard]] bool HasData() const;
    // The oldest queued record, or an empty pointer. Removing the last record
    // runs the empty-changed callbacks, then (when done) the done callbacks.
    [[nodiscard]] DataPtr TryPop();
    // As TryPop; throws std::runtime_error "Pipe is empty" instead of
    // returning an empty pointer.
    [[nodiscard]] DataPtr Pop();
    // Whether the pipe is done; when it is, marks the end as observed.
    [[nodiscard]] bool CheckDone();

    // Switches the pipe to direct delivery for good: every later push reaches
    // `callback` (with its own copy of the pointer, on the pushing thread).
    // See the file comment for draining what was queued before.
    [[nodiscard]] RegistrationHandle RegisterDataCallback(
        std::function<void(DataPtr)> callback);
    // Runs `callback` after every queued push.
    [[nodiscard]] RegistrationHandle RegisterPushCallback(std::function<void()> callback);
    // On a finished pipe calls `callback` once, here, and returns an empty
    // handle; otherwise registers it to run when the pipe becomes finished
    // (and on every later SetDone). Either way the end is never missed.
    [[nodiscard]] RegistrationHandle RegisterDoneCallback(std::function<void()> callback);

private:
    std::shared_ptr<Detail::PipeInternals> mInternals;
};

} // namespace Varnel::Graph
