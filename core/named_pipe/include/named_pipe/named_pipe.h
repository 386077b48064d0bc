#pragma once

// An outbound byte stream from the server to one reader in another process.
// The caller stays in control of time: TryConnect never blocks, Write only
// queues bytes, Flush hands at most 1024 queued bytes per call to the system
// and waits only as long as its timeout allows; Cancel, from any thread, ends
// one such wait. One object serves one reader: once connected it never
// listens again. Instead of trying again and again, a user may ask to be told
// when trying again can succeed (NotifyWhenReady).
//
// Threads: TryConnect, Write, Flush, IsWritePending, GetQueuedByteCount and
// NotifyWhenReady come from one thread at a time; Cancel may come from any
// thread at any time.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace Varnel {

class NamedPipe {
public:
    virtual ~NamedPipe();

    // Advances the connection; true once a reader is connected.
    virtual bool TryConnect() = 0;
    // Queues the bytes; no system call.
    virtual void Write(const std::string& bytes) = 0;
    // Hands queued bytes to the system, one chunk per call. -1 waits without
    // limit for a write in flight, 0 only polls. True when nothing is queued
    // or in flight. std::runtime_error "Flush called when mConnected was
    // false" before a reader connected; a write error when the reader went
    // away (the bytes stay queued); "CreateEvent failed: ..." when a wait
    // needs Cancel's event and the system gives none.
    virtual bool Flush(int timeoutMs) = 0;
    // True while a write handed to the system has not completed.
    virtual bool IsWritePending() = 0;
    // Ends one wait of Flush: the current one, or else the next one.
    virtual void Cancel() = 0;
    // Bytes queued and not yet handed to the system.
    virtual std::size_t GetQueuedByteCount() = 0;
    // Calls `ready` once when TryConnect (before a reader connected) or Flush
    // (after) can make progress: a reader waits to be accepted, the
    // connection takes bytes again, or it failed. The call replaces a request
    // that has not fired yet; destroying the pipe ends it. `ready` runs on
    // another thread and must not use the pipe. This implementation calls
    // `ready` at once, on the calling thread: a pipe that cannot watch its
    // connection leaves its user to try again at its own pace.
    virtual void NotifyWhenReady(std::function<void()> ready);
};

// Where the pipe of `name` lives: a Unix domain socket named `name` in
// $XDG_RUNTIME_DIR, else in the system's temporary folder.
[[nodiscard]] std::filesystem::path GetNamedPipePath(const std::string& name);

// Removes the pipes in the pipe folder whose names start with `prefix`, that
// belong to this user and that no process listens on any more (left behind by
// a process that was killed). Others, and anything that is not a socket, stay.
void RemoveAbandonedNamedPipes(const std::string& prefix);

// The server end of the pipe `name` (for example "VarnelAnalyzer-7"),
// reachable only by processes of the same user. Throws std::runtime_error
// "CreateNamedPipeA failed, error: " + the system's text when it cannot be
// created, for example while another living pipe has that name.
[[nodiscard]] std::unique_ptr<NamedPipe> CreateNamedPipe(const std::string& name);

} // namespace Varnel
