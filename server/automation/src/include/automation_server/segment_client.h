#pragma once

// The usage-analytics client: queues usage events and, while reporting is on,
// sends them in batches from one worker thread to the configured batch
// endpoint. Thread-safe; owned by the service.
//
// TODO(issue 39): replaced by the online-services library's client; this is
// the least the server needs of it.

#include "automation_server/call_analytics.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Varnel::Automation {

struct SegmentClientConfig {
    std::string writeKey;
    std::string endpoint;
    uint64_t maxQueuedEvents = 1000;
    uint64_t batchSize = 20;
};

// The configuration from VARNEL_ANALYTICS_ENDPOINT and VARNEL_ANALYTICS_WRITE_KEY.
// Nothing is built in: without both, or with an endpoint that is neither
// https nor http on a loopback address, the write key stays empty and the
// client never sends.
[[nodiscard]] SegmentClientConfig BuildSegmentConfig();

// True for "https://..." and for "http://" to 127.0.0.1, [::1] or localhost.
[[nodiscard]] bool IsAllowedAnalyticsEndpoint(const std::string& endpoint);

class SegmentClient {
public:
    // Starts the worker only with a write key. Throws when the thread cannot
    // be started.
    explicit SegmentClient(SegmentClientConfig config);
    ~SegmentClient();
    SegmentClient(const SegmentClient&) = delete;
    SegmentClient& operator=(const SegmentClient&) = delete;

    // Hands every event published with Analytics::SendEvent to Enqueue until
    // the client is destroyed.
    void ObserveAnalyticsManager();
    // Returns false, changing nothing, when switching on without a write key.
    bool SetEnabled(bool enabled);
    [[nodiscard]] bool IsEnabled() const;
    // Queues a copy stamped with the current UTC time; drops the oldest
    // events beyond maxQueuedEvents. Nothing without a write key.
    void Enqueue(const Analytics::AnalyticsEvent& event);
    // While reporting is on, waits at most `timeoutMs` for the queue to drain.
    void Flush(int64_t timeoutMs);
    [[nodiscard]] std::size_t QueuedEventCount() const;

private:
    void Run();
    [[nodiscard]] bool SendBatch(const std::string& body) const;

    const SegmentClientConfig mConfig;
    std::string mAnonymousId;
    // Guards every member below it.
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mFlushed;
    std::deque<Analytics::AnalyticsEvent> mQueue;
    uint64_t mDropped = 0;
    bool mEnabled = false;
    bool mStop = false;
    // A batch taken from the queue is being sent.
    bool mSending = false;
    std::optional<uint64_t> mObserverToken;
    // Set with mStop; read by a transfer in progress so that destruction
    // does not wait for the network.
    std::atomic<bool> mStopping{false};
    std::thread mWorker;
};

// The JSON body {"batch": [...]} of one batch.
[[nodiscard]] std::string MakeBatchBody(const std::deque<Analytics::AnalyticsEvent>& events,
                                        const std::string& anonymousId);

} // namespace Varnel::Automation
