/*
 * Collects usage events in a bounded queue and posts them as JSON batches from one worker thread.
 * Enqueue stamps and stores events under the mutex; Run takes a batch out, releases the mutex and
 * calls SendBatch, which gets its body from BuildBatchJson. One condition wakes the worker for
 * work or a stop, the other wakes Flush when the queue has drained, reporting goes off or the
 * client stops. A non-empty write key also marks a client that can send; it is settled in the
 * constructor before the worker starts, so methods read it without the lock.
 */
#include "analytics/usage_analytics_client.h"

#include "analytics/machine_id.h"
#include "automation_version/version.h"
#include "calibration_client/calibration_fetcher.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <type_traits>
#include <utility>

namespace Varnel::Automation {
namespace {

// These are long because curl_easy_setopt takes variable arguments and reads a long for such
// options. The second limit covers the whole transfer, connecting included.
constexpr long kConnectTimeoutMs = 5000;
constexpr long kTransferTimeoutMs = 10000;
// How often a transfer in flight looks at the abort flag.
constexpr int kAbortPollMs = 50;

// Returning the full byte count tells libcurl that the data was consumed; a smaller count would
// end the transfer with a write error.
size_t DiscardResponse(char*, size_t size, size_t count, void*) { return size * count; }

// Several clients may be constructed at once; call_once makes the later ones wait until the global
// setup is complete.
void InitializeCurlOnce()
{
    static std::once_flag initialized;
    std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

} // namespace

bool IsAllowedAnalyticsEndpoint(const std::string& endpoint)
{
    // One address rule for every outside service the program talks to.
    return CalibrationClient::IsAllowedCalibrationUrl(endpoint);
}

// The values are passed on unchecked; the constructor decides whether they make a client that can
// send.
UsageAnalyticsClientConfig MakeAnalyticsConfig()
{
    UsageAnalyticsClientConfig config;
    config.maxQueuedEvents = 1000;
    config.maxBatchSize = 20;
    config.endpoint = Utilities::GetEnvironmentVariable("VARNEL_ANALYTICS_ENDPOINT").value_or("");
    config.writeKey = Utilities::GetEnvironmentVariable("VARNEL_ANALYTICS_WRITE_KEY").value_or("");
    return config;
}

// The lower bound of 1 matters: with a queue limit of 0 Enqueue would pop from an empty queue, and
// with a batch size of 0 Run would loop without taking anything out.
UsageAnalyticsClient::UsageAnalyticsClient(UsageAnalyticsClientConfig&& config)
    : mWriteKey(std::move(config.writeKey))
    , mEndpoint(std::move(config.endpoint))
    , mMaxQueuedEvents(std::max<uint64_t>(config.maxQueuedEvents, 1))
    , mMaxBatchSize(std::max<uint64_t>(config.maxBatchSize, 1))
    , mAnonymousId(GetMachineId())
{
    if (mWriteKey.empty()) {
        VARNEL_LOG_INFO(Loggers::main, "Analytics disabled: no write key was built in.");
        return;
    }
    if (!IsAllowedAnalyticsEndpoint(mEndpoint)) {
        // The key would travel in the clear, or to an address nobody checked.
        VARNEL_LOG_WARN(Loggers::main,
                        "Analytics disabled: the endpoint '{}' is neither https nor http to a loopback address.",
                        mEndpoint);
        // Clearing the key is what makes the client inert: SetEnabled, Enqueue and Flush all test
        // it.
        mWriteKey.clear();
        return;
    }
    InitializeCurlOnce();
    // Started last, because Run uses the mutex, the conditions and the settings as soon as it
    // begins.
    mThread = std::thread([this] { Run(); });
}

UsageAnalyticsClient::~UsageAnalyticsClient()
{
    // First, so that no listener call can reach a client being destroyed.
    mRegistration.Reset();
    {
        std::lock_guard lock(mMutex);
        // Set under the mutex so that the worker cannot miss it between testing its wait condition
        // and falling asleep.
        mStopping = true;
        mQueue.clear();
    }
    // Reaches a worker that is inside SendBatch and so not waiting on a condition. Without it the
    // join below could last as long as the transfer.
    mAbort.store(true, std::memory_order_release);
    mWakeCondition.notify_all();
    mDrainedCondition.notify_all();
    // An inert client has no thread to join.
    if (mThread.joinable()) {
        mThread.join();
    }
}

void UsageAnalyticsClient::ObserveAnalyticsManager()
{
    // The callback keeps a plain pointer to this client, so the registration must end before the
    // client does. Registering while reporting is off is fine, since Enqueue discards those
    // events.
    mRegistration = Analytics::GetAnalyticsManager().GetListeners()->RegisterCallback(
        [this](Analytics::AnalyticsEvent event) { Enqueue(event); });
}

bool UsageAnalyticsClient::SetEnabled(bool enabled)
{
    if (enabled && mWriteKey.empty()) {
        VARNEL_LOG_WARN(Loggers::main,
                        "Analytics were requested, but this build has no analytics write key, so nothing is sent.");
        return false;
    }
    {
        std::lock_guard lock(mMutex);
        mEnabled = enabled;
        if (!enabled) {
            // Nothing recorded with consent withdrawn is sent later.
            mQueue.clear();
            mDroppedCount = 0;
        }
    }
    if (enabled) {
        VARNEL_LOG_INFO(Loggers::main, "Analytics enabled, reporting as {}.", mAnonymousId);
    } else {
        VARNEL_LOG_INFO(Loggers::main, "Analytics disabled.");
    }
    mWakeCondition.notify_one();
    // Releases a Flush that is waiting for a queue that has just been emptied.
    mDrainedCondition.notify_all();
    return enabled;
}

bool UsageAnalyticsClient::IsEnabled() const
{
    std::lock_guard lock(mMutex);
    return mEnabled;
}

void UsageAnalyticsClient::Enqueue(const Analytics::AnalyticsEvent& event)
{
    if (mWriteKey.empty()) {
        return;
    }
    {
        std::lock_guard lock(mMutex);
        if (!mEnabled || mStopping) {
            return;
        }
        // Makes room before adding: with a limit of 1000 and 1000 events waiting, the oldest one
        // goes, the count of dropped events rises by 1 and the size is 1000 again.
        while (mQueue.size() >= mMaxQueuedEvents) {
            mQueue.pop_front();
            ++mDroppedCount;
        }
        // Stamped under the lock, so the timestamp belongs to the moment of queuing and not to the
        // later sending.
        mQueue.push_back(QueuedEvent{event, CurrentTimestamp()});
    }
    mWakeCondition.notify_one();
}

void UsageAnalyticsClient::Flush(int64_t timeoutMs)
{
    std::unique_lock lock(mMutex);
    // An empty queue is not enough to return, because the last batch leaves the queue before it is
    // sent.
    if (!mEnabled || mWriteKey.empty() || (mQueue.empty() && !mSending)) {
        return;
    }
    mWakeCondition.notify_one();
    const auto now = std::chrono::steady_clock::now();
    const auto latest = std::chrono::steady_clock::time_point::max();
    // With a timeout of 0 or less the deadline is already reached, so the wait below tests its
    // condition and returns without blocking.
    auto deadline = now;
    if (timeoutMs > 0) {
        const auto wait = std::chrono::milliseconds(timeoutMs);
        deadline = latest - now > wait ? now + wait : latest;
    }
    mDrainedCondition.wait_until(lock, deadline,
                                 [this] { return mStopping || !mEnabled || (mQueue.empty() && !mSending); });
}

std::size_t UsageAnalyticsClient::QueuedEventCount() const
{
    std::lock_guard lock(mMutex);
    return mQueue.size();
}

void UsageAnalyticsClient::Run()
{
    std::unique_lock lock(mMutex);
    while (true) {
        // The condition is tested before sleeping, so events queued during a transfer are picked
        // up although their wake-up found nobody waiting.
        mWakeCondition.wait(lock, [this] { return mStopping || (mEnabled && !mQueue.empty()); });
        if (mStopping) {
            break;
        }
        // Takes what is there without waiting for a full batch: 45 queued events with a batch size
        // of 20 go out as 20, 20 and 5, if no more arrive meanwhile.
        const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(mMaxBatchSize, mQueue.size()));
        std::vector<QueuedEvent> batch;
        batch.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            batch.push_back(std::move(mQueue.front()));
            mQueue.pop_front();
        }
        // Read and reset in one step under the lock, so each dropped event is reported in one
        // warning only.
        const uint64_t dropped = std::exchange(mDroppedCount, 0);
        // Must be set before the lock is released; otherwise Flush could see an empty queue and
        // return while this batch is still on its way.
        mSending = true;
        // The network call runs unlocked so that Enqueue does not wait for it.
        lock.unlock();
        if (dropped > 0) {
            VARNEL_LOG_WARN(Loggers::main, "Dropped {} analytics events waiting to be sent.", dropped);
        }
        // A failed batch is logged and not put back in the queue.
        if (!SendBatch(batch)) {
            VARNEL_LOG_WARN(Loggers::main, "Could not send {} analytics events.", batch.size());
        }
        lock.lock();
        mSending = false;
        if (mQueue.empty()) {
            mDrainedCondition.notify_all();
        }
    }
    mDrainedCondition.notify_all();
}

std::string UsageAnalyticsClient::CurrentTimestamp()
{
    // Counts in units of 100 ns. For 12,345,678,900 units the whole seconds are 1234, the rest is
    // 5,678,900, and dividing that by 10,000 gives 567 ms.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() /
                       100;
    const std::time_t seconds = static_cast<std::time_t>(ticks / 10'000'000);
    const auto milliseconds = (ticks % 10'000'000) / 10'000;
    std::tm calendar{};
    gmtime_r(&seconds, &calendar);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &calendar);
    // Padded to three digits, so 7 ms reads ".007".
    return fmt::format("{}.{:03}Z", text, milliseconds);
}

std::string UsageAnalyticsClient::BuildBatchJson(const std::vector<QueuedEvent>& batch,
                                                 const std::string& anonymousId)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Passes the length along, so text with an embedded NUL is not cut short.
    auto text = [&writer](std::string_view value) {
        writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    };
    const std::string_view version = GetApplicationVersion();
    writer.StartObject();
    writer.Key("batch");
    writer.StartArray();
    for (const QueuedEvent& entry : batch) {
        writer.StartObject();
        writer.Key("type");
        writer.String("track");
        writer.Key("event");
        text(entry.event.name);
        writer.Key("timestamp");
        text(entry.timestamp);
        if (!anonymousId.empty()) {
            writer.Key("anonymousId");
            text(anonymousId);
        }
        writer.Key("properties");
        writer.StartObject();
        for (const auto& [key, value] : entry.event.args) {
            // Inside an object the writer takes strings in turn as key and value, so this call
            // writes the key and the visitor must write exactly one value after it.
            text(key);
            std::visit(
                [&](const auto& item) {
                    using T = std::decay_t<decltype(item)>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        text(item);
                    } else if constexpr (std::is_floating_point_v<T>) {
                        // JSON has no NaN or infinity; null keeps the batch valid.
                        const double number = static_cast<double>(item);
                        // By default the writer emits nothing for a non-finite number, which would
                        // leave the key without a value.
                        if (std::isfinite(number)) {
                            writer.Double(number);
                        } else {
                            writer.Null();
                        }
                    } else if constexpr (std::is_signed_v<T>) {
                        // Flags take this branch too, so they appear as 1 or 0 and not as true or
                        // false.
                        writer.Int64(static_cast<int64_t>(item));
                    } else {
                        // Kept unsigned so that counts above the signed 64-bit maximum keep their
                        // value.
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
        text(version);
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

// Runs on the worker thread without the mutex; it reads only members that stay fixed after
// construction, and the atomic abort flag.
bool UsageAnalyticsClient::SendBatch(const std::vector<QueuedEvent>& batch) const
{
    const std::string body = BuildBatchJson(batch, mAnonymousId);
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return false;
    }
    CURLM* multi = curl_multi_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    bool accepted = false;
    if (multi != nullptr && headers != nullptr) {
        curl_easy_setopt(easy, CURLOPT_URL, mEndpoint.c_str());
        // libcurl keeps this pointer without copying the text, so `body` has to live until the
        // transfer is over.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(easy, CURLOPT_USERNAME, mWriteKey.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, "");
        // Without a write function libcurl would print the response to standard output.
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardResponse);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
        // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_multi_add_handle(multi, easy);
        // The multi interface lets the transfer end early when the client is
        // destroyed instead of holding shutdown for up to 10 s.
        int running = 1;
        // Starts as a failure, so leaving the loop through an abort or a multi error does not
        // count as accepted.
        CURLcode result = CURLE_ABORTED_BY_CALLBACK;
        while (!mAbort.load(std::memory_order_acquire)) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                break;
            }
            // No running transfer means finished, not succeeded; the outcome is in the message
            // queue.
            if (running == 0) {
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE) {
                        result = message->data.result;
                    }
                }
                break;
            }
            curl_multi_poll(multi, nullptr, 0, kAbortPollMs, nullptr);
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // Both tests are needed: a transfer can complete with an HTTP error status, and a 2xx
        // status can arrive before the transfer breaks off.
        accepted = result == CURLE_OK && status >= 200 && status <= 299;
        // Detached before either handle is cleaned up, and before the header list it refers to is
        // freed.
        curl_multi_remove_handle(multi, easy);
    }
    curl_slist_free_all(headers);
    if (multi != nullptr) {
        curl_multi_cleanup(multi);
    }
    curl_easy_cleanup(easy);
    return accepted;
}

} // namespace Varnel::Automation
