#pragma once

// A small HTTP/1.1 server on 127.0.0.1 with answers scripted by the test: per
// request path a status, headers, a body (optionally gzip-encoded), or a stall
// that holds the request unanswered until the server is destroyed. Every
// request is recorded. Each connection is served on its own thread and closed
// after one answer. Nothing leaves the machine.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Varnel::Testing {

struct HttpAnswer {
    HttpAnswer() = default;
    HttpAnswer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
               bool gzip = false, bool stall = false)
        : status(status)
        , body(std::move(body))
        , headers(std::move(headers))
        , gzip(gzip)
        , stall(stall)
    {
    }

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sends the body gzip-compressed with "Content-Encoding: gzip".
    bool gzip = false;
    // Never answers; the connection stays open until the server stops.
    bool stall = false;
};

struct HttpRequestRecord {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class LoopbackHttpServer {
public:
    // Binds a free port; throws std::runtime_error when it cannot.
    LoopbackHttpServer();
    // Releases stalled requests, closes every connection and joins the threads.
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    [[nodiscard]] uint16_t Port() const { return mPort; }
    // "http://127.0.0.1:<port>" followed by `path`.
    [[nodiscard]] std::string Url(std::string_view path) const;

    // The answer to requests for `path` (the target without its query); 404
    // for paths without one. Any thread.
    void SetAnswer(const std::string& path, HttpAnswer answer);
    // Decides every answer itself, on the connection's thread after the
    // request is recorded; replaces the per-path answers. It may block.
    void SetHandler(std::function<HttpAnswer(const HttpRequestRecord&)> handler);

    [[nodiscard]] std::vector<HttpRequestRecord> Requests() const;
    // Waits until at least `count` requests have been recorded.
    [[nodiscard]] bool WaitForRequests(std::size_t count,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

private:
    void AcceptLoop();
    void Serve(int fd);
    HttpAnswer AnswerFor(const HttpRequestRecord& request) const;

    int mListenFd = -1;
    // Written once at destruction to wake every thread.
    int mWakePipe[2] = {-1, -1};
    uint16_t mPort = 0;
    // Guards every member below it.
    mutable std::mutex mMutex;
    mutable std::condition_variable mRequestArrived;
    std::map<std::string, HttpAnswer> mAnswers;
    std::function<HttpAnswer(const HttpRequestRecord&)> mHandler;
    std::vector<HttpRequestRecord> mRequests;
    std::vector<std::thread> mConnections;
    std::thread mAcceptThread;
};

// gzip-compresses `text` (for checking what a client decoded).
[[nodiscard]] std::string GzipCompress(std::string_view text);

} // namespace Varnel::Testing
