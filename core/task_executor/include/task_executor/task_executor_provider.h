#pragma once

#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor.h"

#include <memory>

namespace Varnel::Graph {

// Hands out the system's three task executors; found in the dependency
// injector by this interface. The accessors may be called from any thread.
class TaskExecutorProvider : public virtual DependencyInjectionBase {
public:
    ~TaskExecutorProvider() override;

    // The general pool: node mailboxes and background work.
    virtual std::shared_ptr<Tasks::TaskExecutor> GetGeneralExecutor() = 0;
    // One worker, for rendering.
    virtual std::shared_ptr<Tasks::TaskExecutor> GetRenderExecutor() = 0;
    // One worker, for releasing sample memory.
    virtual std::shared_ptr<Tasks::TaskExecutor> GetMemoryDeleterExecutor() = 0;
};

// Creates the three executors when constructed: "TaskWorker" (worker count
// from VARNEL_THREAD_COUNT, else the hardware threads), "RenderTaskWorker" and
// "MemoryDeleterTaskWorker" (one worker each). An executor outlives the
// provider while another holder keeps it.
class DefaultTaskExecutorProvider : public TaskExecutorProvider {
public:
    DefaultTaskExecutorProvider();
    ~DefaultTaskExecutorProvider() override;

    std::shared_ptr<Tasks::TaskExecutor> GetGeneralExecutor() override;
    std::shared_ptr<Tasks::TaskExecutor> GetRenderExecutor() override;
    std::shared_ptr<Tasks::TaskExecutor> GetMemoryDeleterExecutor() override;

private:
    std::shared_ptr<Tasks::TaskExecutor> mGeneral;
    std::shared_ptr<Tasks::TaskExecutor> mRender;
    std::shared_ptr<Tasks::TaskExecutor> mMemoryDeleter;
};

} // namespace Varnel::Graph
