#include "graph_data/callback_provider.h"

#include "varnel_base/assertions.h"

#include <stdexcept>

namespace Varnel::Graph {

RegistrationHandle::RegistrationHandle(std::function<void()> unregister)
    : mUnregister(std::move(unregister))
{
}

RegistrationHandle::RegistrationHandle(RegistrationHandle&& other) noexcept
    : mUnregister(std::exchange(other.mUnregister, nullptr))
{
}

RegistrationHandle& RegistrationHandle::operator=(RegistrationHandle&& other) noexcept
{
    if (this != &other) {
        Reset();
        mUnregister = std::exchange(other.mUnregister, nullptr);
    }
    return *this;
}

RegistrationHandle::~RegistrationHandle()
{
    Reset();
}

void RegistrationHandle::Reset()
{
    // Emptied before running, so an action that ends up here again finds
    // nothing to do.
    if (auto unregister = std::exchange(mUnregister, nullptr)) {
        unregister();
    }
}

bool RegistrationHandle::Valid() const
{
    return static_cast<bool>(mUnregister);
}

namespace Detail {

// Relaxed is enough: a thread only ever finds its own id here after storing it
// itself, and it sees its own stores in program order.
bool CallbackRegistryBase::IsInvokingThread() const noexcept
{
    return mInvokingThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void CallbackRegistryBase::BeginRound() noexcept
{
    mInvokingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void CallbackRegistryBase::EndRound() noexcept
{
    mInvokingThread.store(std::thread::id{}, std::memory_order_relaxed);
}

void CallbackRegistryBase::AssertNotInvoking() const
{
    VARNEL_ASSERT(!IsInvokingThread(),
                  "A callback must not invoke the callbacks of its own registry");
}

void CallbackRegistryBase::ThrowEmptyCallback()
{
    throw std::runtime_error("Cannot register a nullptr function");
}

} // namespace Detail

} // namespace Varnel::Graph
