/*
 * Type-erased half of the injector: the header's templates pass in a cast or predicate for one
 * type, and the code here runs it over the shared list in order.
 */
#include "task_executor/dependency_injector.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_exception.h"

#include <algorithm>
#include <utility>

namespace Varnel {

DependencyInjectionBase::~DependencyInjectionBase() = default;

void DependencyInjector::Add(std::shared_ptr<DependencyInjectionBase> provider)
{
    VARNEL_ASSERT(provider != nullptr);
    if (!mImplementation) {
        // Copies taken before this point hold a null pointer, so they don't see this list.
        mImplementation = std::make_shared<Detail::DependencyInjectorImplementation>();
    }
    mImplementation->mProviders.push_back(std::move(provider));
}

DependencyInjector DependencyInjector::Clone() const
{
    DependencyInjector clone;
    clone.mImplementation = std::make_shared<Detail::DependencyInjectorImplementation>();
    if (mImplementation) {
        // Copies the pointers only; both lists share the provider objects.
        clone.mImplementation->mProviders = mImplementation->mProviders;
    }
    return clone;
}

std::shared_ptr<void> DependencyInjector::FindProvider(CastFunction cast) const
{
    if (!mImplementation) {
        return nullptr;
    }
    for (const auto& provider : mImplementation->mProviders) {
        // Returns the cast's pointer, since Get casts the void pointer straight back to T.
        if (auto found = cast(provider)) {
            return found;
        }
    }
    return nullptr;
}

bool DependencyInjector::RemoveProvider(Predicate predicate)
{
    if (!mImplementation) {
        return false;
    }
    auto& providers = mImplementation->mProviders;
    const auto it = std::find_if(providers.begin(), providers.end(), predicate);
    if (it == providers.end()) {
        return false;
    }
    // Keeps the order: removing A from A1, B, A2 makes A2 the next match.
    providers.erase(it);
    return true;
}

void DependencyInjector::ThrowMissingInterface()
{
    throw VarnelException("Unable to obtain desired interface");
}

} // namespace Varnel
