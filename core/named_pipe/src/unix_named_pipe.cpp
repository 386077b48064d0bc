// The named pipe over a Unix domain socket. With descriptor_watcher.cpp, the
// platform code of the named-pipe library.

#include "named_pipe/named_pipe.h"

#include "descriptor_watcher.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Varnel {

namespace {

constexpr std::size_t kChunkBytes = 1024;
// Requested size of the connection's send buffer. It bounds what the kernel holds for a slow
// reader, beyond which send reports EAGAIN and bytes stay in this process.
constexpr int kBufferBytes = 16384;

// Decisions test only for Connected; the other two values lead to the same behaviour.
enum ConnectState : int32_t { NotConnected = 0, Connecting = 1, Connected = 2 };

std::string LastError()
{
    return Utilities::GetLastErrorMessage();
}

sockaddr_un AddressOf(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating zero must fit too, so a path as long as sun_path is already refused. With
    // Linux's 108 bytes, 107 characters are the most.
    if (text.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        throw std::runtime_error("CreateNamedPipeA failed, error: " + LastError());
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// True when something accepts connections at `address`: a living pipe.
// Whether a process listens on the socket file `path`. The kernel's table of
// Unix sockets answers without connecting: a probe connection would be taken
// by a living pipe as its one reader, and a blocking connect to a listener
// whose backlog is full waits until that listener accepts, possibly forever.
// Without the table, a non-blocking probe decides.
bool IsListening(const sockaddr_un& address)
{
    if (std::ifstream table("/proc/net/unix"); table) {
        // "Num RefCount Protocol Flags Type St Inode Path"; a listening
        // socket has __SO_ACCEPTCON (0x10000) in its flags.
        constexpr unsigned long kAcceptingConnections = 0x10000;
        const std::string_view wanted(address.sun_path);
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, references, protocol, flags, type, state, inode;
            // The seven columns before the path are read only to get past them, except the flags.
            // A line that lacks any of them cannot match.
            if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode)) {
                continue;
            }
            std::string path;
            // Takes the rest of the line, so a path with spaces stays whole. A socket without a
            // path leaves this empty.
            std::getline(fields >> std::ws, path);
            if (path == wanted && (std::strtoul(flags.c_str(), nullptr, 16) & kAcceptingConnections) != 0) {
                return true;
            }
        }
        return false;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        // Without a probe the answer is unknown; "listening" is the answer that keeps callers from
        // removing the file.
        return true;
    }
    // Only a refused connection proves that nobody listens. Other errors, such as EAGAIN from a
    // full backlog, count as listening. errno is read only when connect failed.
    const bool listening = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
                           errno != ECONNREFUSED;
    ::close(probe);
    return listening;
}

// Bytes go from mQueue through mWriteBuffer, which holds at most one chunk, into the socket. The
// listener exists until a reader is accepted, the connection from then on, so at most one of the
// two descriptors is open.
class UnixNamedPipe final : public NamedPipe {
public:
    explicit UnixNamedPipe(const std::string& name) : mPath(GetNamedPipePath(name))
    {
        try {
            Listen();
        } catch (...) {
            // The destructor does not run when the constructor throws, so the listener and a
            // socket file already bound are released here.
            CloseAll();
            throw;
        }
    }

    ~UnixNamedPipe() override { CloseAll(); }

    UnixNamedPipe(const UnixNamedPipe&) = delete;
    UnixNamedPipe& operator=(const UnixNamedPipe&) = delete;

    bool TryConnect() override
    {
        if (mConnectState == Connected) {
            return true;
        }
        const int connection = ::accept4(mListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) {
            // No reader yet, a signal, or a reader that left before it was accepted: all mean "try
            // again later", not failure.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                mConnectState = Connecting;
                return false;
            }
            mConnectState = NotConnected;
            throw std::runtime_error("ConnectNamedPipe unknown error: " + LastError());
        }
        ucred peer{};
        socklen_t length = sizeof(peer);
        // The kernel reports the user of the connecting process, so the check does not depend on
        // anything the reader sends. If the credentials cannot be read, the reader is refused as
        // well.
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
            VARNEL_LOG_WARN(Loggers::main, "Refused a reader of another user on {}", mPath.string());
            ::close(connection);
            // The listener stays open, so a reader of the right user can still connect later.
            mConnectState = Connecting;
            return false;
        }
        ::setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof(kBufferBytes));
        mConnection = connection;
        mConnectState = Connected;
        // One pipe serves one reader: stop listening.
        if (mWatcher) {
            // Has to come before the close: the number could be given to a new descriptor while
            // the watcher still has an entry for it.
            mWatcher->Unwatch(mListener);
        }
        ::close(mListener);
        mListener = -1;
        ::unlink(mPath.c_str());
        return true;
    }

    void Write(const std::string& bytes) override { mQueue.insert(mQueue.end(), bytes.begin(), bytes.end()); }

    // First finishes the write in flight, if there is one, then sends the next chunk. With 3000
    // bytes queued and a willing socket, three calls send 1024, 1024 and 952 bytes, and only the
    // third returns true.
    bool Flush(int timeoutMs) override
    {
        if (mConnectState != Connected) {
            throw std::runtime_error("Flush called when mConnected was false");
        }
        if (mWritePending) {
            // A timeout is not told apart from readiness: the send below does not block and
            // reports EAGAIN if there is still no room.
            if (WaitWritable(timeoutMs) == WaitResult::Cancelled) {
                return false;
            }
            const std::size_t size = mWriteBuffer.size();
            // MSG_NOSIGNAL turns a vanished reader into an EPIPE error; without it SIGPIPE would
            // by default end the process.
            const ssize_t written = ::send(mConnection, mWriteBuffer.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    return false;
                }
                throw std::runtime_error("unknown error for write, GetOverlappedResult: " + LastError());
            }
            // The socket may take only part. If 300 of 1024 bytes go, the other 724 stay in front
            // and the write remains pending.
            mWriteBuffer.erase(0, static_cast<std::size_t>(written));
            if (!mWriteBuffer.empty()) {
                return false;
            }
            mWritePending = false;
        }
        if (mQueue.empty() && mWriteBuffer.empty()) {
            return true;
        }
        // The buffer can still hold bytes here when an earlier send failed with an error. They
        // count towards the chunk and go first, which keeps the stream in order. The buffer never
        // exceeds a chunk, so the subtraction below cannot wrap.
        const std::size_t chunk = std::min(mQueue.size() + mWriteBuffer.size(), kChunkBytes);
        const std::size_t take = chunk - mWriteBuffer.size();
        mWriteBuffer.append(mQueue.begin(), mQueue.begin() + static_cast<std::ptrdiff_t>(take));
        mQueue.erase(mQueue.begin(), mQueue.begin() + static_cast<std::ptrdiff_t>(take));
        const ssize_t written = ::send(mConnection, mWriteBuffer.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            // The chunk stays in mWriteBuffer, already taken off the queue, and the next Flush
            // resumes it.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                mWritePending = true;
                return false;
            }
            // Saved first, since building the message may change errno.
            const int code = errno;
            throw std::runtime_error("unknown WriteFile error: " + std::to_string(code) + "; " +
                                     Utilities::GetSystemErrorMessage(static_cast<uint32_t>(code)));
        }
        mWriteBuffer.erase(0, static_cast<std::size_t>(written));
        if (!mWriteBuffer.empty()) {
            // The socket took part of the chunk; the rest is the write in flight.
            mWritePending = true;
            return false;
        }
        return mQueue.empty();
    }

    bool IsWritePending() override { return mWritePending; }

    // Signals through an eventfd, whose counter keeps the signal until a wait reads it. Several
    // calls before that add up in the counter and are consumed by one read, so they end one wait
    // together.
    void Cancel() override
    {
        int event = -1;
        try {
            event = CancelEvent(true);
        } catch (const std::runtime_error& error) {
            VARNEL_LOG_WARN(Loggers::main, "Cannot cancel a wait of {}: {}", mPath.string(), error.what());
            return;
        }
        const uint64_t one = 1;
        (void)!::write(event, &one, sizeof(one));
    }

    // Bytes of a write in flight sit in mWriteBuffer and are not counted.
    std::size_t GetQueuedByteCount() override { return mQueue.size(); }

    void NotifyWhenReady(std::function<void()> ready) override
    {
        if (!mWatcher) {
            mWatcher = DescriptorWatcher::Acquire();
        }
        // Before a reader connects, progress means a connection waiting on the listener;
        // afterwards it means room in the send buffer. A connection that already has room
        // therefore fires right away.
        if (mConnectState == Connected) {
            mWatcher->Watch(mConnection, DescriptorWatcher::Readiness::Writable, std::move(ready));
        } else {
            mWatcher->Watch(mListener, DescriptorWatcher::Readiness::Readable, std::move(ready));
        }
    }

private:
    enum class WaitResult { Ready, Cancelled, TimedOut };

    void Listen()
    {
        const sockaddr_un address = AddressOf(mPath);
        mListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (mListener < 0) {
            throw std::runtime_error("CreateNamedPipeA failed, error: " + LastError());
        }
        if (::bind(mListener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            // A socket file left behind by a process that ended is reused; a
            // living pipe of the same name is not.
            bool reused = false;
            if (errno == EADDRINUSE) {
                if (IsListening(address)) {
                    // The check may have changed errno, and the message below is built from it.
                    errno = EADDRINUSE;
                } else {
                    // Bind refuses any existing path, even a dead socket's, so the file has to go
                    // before the second attempt.
                    reused = ::unlink(mPath.c_str()) == 0 &&
                             ::bind(mListener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
                }
            }
            if (!reused) {
                throw std::runtime_error("CreateNamedPipeA failed, error: " + LastError());
            }
        }
        // From here on the file is this pipe's own, and CloseAll may remove it. After a failed
        // bind the flag stays false, which protects a living pipe of the same name.
        mBound = true;
        // The mode is narrowed before listen: until then connects are refused, so no other user
        // can slip in while the file still has its default mode.
        if (::chmod(mPath.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(mListener, 1) != 0) {
            throw std::runtime_error("CreateNamedPipeA failed, error: " + LastError());
        }
    }

    // The event that Cancel signals, created by the first Cancel or the first
    // Flush that may wait: most pipes never need one. -1 when there is none
    // and `create` is false. Throws std::runtime_error "CreateEvent failed: "
    // with the system's text.
    int CancelEvent(bool create)
    {
        // Cancel may run on another thread at the same moment as Flush; the lock makes both use
        // one event.
        std::lock_guard lock(mCancelEventMutex);
        if (mCancelEvent < 0 && create) {
            mCancelEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (mCancelEvent < 0) {
                throw std::runtime_error("CreateEvent failed: " + LastError());
            }
        }
        return mCancelEvent;
    }

    WaitResult WaitWritable(int timeoutMs)
    {
        // A mere poll does not create the event, but it still looks at one that exists, so a
        // stored Cancel can also end a Flush(0) with a write in flight.
        const int event = CancelEvent(timeoutMs != 0);
        pollfd fds[2] = {{mConnection, POLLOUT, 0}, {event, POLLIN, 0}};
        const int ready = ::poll(fds, event < 0 ? 1 : 2, timeoutMs < 0 ? -1 : timeoutMs);
        // Cancel wins when both descriptors are ready. The read sets the counter back to zero, so
        // the following wait is not ended too.
        if (ready > 0 && event >= 0 && (fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)!::read(event, &count, sizeof(count));
            return WaitResult::Cancelled;
        }
        // A poll that fails, for example on a signal, is treated like a timeout.
        return ready > 0 ? WaitResult::Ready : WaitResult::TimedOut;
    }

    void CloseAll()
    {
        // Unwatch returns once a running callback has ended, so none is active when the
        // descriptors close.
        if (mWatcher) {
            for (const int descriptor : {mConnection, mListener}) {
                if (descriptor >= 0) {
                    mWatcher->Unwatch(descriptor);
                }
            }
        }
        if (mConnection >= 0) {
            ::close(mConnection);
            mConnection = -1;
        }
        if (mListener >= 0) {
            ::close(mListener);
            mListener = -1;
        }
        // TryConnect removed the file on connecting, and a new pipe may have taken the name since;
        // removing it again would cut that pipe off from its reader.
        if (mBound && mConnectState != Connected) {
            ::unlink(mPath.c_str());
        }
        if (mCancelEvent >= 0) {
            ::close(mCancelEvent);
            mCancelEvent = -1;
        }
    }

    std::filesystem::path mPath;
    int mListener = -1;
    int mConnection = -1;
    std::mutex mCancelEventMutex;  // guards mCancelEvent until CloseAll
    int mCancelEvent = -1;
    bool mBound = false;
    int32_t mConnectState = NotConnected;
    bool mWritePending = false;
    std::deque<char> mQueue;
    // The chunk being sent; not empty while mWritePending is true.
    std::string mWriteBuffer;
    // Set by the first NotifyWhenReady; its watches end before their
    // descriptors close.
    std::shared_ptr<DescriptorWatcher> mWatcher;
};

} // namespace

std::filesystem::path GetNamedPipePath(const std::string& name)
{
    if (auto runtime = Utilities::GetEnvironmentVariable("XDG_RUNTIME_DIR")) {
        return std::filesystem::path(*runtime) / name;
    }
    return std::filesystem::temp_directory_path() / name;
}

void RemoveAbandonedNamedPipes(const std::string& prefix)
{
    std::error_code error;
    // The prefix serves as a file name only to find the folder: "VarnelAnalyzer-" under
    // /run/user/1000 gives /run/user/1000.
    const std::filesystem::path folder = GetNamedPipePath(prefix).parent_path();
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (path.filename().string().rfind(prefix, 0) != 0) {
            continue;
        }
        struct stat status {};
        // lstat does not follow links, so a symbolic link to a socket is not taken for one.
        if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) {
            continue;
        }
        sockaddr_un address{};
        // A path too long for a socket address cannot be checked; it is skipped and the sweep goes
        // on.
        try {
            address = AddressOf(path);
        } catch (const std::runtime_error&) {
            continue;
        }
        if (!IsListening(address) && ::unlink(path.c_str()) == 0) {
            VARNEL_LOG_INFO(Loggers::main, "Removed the abandoned pipe {}", path.string());
        }
    }
}

std::unique_ptr<NamedPipe> CreateNamedPipe(const std::string& name)
{
    return std::make_unique<UnixNamedPipe>(name);
}

} // namespace Varnel
