/*
 * Builds one slab manager at construction and afterwards only copies the pointer out, so getters
 * need no lock.
 */
#include "allocators/allocator_provider.h"

namespace Varnel {

AllocatorProvider::AllocatorProvider()
    : mSlabManager(std::make_shared<Graph::Slab::Manager>(kSlabSize))
{
}

AllocatorProvider::~AllocatorProvider() = default;

std::shared_ptr<Graph::Slab::Manager> AllocatorProvider::GetSlabManager() const
{
    return mSlabManager;
}

} // namespace Varnel
