#pragma once

// The usage analytics client: queues usage events (the server's per-call
// events and every event raised through the analytics manager) while
// reporting is on, and posts them in batches of JSON track events from one
// worker thread to the configured endpoint, with the write key as the user of
// HTTP basic authentication. Owned by the automation service; every method
// may be called from any thread.
//
// Without a write key, or with an endpoint that is neither https nor http to
// a loopback address, the client is inert: no thread, no queue, reporting
// cannot be switched on. Nothing recorded while reporting is off is ever
// sent: events are not queued then, and switching off empties the queue.
// Shutdown is bounded: the destructor drops what is queued and aborts a
// transfer in flight; Flush is the way to send the rest first.

#include "analytics_event/analytics_event.h"

#include "graph_data/callback_provider.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Automation {

struct UsageAnalyticsClientConfig {
    std::string writeKey;
    // The complete batch URL, ending in "/v1/batch".
    std::string endpoint;
    // At least 1 each; 0 counts as 1.
    uint64_t maxQueuedEvents = 1000;
    uint64_t maxBatchSize = 20;
};

// The server's configuration: the endpoint and key from VARNEL_ANALYTICS_ENDPOINT
// and VARNEL_ANALYTICS_WRITE_KEY (nothing is built in), 1000 queued events,
// batches of 20.
[[nodiscard]] UsageAnalyticsClientConfig MakeAnalyticsConfig();

// True for https URLs and for http URLs to a loopback address.
[[nodiscard]] bool IsAllowedAnalyticsEndpoint(const std::string& endpoint);

class UsageAnalyticsClient {
public:
    struct QueuedEvent {
        Analytics::AnalyticsEvent event;
        // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ", taken when queued.
        std::string timestamp;
    };

    // Reads the machine id; starts the worker when the client can send.
    // Throws std::system_error when the thread cannot be started.
    explicit UsageAnalyticsClient(UsageAnalyticsClientConfig&& config);
    ~UsageAnalyticsClient();
    UsageAnalyticsClient(const UsageAnalyticsClient&) = delete;
    UsageAnalyticsClient& operator=(const UsageAnalyticsClient&) = delete;

    // Queues every event raised through the analytics manager from now on.
    void ObserveAnalyticsManager();
    // Returns whether reporting is now on: false when switching on an inert
    // client (logged). Switching off drops what is queued.
    bool SetEnabled(bool enabled);
    [[nodiscard]] bool IsEnabled() const;
    // While reporting is on, queues a copy stamped with the current time; the
    // oldest events beyond maxQueuedEvents are dropped (reported once by the
    // worker). Never waits for the network.
    void Enqueue(const Analytics::AnalyticsEvent& event);
    // Wakes the worker and waits, at most `timeoutMs`, until the queue is
    // empty and the last batch sent. Returns at once when reporting is off.
    void Flush(int64_t timeoutMs);
    [[nodiscard]] std::size_t QueuedEventCount() const;

    // "YYYY-MM-DDTHH:MM:SS.mmmZ" of the system clock now.
    [[nodiscard]] static std::string CurrentTimestamp();
    // The request body of one batch: {"batch":[...]} of track events, each
    // with "anonymousId" unless `anonymousId` is empty. NaN and infinite
    // property values are written as null.
    [[nodiscard]] static std::string BuildBatchJson(const std::vector<QueuedEvent>& batch,
                                                    const std::string& anonymousId);

private:
    void Run();
    // True when the endpoint answered 200 to 299.
    [[nodiscard]] bool SendBatch(const std::vector<QueuedEvent>& batch) const;

    std::string mWriteKey;
    std::string mEndpoint;
    uint64_t mMaxQueuedEvents;
    uint64_t mMaxBatchSize;
    std::string mAnonymousId;
    // Guards every member below it except mAbort, the registration and the thread.
    mutable std::mutex mMutex;
    std::condition_variable mWakeCondition;
    std::condition_variable mDrainedCondition;
    std::deque<QueuedEvent> mQueue;
    uint64_t mDroppedCount = 0;
    bool mEnabled = false;
    bool mStopping = false;
    // A batch taken from the queue is being sent.
    bool mSending = false;
    // Set by the destructor; a transfer in flight polls it and gives up.
    std::atomic<bool> mAbort{false};
    Graph::RegistrationHandle mRegistration;
    std::thread mThread;
};

} // namespace Varnel::Automation
