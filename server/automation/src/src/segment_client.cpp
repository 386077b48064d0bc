/*
 * Collects usage events in a bounded queue and posts them as JSON batches from one worker thread,
 * which exists only when a write key is configured. Enqueue stamps and stores events on the
 * caller's thread; Run takes batches out while reporting is enabled and builds and sends each one
 * without holding the lock. mMutex guards the queue, the flags mEnabled, mStop and mSending, the
 * drop count and the observer token. Delivery is best effort: a failed batch is logged and not
 * queued again, and stopping leaves queued events unsent.
 */
#include "automation_server/segment_client.h"

#include "automation_server/version.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <curl/curl.h>
#include <fmt/chrono.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <fstream>
#include <type_traits>
#include <utility>

namespace Varnel::Automation {

namespace {

// An unreadable or missing file yields an empty id instead of an error, and MakeBatchBody then
// leaves out anonymousId.
std::string ReadMachineId()
{
    std::ifstream file("/etc/machine-id");
    std::string id;
    std::getline(file, id);
    return id;
}

std::string CurrentUtcStamp()
{
    auto now = std::chrono::system_clock::now();
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // Floored to seconds because fmt would print a fraction itself for finer ticks; the padded
    // milliseconds follow by hand. 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z.
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", std::chrono::floor<std::chrono::seconds>(now),
                       milliseconds);
}

// libcurl takes any count other than the one offered as a write error, so the full size is
// reported although nothing is kept.
size_t DiscardResponse(char*, size_t size, size_t count, void*) { return size * count; }

// Non-zero aborts the transfer.
int AbortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(stopping)->load(std::memory_order_acquire) ? 1 : 0;
}

} // namespace

bool IsAllowedAnalyticsEndpoint(const std::string& endpoint)
{
    if (endpoint.starts_with("https://")) {
        return endpoint.size() > 8;
    }
    // The colon or slash ending each prefix keeps longer names out: a host called
    // localhost.example matches none. A bare localhost with nothing after it is refused too.
    for (const char* prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                               "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
        if (endpoint.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// Endpoint and key are set together or not at all: if either variable is absent or the endpoint is
// refused, the config stays as constructed.
SegmentClientConfig BuildSegmentConfig()
{
    SegmentClientConfig config;
    std::optional<std::string> endpoint = Utilities::GetEnvironmentVariable("VARNEL_ANALYTICS_ENDPOINT");
    std::optional<std::string> writeKey = Utilities::GetEnvironmentVariable("VARNEL_ANALYTICS_WRITE_KEY");
    if (!endpoint || !writeKey) {
        return config;
    }
    if (!IsAllowedAnalyticsEndpoint(*endpoint)) {
        VARNEL_LOG_WARN(Loggers::analytics,
                        "Analytics endpoint {} refused: it must be https, or http on a loopback address.",
                        *endpoint);
        return config;
    }
    config.endpoint = std::move(*endpoint);
    config.writeKey = std::move(*writeKey);
    return config;
}

std::string MakeBatchBody(const std::deque<Analytics::AnalyticsEvent>& events, const std::string& anonymousId)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    auto writeText = [&writer](std::string_view text) {
        writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    };
    writer.StartObject();
    writer.Key("batch");
    writer.StartArray();
    for (const Analytics::AnalyticsEvent& event : events) {
        writer.StartObject();
        writer.Key("type");
        writer.String("track");
        writer.Key("event");
        writeText(event.mName);
        writer.Key("timestamp");
        writeText(event.mTimestamp);
        if (!anonymousId.empty()) {
            writer.Key("anonymousId");
            writeText(anonymousId);
        }
        writer.Key("properties");
        writer.StartObject();
        for (const auto& [name, value] : event.mProperties) {
            writeText(name);
            // The type held by the variant picks the JSON number or string form. The
            // floating-point test must precede the signed one, because is_signed_v is true for
            // double as well; it is false for bool, so a bool would be written as 1 or 0.
            std::visit(
                [&](const auto& item) {
                    using T = std::decay_t<decltype(item)>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        writeText(item);
                    } else if constexpr (std::is_floating_point_v<T>) {
                        writer.Double(static_cast<double>(item));
                    } else if constexpr (std::is_signed_v<T>) {
                        writer.Int64(static_cast<int64_t>(item));
                    } else {
                        writer.Uint64(static_cast<uint64_t>(item));
                    }
                },
                value);
        }
        writer.EndObject();
        writer.Key("context");
        writer.StartObject();
        writer.Key("ip");
        writer.String("0.0.0.0");
        writer.Key("app");
        writer.StartObject();
        writer.Key("name");
        writer.String("kavro_automation_server");
        writer.Key("version");
        writeText(GetApplicationVersion());
        writer.EndObject();
        writer.Key("os");
        writer.StartObject();
        writer.Key("name");
        writer.String("Linux");
        writer.EndObject();
        writer.EndObject();
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The thread starts in the body, once mConfig and mAnonymousId are set, because Run reads both.
// Without a key, Enqueue and Flush return early, so nothing waits for a worker that was not
// started.
SegmentClient::SegmentClient(SegmentClientConfig config)
    : mConfig(std::move(config))
    , mAnonymousId(ReadMachineId())
{
    if (mConfig.writeKey.empty()) {
        VARNEL_LOG_INFO(Loggers::analytics, "Analytics disabled: no write key was configured.");
        return;
    }
    mWorker = std::thread([this] { Run(); });
}

// mStop is set under the mutex so that the worker cannot miss the wake-up between testing its
// condition and sleeping. mStopping is a separate atomic because the transfer callback reads it
// without the lock, to abort a request in progress. The join must end before the members Run uses
// are destroyed.
SegmentClient::~SegmentClient()
{
    {
        std::lock_guard lock(mMutex);
        mStop = true;
    }
    mStopping.store(true, std::memory_order_release);
    mWake.notify_all();
    if (mWorker.joinable()) {
        mWorker.join();
    }
    if (mObserverToken) {
        Analytics::RemoveObserver(*mObserverToken);
    }
}

// The callback captures this, so the destructor needs the token to unregister it.
void SegmentClient::ObserveAnalyticsManager()
{
    uint64_t token =
        Analytics::AddObserver([this](const Analytics::AnalyticsEvent& event) { Enqueue(event); });
    std::lock_guard lock(mMutex);
    mObserverToken = token;
}

// Fails only when enabling without a write key, and then leaves the state as it was. Disabling
// keeps queued events and does not cancel a batch being sent.
bool SegmentClient::SetEnabled(bool enabled)
{
    if (enabled && mConfig.writeKey.empty()) {
        VARNEL_LOG_WARN(Loggers::analytics,
                        "Analytics were requested, but no analytics endpoint and write key are configured, so "
                        "nothing is sent.");
        return false;
    }
    {
        std::lock_guard lock(mMutex);
        mEnabled = enabled;
    }
    if (enabled) {
        VARNEL_LOG_INFO(Loggers::analytics, "Analytics enabled, reporting as {}.", mAnonymousId);
    } else {
        VARNEL_LOG_INFO(Loggers::analytics, "Analytics disabled.");
    }
    mWake.notify_all();
    return true;
}

bool SegmentClient::IsEnabled() const
{
    std::lock_guard lock(mMutex);
    return mEnabled;
}

// Queues events even while reporting is disabled; the worker sends those still present once it is
// enabled. A full queue gives up its oldest event: with a limit of 3 and 3 waiting, one is popped,
// mDropped rises by 1 and the new event makes 3 again.
void SegmentClient::Enqueue(const Analytics::AnalyticsEvent& event)
{
    if (mConfig.writeKey.empty()) {
        return;
    }
    {
        std::lock_guard lock(mMutex);
        while (!mQueue.empty() && mQueue.size() >= mConfig.maxQueuedEvents) {
            mQueue.pop_front();
            ++mDropped;
        }
        // The loop above stops at an empty queue, so a limit of 0 needs its own test or the event
        // would be stored.
        if (mConfig.maxQueuedEvents == 0) {
            ++mDropped;
            return;
        }
        mQueue.push_back(event);
        mQueue.back().mTimestamp = CurrentUtcStamp();
    }
    mWake.notify_all();
}

// Waits at most timeoutMs for the queue to empty and the current batch to finish, and returns at
// once if there is nothing to wait for. The wait releases mMutex, which the worker needs to
// proceed. The caller does not learn whether the events were delivered.
void SegmentClient::Flush(int64_t timeoutMs)
{
    std::unique_lock lock(mMutex);
    if (!mEnabled || mConfig.writeKey.empty() || (mQueue.empty() && !mSending)) {
        return;
    }
    mWake.notify_all();
    mFlushed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return mStop || !mEnabled || (mQueue.empty() && !mSending); });
}

std::size_t SegmentClient::QueuedEventCount() const
{
    std::lock_guard lock(mMutex);
    return mQueue.size();
}

void SegmentClient::Run()
{
    std::unique_lock lock(mMutex);
    while (true) {
        mWake.wait(lock, [this] { return mStop || (mEnabled && !mQueue.empty()); });
        if (mStop) {
            break;
        }
        std::deque<Analytics::AnalyticsEvent> batch;
        while (!mQueue.empty() && batch.size() < mConfig.batchSize) {
            batch.push_back(std::move(mQueue.front()));
            mQueue.pop_front();
        }
        uint64_t dropped = std::exchange(mDropped, 0);
        // Set before unlocking: the queue may already be empty while its events are still being
        // sent, and Flush must not take that for done.
        mSending = true;
        lock.unlock();
        if (dropped > 0) {
            VARNEL_LOG_WARN(Loggers::analytics, "Dropped {} analytics events waiting to be sent.", dropped);
        }
        if (!SendBatch(MakeBatchBody(batch, mAnonymousId))) {
            VARNEL_LOG_WARN(Loggers::analytics, "Could not send {} analytics events.", batch.size());
        }
        lock.lock();
        mSending = false;
        if (mQueue.empty()) {
            mFlushed.notify_all();
        }
    }
    mFlushed.notify_all();
}

// True means a 2xx answer. The status is tested apart from the result because libcurl also reports
// CURLE_OK for a 404 or 500.
bool SegmentClient::SendBatch(const std::string& body) const
{
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return false;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, mConfig.endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so body must stay alive until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, mConfig.writeKey.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // Keeps libcurl from using signals for time-outs, which does not suit a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // No redirects: a redirect could take the key to another host.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardResponse);
    // libcurl calls the progress callback only when this is 0.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&mStopping));
    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result == CURLE_OK && status >= 200 && status < 300;
}

} // namespace Varnel::Automation
