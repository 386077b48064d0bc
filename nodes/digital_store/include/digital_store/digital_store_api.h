#pragma once

// The side channel through which other nodes read a digital store's
// collection directly and hear about it. The store publishes a
// Detail::DigitalStoreApiManager as its Api; each consumer asks it for a
// DigitalStoreApiInstance of its own.
//
// Threads: the store calls the Notify functions on its mailbox thread;
// consumers call instances from their own threads. The new-data, discarded
// and done callbacks run with the manager's mutex and their instance's mutex
// held, the ready callback with the manager's mutex only: a callback must not
// set callbacks on its own instance nor make or destroy instances of the same
// store. Lock order: manager mutex, then instance mutex.

#include "digital_data/digital_data_collection2.h"
#include "kernel/kernel.h"
#include "varnel_base/convertable_object.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace Varnel::Graph {

class DigitalStoreApiInstance;

class DigitalStoreApi : public Api {
public:
    ~DigitalStoreApi() override;
    // std::runtime_error once the store is gone.
    [[nodiscard]] virtual std::shared_ptr<DigitalStoreApiInstance> CreateInstance() = 0;
};

namespace Detail {

// Owned through std::shared_ptr by the store and by every instance. It keeps
// the collection alive so readers made before the store went stay valid.
class DigitalStoreApiManager : public std::enable_shared_from_this<DigitalStoreApiManager>,
                               public DigitalStoreApi {
public:
    explicit DigitalStoreApiManager(std::shared_ptr<DigitalDataCollection2> collection);
    ~DigitalStoreApiManager() override;

    std::shared_ptr<DigitalStoreApiInstance> CreateInstance() override;

    void Register(DigitalStoreApiInstance* instance);
    void Unregister(DigitalStoreApiInstance* instance);

    void NotifyNewData();
    void NotifyDataDiscarded();
    // Sets the done flag before any callback runs; the flag stays set.
    void NotifyDone();
    // Runs each instance's pending ready callback once.
    void NotifyReady();
    [[nodiscard]] bool IsDone() const;
    // Every instance stops reading (its reads throw) and loses its ready and
    // new-data callbacks; new instances are refused. Called when the store goes.
    void DetachAll();

private:
    std::mutex mMutex;  // guards mInstances, mDetached and the notifications
    std::set<DigitalStoreApiInstance*> mInstances;
    bool mDetached = false;
    std::atomic<bool> mDone{false};
    std::shared_ptr<DigitalDataCollection2> mCollection;
};

} // namespace Detail

// One consumer's handle on a digital store. The reading operations throw
// std::runtime_error "The digital store has been destroyed" once the store
// detached it.
class DigitalStoreApiInstance {
public:
    static TypeId TypeName();

    DigitalStoreApiInstance(DigitalDataCollection2* collection,
                            std::shared_ptr<Detail::DigitalStoreApiManager> manager);
    ~DigitalStoreApiInstance();
    DigitalStoreApiInstance(const DigitalStoreApiInstance&) = delete;
    DigitalStoreApiInstance& operator=(const DigitalStoreApiInstance&) = delete;

    // The reader must not outlive the instance's manager.
    [[nodiscard]] DigitalDataCollection2::Reader CreateReader();
    // std::bad_optional_access while the collection has no configuration.
    [[nodiscard]] SamplingConfiguration GetSamplingConfiguration();
    [[nodiscard]] bool IsReady();
    [[nodiscard]] bool IsDone();

    void SetNewDataCallback(std::function<void()> callback);
    void SetDataDiscardedCallback(std::function<void()> callback);
    void SetDoneCallback(std::function<void()> callback);
    // Runs `callback` at once on this thread when the store is ready already
    // (it must not be empty then), else once when the store gets ready.
    void SetReadyCallback(std::function<void()> callback);

private:
    friend class Detail::DigitalStoreApiManager;
    void Detach();
    // REQUIRES: mMutex held.
    DigitalDataCollection2& CollectionLocked() const;

    DigitalDataCollection2* mCollection;
    std::function<void()> mReadyCallback;
    std::shared_ptr<Detail::DigitalStoreApiManager> mManager;
    bool mDetached = false;
    std::mutex mMutex;  // guards the callbacks, mManager and mDetached
    std::function<void()> mNewDataCallback;
    std::function<void()> mDataDiscardedCallback;
    std::function<void()> mDoneCallback;
};

} // namespace Varnel::Graph
