#include "test_support/loopback_http_server.h"

#include <fmt/core.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace Varnel::Testing {
namespace {

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Waits until `fd` is readable or the wake pipe fires; false on wake or error.
bool WaitReadable(int fd, int wakeFd)
{
    // Nothing reads the byte out of the wake pipe, so once written it stays readable and ends this
    // wait in every thread that polls, now or later.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (true) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // The wake pipe wins even if data is waiting too. POLLHUP counts as readable so that the
        // caller goes on to recv and sees the end of the stream there.
        return ready > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0;
    }
}

bool SendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, a client that has already closed its end would raise SIGPIPE and
        // by default kill the test process. One send may take part of the data, so the loop drops
        // what was sent and goes on with the rest.
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

const char* ReasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Other codes still get a well-formed status line: 418 is sent as "HTTP/1.1 418 Status".
    default: return "Status";
    }
}

} // namespace

std::string GzipCompress(std::string_view text)
{
    z_stream stream{};
    // 15 is the largest window size in bits; adding 16 makes zlib write a gzip header and trailer
    // instead of its own format.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound gives the worst-case output size, so a single deflate call with Z_FINISH has
    // room to complete and no output loop is needed.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    // Trims the buffer to the bytes written. The result is checked after deflateEnd so that the
    // stream is released on the failure path too.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

LoopbackHttpServer::LoopbackHttpServer()
{
    if (::pipe(mWakePipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which asks the kernel for a free one; getsockname below reads back the
    // port it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (mListenFd < 0 || ::bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(mListenFd, 64) != 0 ||
        ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
    }
    mPort = ntohs(address.sin_port);
    // Started last, because the accept thread uses the listening socket and the wake pipe at once.
    mAcceptThread = std::thread([this] { AcceptLoop(); });
}

// Waits for every connection thread, so a handler that blocks has to be let go before the server
// is destroyed. The descriptors are closed last, once no thread can poll them.
LoopbackHttpServer::~LoopbackHttpServer()
{
    (void)::write(mWakePipe[1], "x", 1);
    // After this join no new connection can be added, so the list taken below is complete.
    mAcceptThread.join();
    std::vector<std::thread> connections;
    {
        // The list is moved out and joined without the lock: a connection thread may still need
        // mMutex to finish, and joining it with the mutex held would deadlock.
        std::lock_guard lock(mMutex);
        connections.swap(mConnections);
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
    ::close(mListenFd);
    ::close(mWakePipe[0]);
    ::close(mWakePipe[1]);
}

std::string LoopbackHttpServer::Url(std::string_view path) const
{
    return fmt::format("http://127.0.0.1:{}{}", mPort, path);
}

void LoopbackHttpServer::SetAnswer(const std::string& path, HttpAnswer answer)
{
    // Replaces an earlier answer for the same path. The key must not contain a query string, since
    // the lookup cuts it off.
    std::lock_guard lock(mMutex);
    mAnswers[path] = std::move(answer);
}

void LoopbackHttpServer::SetHandler(std::function<HttpAnswer(const HttpRequestRecord&)> handler)
{
    // While a handler is set it answers every request and the table is not consulted; an empty
    // function switches back to the table.
    std::lock_guard lock(mMutex);
    mHandler = std::move(handler);
}

std::vector<HttpRequestRecord> LoopbackHttpServer::Requests() const
{
    std::lock_guard lock(mMutex);
    return mRequests;
}

bool LoopbackHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds deadline) const
{
    // Counts the requests logged so far, not just those that arrive during the call, so it returns
    // at once if enough are there. False means the deadline passed first.
    std::unique_lock lock(mMutex);
    return mRequestArrived.wait_for(lock, deadline, [&] { return mRequests.size() >= count; });
}

void LoopbackHttpServer::AcceptLoop()
{
    while (WaitReadable(mListenFd, mWakePipe[0])) {
        int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The lock keeps the list consistent with the destructor. Finished threads stay in it
        // until they are joined there.
        std::lock_guard lock(mMutex);
        mConnections.emplace_back([this, fd] {
            Serve(fd);
            ::close(fd);
        });
    }
}

HttpAnswer LoopbackHttpServer::AnswerFor(const HttpRequestRecord& request) const
{
    std::unique_lock lock(mMutex);
    if (mHandler) {
        // Outside the lock: a handler may block until the test lets it go.
        auto handler = mHandler;
        lock.unlock();
        return handler(request);
    }
    // "/a?b=1" is looked up as "/a". Without a '?' find returns npos and substr keeps the whole
    // target.
    std::string path = request.target.substr(0, request.target.find('?'));
    auto found = mAnswers.find(path);
    if (found == mAnswers.end()) {
        return HttpAnswer{404, "not found", {}, false, false};
    }
    return found->second;
}

void LoopbackHttpServer::Serve(int fd)
{
    std::string data;
    char buffer[16384];
    // Appends whatever has arrived to data. False on shutdown, on a closed connection or on an
    // error; Serve then returns without an answer and its thread closes the socket.
    auto readMore = [&] {
        if (!WaitReadable(fd, mWakePipe[0])) {
            return false;
        }
        ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(got));
        return true;
    };
    std::size_t headerEnd = std::string::npos;
    // The head may come in several pieces, and the last piece may already hold the start of the
    // body, which stays in data.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) {
            return;
        }
    }
    HttpRequestRecord request;
    // Leaves out the blank line and the line break before it, so the last header line has no
    // "\r\n" of its own; the loop below takes the end of head instead.
    std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    std::size_t firstSpace = requestLine.find(' ');
    std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
    // the target the 2 from index 4, "/a".
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        std::size_t end = head.find("\r\n", position);
        if (end == std::string::npos) {
            end = head.size();
        }
        std::string line = head.substr(position, end - position);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // Names are stored in lower case so that the lookups below ignore the client's
            // spelling. Of a repeated header the last value stays, and a value of blanks becomes
            // an empty string.
            std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
            request.headers[Lower(line.substr(0, colon))] =
                valueStart == std::string::npos ? std::string() : line.substr(valueStart);
        }
        position = end + 2;
    }
    std::size_t contentLength = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        contentLength = std::stoul(it->second);
    }
    // Such a client may hold its body back until it gets this interim response, so it has to go
    // out before the body is read.
    if (auto it = request.headers.find("expect"); it != request.headers.end() && Lower(it->second) == "100-continue") {
        if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
            return;
        }
    }
    // The 4 is the length of "\r\n\r\n"; what remains is the part of the body that came along with
    // the head.
    data.erase(0, headerEnd + 4);
    while (data.size() < contentLength) {
        if (!readMore()) {
            return;
        }
    }
    request.body = data.substr(0, contentLength);

    {
        // Logged before the answer is made, so WaitForRequests can see a request whose handler is
        // still blocked or whose answer stalls.
        std::lock_guard lock(mMutex);
        mRequests.push_back(request);
    }
    mRequestArrived.notify_all();
    HttpAnswer answer = AnswerFor(request);
    if (answer.stall) {
        // Until the server stops; a client that gives up closes its end.
        while (WaitReadable(fd, mWakePipe[0]) && ::recv(fd, buffer, sizeof(buffer), 0) > 0) {
        }
        return;
    }
    std::string body = answer.gzip ? GzipCompress(answer.body) : answer.body;
    // Content-Length is the size after compression, as that is what travels. The connection is
    // closed after one answer, and the header tells the client not to reuse it.
    std::string response = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                       answer.status, ReasonPhrase(answer.status), body.size());
    if (answer.gzip) {
        response += "Content-Encoding: gzip\r\n";
    }
    for (const auto& [name, value] : answer.headers) {
        response += name + ": " + value + "\r\n";
    }
    response += "\r\n";
    response += body;
    (void)SendAll(fd, response);
}

} // namespace Varnel::Testing
