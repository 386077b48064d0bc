/*
 * Links a store's thread to consumers that read its collection on their own threads. The manager
 * keeps raw pointers to registered instances and walks them for each notification, while each
 * instance shares ownership of the manager until it is detached. That share also keeps the
 * collection behind the instance's raw pointer alive. Where both mutexes are needed, the manager's
 * is taken first.
 */
#include "digital_store/digital_store_api.h"

#include "varnel_base/type_name.h"

#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

DigitalStoreApi::~DigitalStoreApi() = default;

namespace Detail {

DigitalStoreApiManager::DigitalStoreApiManager(std::shared_ptr<DigitalDataCollection2> collection)
    : mCollection(std::move(collection))
{
}

DigitalStoreApiManager::~DigitalStoreApiManager()
{
    DetachAll();
}

std::shared_ptr<DigitalStoreApiInstance> DigitalStoreApiManager::CreateInstance()
{
    {
        // Held only for the check: the instance's constructor calls Register, which locks this
        // same non-recursive mutex and would deadlock.
        std::lock_guard lock(mMutex);
        if (mDetached) {
            throw std::runtime_error("The digital store has been destroyed");
        }
    }
    return std::make_shared<DigitalStoreApiInstance>(mCollection.get(), shared_from_this());
}

void DigitalStoreApiManager::Register(DigitalStoreApiInstance* instance)
{
    std::lock_guard lock(mMutex);
    mInstances.insert(instance);
}

void DigitalStoreApiManager::Unregister(DigitalStoreApiInstance* instance)
{
    std::lock_guard lock(mMutex);
    mInstances.erase(instance);
}

void DigitalStoreApiManager::NotifyNewData()
{
    std::lock_guard lock(mMutex);
    for (DigitalStoreApiInstance* instance : mInstances) {
        std::lock_guard instanceLock(instance->mMutex);
        if (instance->mNewDataCallback) {
            instance->mNewDataCallback();
        }
    }
}

void DigitalStoreApiManager::NotifyDataDiscarded()
{
    std::lock_guard lock(mMutex);
    for (DigitalStoreApiInstance* instance : mInstances) {
        std::lock_guard instanceLock(instance->mMutex);
        if (instance->mDataDiscardedCallback) {
            instance->mDataDiscardedCallback();
        }
    }
}

void DigitalStoreApiManager::NotifyDone()
{
    // Set ahead of the walk so that no consumer misses the end. One that sets its done callback
    // and then gets false from IsDone knows the walk is still to come and will find the callback.
    mDone.store(true);
    std::lock_guard lock(mMutex);
    for (DigitalStoreApiInstance* instance : mInstances) {
        std::lock_guard instanceLock(instance->mMutex);
        if (instance->mDoneCallback) {
            instance->mDoneCallback();
        }
    }
}

void DigitalStoreApiManager::NotifyReady()
{
    std::lock_guard lock(mMutex);
    for (DigitalStoreApiInstance* instance : mInstances) {
        std::function<void()> callback;
        {
            std::lock_guard instanceLock(instance->mMutex);
            // Taking the callback out makes it run once. It is called after the instance's mutex
            // is released, so it may use its own instance, for example to create a reader.
            callback = std::exchange(instance->mReadyCallback, nullptr);
        }
        if (callback) {
            callback();
        }
    }
}

bool DigitalStoreApiManager::IsDone() const
{
    return mDone.load();
}

void DigitalStoreApiManager::DetachAll()
{
    std::lock_guard lock(mMutex);
    mDetached = true;
    for (DigitalStoreApiInstance* instance : mInstances) {
        instance->Detach();
    }
}

} // namespace Detail

VARNEL_DEFINE_TYPE_NAME(DigitalStoreApiInstance, "Varnel::Graph::DigitalStoreApiInstance")

DigitalStoreApiInstance::DigitalStoreApiInstance(DigitalDataCollection2* collection,
                                                 std::shared_ptr<Detail::DigitalStoreApiManager> manager)
    : mCollection(collection), mManager(std::move(manager))
{
    // Runs in the body, when every member is built, because a notification from the store's thread
    // may reach the instance as soon as it is registered.
    mManager->Register(this);
}

DigitalStoreApiInstance::~DigitalStoreApiInstance()
{
    std::shared_ptr<Detail::DigitalStoreApiManager> manager;
    {
        std::lock_guard lock(mMutex);
        // Copied under the instance's mutex but used after its release: Unregister locks the
        // manager's mutex, and holding both here would reverse the lock order. The copy also keeps
        // the manager alive during the call.
        manager = mManager;
    }
    if (manager) {
        manager->Unregister(this);
    }
}

void DigitalStoreApiInstance::Detach()
{
    // These locals outlive the locked block, so whatever the callbacks captured is destroyed with
    // the instance's mutex free. A captured object's destructor may therefore call into this
    // instance.
    std::shared_ptr<Detail::DigitalStoreApiManager> manager;
    std::function<void()> ready;
    std::function<void()> newData;
    {
        std::lock_guard lock(mMutex);
        manager = std::move(mManager);
        ready = std::move(mReadyCallback);
        newData = std::move(mNewDataCallback);
        mReadyCallback = nullptr;
        mNewDataCallback = nullptr;
        mDetached = true;
    }
    // The caller (DetachAll) still owns the manager, so this is never the
    // last reference.
}

// The check must come before the dereference: a detached instance no longer shares the manager, so
// nothing it owns keeps the collection alive.
DigitalDataCollection2& DigitalStoreApiInstance::CollectionLocked() const
{
    if (mDetached) {
        throw std::runtime_error("The digital store has been destroyed");
    }
    return *mCollection;
}

DigitalDataCollection2::Reader DigitalStoreApiInstance::CreateReader()
{
    std::lock_guard lock(mMutex);
    return CollectionLocked().GetReader();
}

SamplingConfiguration DigitalStoreApiInstance::GetSamplingConfiguration()
{
    std::lock_guard lock(mMutex);
    return CollectionLocked().GetReader().GetSamplingConfiguration().value();
}

bool DigitalStoreApiInstance::IsReady()
{
    std::lock_guard lock(mMutex);
    return CollectionLocked().IsReady();
}

// CollectionLocked is called just for its exception: Detach has emptied mManager, which the return
// statement dereferences.
bool DigitalStoreApiInstance::IsDone()
{
    std::lock_guard lock(mMutex);
    (void)CollectionLocked();
    return mManager->IsDone();
}

void DigitalStoreApiInstance::SetNewDataCallback(std::function<void()> callback)
{
    std::lock_guard lock(mMutex);
    mNewDataCallback = std::move(callback);
}

void DigitalStoreApiInstance::SetDataDiscardedCallback(std::function<void()> callback)
{
    std::lock_guard lock(mMutex);
    mDataDiscardedCallback = std::move(callback);
}

void DigitalStoreApiInstance::SetDoneCallback(std::function<void()> callback)
{
    std::lock_guard lock(mMutex);
    mDoneCallback = std::move(callback);
}

// Readiness is tested and the callback stored under one lock, so the event cannot slip between
// them. The store configures the collection before it calls NotifyReady, so a callback stored
// after a negative test is in place when that call reaches this instance.
void DigitalStoreApiInstance::SetReadyCallback(std::function<void()> callback)
{
    bool ready = false;
    {
        std::lock_guard lock(mMutex);
        ready = !mDetached && mCollection->IsReady();
        if (ready) {
            // Drops an earlier callback still waiting, so that NotifyReady does not run it after
            // the new one has replaced it.
            mReadyCallback = nullptr;
        } else {
            mReadyCallback = callback;
        }
    }
    if (ready) {
        // Called without the instance's mutex, so the callback may use this instance.
        callback();
    }
}

} // namespace Varnel::Graph
