#pragma once

// The injectable owner of the slab manager that the waveform collections of
// a session share (32 MiB slabs), so that a slab freed by one collection is
// reused by the next. Created once by the App and found through the
// DependencyInjector. GetSlabManager may be called from any thread.

#include "packed_data_collection/slab.h"
#include "task_executor/dependency_injector.h"

#include <memory>

namespace Varnel {

class AllocatorProvider : public DependencyInjectionBase {
public:
    static constexpr uint64_t kSlabSize = 0x2000000;

    AllocatorProvider();
    ~AllocatorProvider() override;

    // Never null; the manager lives on while collections hold it.
    [[nodiscard]] std::shared_ptr<Graph::Slab::Manager> GetSlabManager() const;

private:
    std::shared_ptr<Graph::Slab::Manager> mSlabManager;
};

} // namespace Varnel
