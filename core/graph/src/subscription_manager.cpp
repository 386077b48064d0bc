/*
 * Turns the version numbers of watched nodes into change reports. Poll waits for its next deadline
 * and calls PollOnce, which compares each node's version with mLastVersions and the
 * data-collection state with the previous one. Nodes are read under mMutex, which makes RemoveNode
 * wait for a scan in progress. Stop sets a flag, wakes the thread and joins it.
 */
#include "graph/subscription_manager.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace Varnel {

namespace {
constexpr int32_t kDefaultUpdateRateHz = 10;
} // namespace

int32_t GetUpdateRateHz()
{
    const std::optional<std::string> text = Utilities::GetEnvironmentVariable("UPDATE_RATE");
    if (!text) {
        return kDefaultUpdateRateHz;
    }
    // Read as std::stoi reads: leading blanks, one sign, digits; the rest is ignored.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    // strtoll leaves end at the start for a text such as "abc". It reads 64 bits, so 3000000000
    // parses without ERANGE and needs the 32-bit check.
    if (end == text->c_str() || errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        VARNEL_LOG_ERROR(Loggers::graph, "unable to parse UPDATE_RATE environment variable, not a valid integer: {}",
                         *text);
        return kDefaultUpdateRateHz;
    }
    // Poll divides by the rate, so zero must not get through.
    if (value < 1) {
        VARNEL_LOG_WARN(Loggers::graph, "UPDATE_RATE must be positive, using {}: {}", kDefaultUpdateRateHz, *text);
        return kDefaultUpdateRateHz;
    }
    return static_cast<int32_t>(value);
}

namespace Graph {

SubscriptionManager::SubscriptionManager(std::shared_ptr<DataCollectionManager> dataCollectionManager,
                                         Callback callback)
    : mCallback(std::move(callback)), mDataCollectionManager(std::move(dataCollectionManager))
{
}

SubscriptionManager::~SubscriptionManager()
{
    Stop();
}

void SubscriptionManager::AddNode(int32_t id, Node* node)
{
    std::lock_guard lock(mMutex);
    mNodes[id] = node;
}

void SubscriptionManager::RemoveNode(int32_t id)
{
    std::lock_guard lock(mMutex);
    mNodes.erase(id);
    // Forgotten too, so that a later node with this id is looked at whatever its version.
    mLastVersions.erase(id);
}

void SubscriptionManager::Start()
{
    if (mStarted || !mCallback) {
        return;
    }
    mStarted = true;
    mThread = std::thread([this] { Poll(); });
}

void SubscriptionManager::Stop()
{
    {
        // Setting the flag under mWakeMutex keeps the notify from falling between the thread's
        // check and its sleep, which would delay the join until the deadline.
        std::lock_guard lock(mWakeMutex);
        mStopRequested.store(true, std::memory_order_seq_cst);
    }
    mWake.notify_all();
    if (mThread.joinable()) {
        mThread.join();
    }
}

void SubscriptionManager::Poll()
{
    Utilities::SetCurrentThreadName("SubscriptionManager::Poll");
    // Whole milliseconds: 3 polls per second give 333, and a rate above 1000 gives 0.
    const std::chrono::milliseconds period(1000 / GetUpdateRateHz());
    std::optional<DataCollectionManagerState> previous;
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock lock(mWakeMutex);
            mWake.wait_until(lock, deadline, [this] { return mStopRequested.load(); });
        }
        if (mStopRequested.load(std::memory_order_seq_cst)) {
            return;
        }
        // A fixed-rate schedule on the steady clock; periods missed while a
        // poll overran are skipped, never replayed back to back.
        deadline += period;
        const auto now = std::chrono::steady_clock::now();
        if (deadline < now) {
            // With a period of 100 ms, a deadline of 1100 and now at 1350, 250 / 100 + 1 = 3
            // periods lead to 1400. A zero period cannot be divided by, so the next poll is due at
            // once.
            deadline = period.count() == 0 ? now : deadline + ((now - deadline) / period + 1) * period;
        }

        try {
            PollOnce(previous);
        } catch (const std::exception& error) {
            // Nothing may leave the thread; a failing poll is reported and the
            // schedule goes on.
            VARNEL_LOG_ERROR(Loggers::graph, "Subscription poll failed: {}", error.what());
        }
    }
}

void SubscriptionManager::PollOnce(std::optional<DataCollectionManagerState>& previous)
{
        std::map<int32_t, NodeStateInfo> nodeStates;
        {
            std::lock_guard lock(mMutex);
            for (const auto& [id, node] : mNodes) {
                const uint64_t version = node->GetStateVersion();
                auto last = mLastVersions.find(id);
                if (last != mLastVersions.end() && last->second >= version) {
                    continue;
                }
                NodeStateInfo info = node->GetState();
                // The node may advance between the two calls. Storing the version that came with
                // the state, say 6 after a check that saw 5, keeps the next poll from sending
                // state 6 again.
                mLastVersions[id] = info.version;
                if (info.state) {
                    nodeStates.emplace(id, std::move(info));
                }
            }
        }
        DataCollectionManagerState current =
            mDataCollectionManager ? mDataCollectionManager->GetState() : DataCollectionManagerState();
        // The first poll has no previous state and so reports even when no node changed.
        if (previous && *previous == current && nodeStates.empty()) {
            return;
        }
        if (!previous || !(*previous == current)) {
            previous = current;
        }
        // mMutex is free by now, so a slow callback does not hold up AddNode or RemoveNode.
        if (mCallback) {
            mCallback(StateUpdate{std::move(nodeStates), std::move(current)});
        }
}

} // namespace Graph
} // namespace Varnel
