#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Callback registries: the program's one observer mechanism. An owner embeds a
// CallbackProvider<std::function<void(Args...)>>, anybody registers a callback
// and keeps the returned RegistrationHandle, and the owner runs every
// registered callback with InvokeCallbacks when its event happens.
//
// Threading and re-entrancy rules (all registries):
// - Registration, removal and invocation may happen on any threads. One mutex
//   per registry serialises them, and callbacks run on the invoking thread
//   with that mutex held. So once a handle's removal has returned on another
//   thread, its callback is not running and never runs again.
// - Inside a callback, on the invoking thread, the callback may register new
//   callbacks and may drop, reset or move-assign any handle of the same
//   registry, its own included; this never deadlocks. A callback removed during
//   a round does not run later in that round, and its function object is
//   destroyed only after the round, so a callback may remove itself. A callback
//   registered during a round first runs in the next round.
// - A callback must not invoke the callbacks of the same registry (asserted),
//   and must not wait for another thread that registers, removes or invokes on
//   the same registry: that thread waits for the round to end.
// - Function objects removed outside a round are destroyed after the registry's
//   mutex is released, so their destructors may drop handles of the registry.
namespace Varnel::Graph {

// Holds the removal of one registered callback. Destroying, resetting or
// move-assigning over a handle removes the callback from its registry when the
// registry still exists; a handle never keeps its registry alive. An empty
// handle does nothing. Move-only.
class RegistrationHandle {
public:
    RegistrationHandle() = default;
    explicit RegistrationHandle(std::function<void()> unregister);
    RegistrationHandle(RegistrationHandle&& other) noexcept;
    RegistrationHandle& operator=(RegistrationHandle&& other) noexcept;
    RegistrationHandle(const RegistrationHandle&) = delete;
    RegistrationHandle& operator=(const RegistrationHandle&) = delete;
    ~RegistrationHandle();

    // Removes the registration, if any; the handle is empty afterwards.
    void Reset();
    // True while the handle holds a registration.
    bool Valid() const;

private:
    std::function<void()> mUnregister;
};

namespace Detail {

// The part of a registry that does not depend on the callback signature.
class CallbackRegistryBase {
public:
    CallbackRegistryBase(const CallbackRegistryBase&) = delete;
    CallbackRegistryBase& operator=(const CallbackRegistryBase&) = delete;

protected:
    CallbackRegistryBase() = default;
    ~CallbackRegistryBase() = default;

    // True when the calling thread is running a round of this registry and so
    // already holds mMutex.
    bool IsInvokingThread() const noexcept;
    // REQUIRES: mMutex held.
    void BeginRound() noexcept;
    // REQUIRES: mMutex held.
    void EndRound() noexcept;
    // Asserts that the calling thread is not inside a round of this registry.
    void AssertNotInvoking() const;
    [[noreturn]] static void ThrowEmptyCallback();

    // Guards mNextId, mRemovedInRound and the derived registry's callbacks,
    // and is held while callbacks run.
    mutable std::mutex mMutex;
    // The thread running a round, default id otherwise. Written under mMutex;
    // read without it only to compare with the reader's own id.
    std::atomic<std::thread::id> mInvokingThread{};
    uint64_t mNextId = 0;
    bool mRemovedInRound = false;
};

template <typename F>
class CallbackProviderImplementation;

// A registry of callbacks of one signature; ids increase with every
// registration and are never reused, and callbacks run in id order. Always
// created with std::make_shared (handles refer to it weakly).
template <typename... Args>
class CallbackProviderImplementation<std::function<void(Args...)>>
    : public CallbackRegistryBase,
      public std::enable_shared_from_this<CallbackProviderImplementation<std::function<void(Args...)>>> {
public:
    using Function = std::function<void(Args...)>;

    CallbackProviderImplementation() = default;

    // Throws std::runtime_error "Cannot register a nullptr function" for an
    // empty callback; nothing is registered then.
    RegistrationHandle RegisterCallback(Function callback)
    {
        if (!callback) {
            ThrowEmptyCallback();
        }
        uint64_t id = 0;
        if (IsInvokingThread()) {
            id = Store(std::move(callback));
        } else {
            std::lock_guard lock(mMutex);
            id = Store(std::move(callback));
        }
        return RegistrationHandle([weak = this->weak_from_this(), id] {
            if (auto self = weak.lock()) {
                self->Unregister(id);
            }
        });
    }

    // Runs every callback registered before the call, in id order, each with
    // its own copy of the arguments. An exception from a callback ends the
    // round and propagates; the callbacks after it do not run.
    void InvokeCallbacks(const Args&... args)
    {
        AssertNotInvoking();
        std::unique_lock lock(mMutex);
        BeginRound();
        const uint64_t end = mNextId;
        try {
            for (auto it = mCallbacks.begin(); it != mCallbacks.end() && it->first < end; ++it) {
                if (!it->second.mRemoved) {
                    it->second.mFunction(args...);
                }
            }
        } catch (...) {
            FinishRound(lock);
            throw;
        }
        FinishRound(lock);
    }

    // Removes the callback with this id; an unknown id is ignored. Reached
    // through a RegistrationHandle.
    void Unregister(uint64_t id)
    {
        if (IsInvokingThread()) {
            auto it = mCallbacks.find(id);
            if (it != mCallbacks.end() && !it->second.mRemoved) {
                it->second.mRemoved = true;
                mRemovedInRound = true;
            }
            return;
        }
        Function removed;
        {
            std::lock_guard lock(mMutex);
            auto it = mCallbacks.find(id);
            if (it == mCallbacks.end()) {
                return;
            }
            removed = std::move(it->second.mFunction);
            mCallbacks.erase(it);
        }
    }

    std::size_t CallbackCount() const
    {
        if (IsInvokingThread()) {
            return CountLive();
        }
        std::lock_guard lock(mMutex);
        return CountLive();
    }

private:
    struct Entry {
        Function mFunction;
        // Removed during the running round; erased when the round ends.
        bool mRemoved = false;
    };

    // REQUIRES: mMutex held.
    uint64_t Store(Function callback)
    {
        const uint64_t id = mNextId++;
        mCallbacks.emplace(id, Entry{std::move(callback), false});
        return id;
    }

    // REQUIRES: mMutex held.
    std::size_t CountLive() const
    {
        std::size_t count = 0;
        for (const auto& [id, entry] : mCallbacks) {
            count += entry.mRemoved ? 0 : 1;
        }
        return count;
    }

    void FinishRound(std::unique_lock<std::mutex>& lock) noexcept
    {
        std::vector<Function> removed;
        if (mRemovedInRound) {
            for (auto it = mCallbacks.begin(); it != mCallbacks.end();) {
                if (it->second.mRemoved) {
                    removed.push_back(std::move(it->second.mFunction));
                    it = mCallbacks.erase(it);
                } else {
                    ++it;
                }
            }
            mRemovedInRound = false;
        }
        EndRound();
        lock.unlock();
        // The removed function objects are destroyed here, outside the lock.
    }

    std::map<uint64_t, Entry> mCallbacks;
};

} // namespace Detail

// The member that owners embed: one shared registry, created with the owner.
// Movable, not copyable.
template <typename F>
class CallbackProvider {
public:
    using Implementation = Detail::CallbackProviderImplementation<F>;

    CallbackProvider()
        : mImplementation(std::make_shared<Implementation>())
    {
    }
    CallbackProvider(CallbackProvider&&) noexcept = default;
    CallbackProvider& operator=(CallbackProvider&&) noexcept = default;
    CallbackProvider(const CallbackProvider&) = delete;
    CallbackProvider& operator=(const CallbackProvider&) = delete;

    RegistrationHandle RegisterCallback(F callback)
    {
        return mImplementation->RegisterCallback(std::move(callback));
    }

    template <typename... A>
    void InvokeCallbacks(A&&... args) const
    {
        // Keeps the registry alive through the round even if a callback
        // destroys the owner's reference.
        const std::shared_ptr<Implementation> implementation = mImplementation;
        implementation->InvokeCallbacks(std::forward<A>(args)...);
    }

    std::size_t CallbackCount() const { return mImplementation->CallbackCount(); }

    const std::shared_ptr<Implementation>& GetImplementation() const { return mImplementation; }

private:
    std::shared_ptr<Implementation> mImplementation;
};

} // namespace Varnel::Graph
