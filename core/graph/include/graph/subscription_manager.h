#pragma once

// Reports the nodes of a graph whose state changed. One background thread
// "SubscriptionManager::Poll" wakes at UPDATE_RATE polls per second (default
// 10), reads the state snapshot of every watched node whose version advanced
// (never the kernel itself), reads the data-collection manager's state, and
// hands both to the one callback as a StateUpdate. Nothing is delivered when
// nothing changed. Owned by the Graph; Start, Stop and the destructor come
// from the graph's controlling thread, never concurrently.
//
// Lock order: mMutex before a node's state lock.

#include "session/data_collection_manager.h"
#include "node/node.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Varnel {

// UPDATE_RATE as a number of polls per second: 10 when unset or empty; the
// leading integer of the text otherwise ("20Hz" gives 20). A text without a
// leading integer, or one outside the 32-bit range, logs
// "unable to parse UPDATE_RATE environment variable, not a valid integer: "
// with the text, and gives 10; so does a rate below 1 (with its own warning).
[[nodiscard]] int32_t GetUpdateRateHz();

namespace Graph {

struct StateUpdate {
    // Nodes whose version advanced and whose state is set, by id.
    std::map<int32_t, NodeStateInfo> nodeStates;
    DataCollectionManagerState dataCollectionManagerState;
};

class SubscriptionManager {
public:
    using Callback = std::function<void(StateUpdate)>;

    // With an empty callback there is nothing to deliver: the manager never
    // polls.
    SubscriptionManager(std::shared_ptr<DataCollectionManager> dataCollectionManager, Callback callback);
    ~SubscriptionManager();
    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    // Watches `node` (not owned) under `id`, replacing any node of that id.
    void AddNode(int32_t id, Node* node);
    // Stops watching `id`; once this returns the poll thread holds no
    // reference to the node. An unknown id is ignored.
    void RemoveNode(int32_t id);
    // Starts the poll thread on the first call only, and only when there is a
    // callback; the thread reads the rate once. Throws std::system_error when
    // the thread cannot be created.
    void Start();
    // Stops and joins the poll thread; it wakes at once.
    void Stop();

private:
    void Poll();
    void PollOnce(std::optional<DataCollectionManagerState>& previous);

    bool mStarted = false;
    std::thread mThread;
    std::atomic<bool> mStopRequested{false};
    // Guards mNodes and mLastVersions.
    std::mutex mMutex;
    std::map<int32_t, Node*> mNodes;
    std::map<int32_t, uint64_t> mLastVersions;
    // Lets Stop wake the poll thread before its deadline.
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    Callback mCallback;
    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
};

} // namespace Graph
} // namespace Varnel
