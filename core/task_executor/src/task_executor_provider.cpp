/*
 * Creates three executors and hands out shared ownership of them: one with the default thread
 * count and two with a single worker each, which run their entries one at a time.
 */
#include "task_executor/task_executor_provider.h"

namespace Varnel::Graph {

TaskExecutorProvider::~TaskExecutorProvider() = default;

DefaultTaskExecutorProvider::DefaultTaskExecutorProvider()
    : mGeneral(std::make_shared<Tasks::TaskExecutor>("TaskWorker"))
    , mRender(std::make_shared<Tasks::TaskExecutor>(1, "RenderTaskWorker"))
    , mMemoryDeleter(std::make_shared<Tasks::TaskExecutor>(1, "MemoryDeleterTaskWorker"))
{
}

DefaultTaskExecutorProvider::~DefaultTaskExecutorProvider()
{
    // Dropping a pointer stops that executor here only if nobody still holds one from a getter.
    mMemoryDeleter.reset();
    mRender.reset();
    mGeneral.reset();
}

std::shared_ptr<Tasks::TaskExecutor> DefaultTaskExecutorProvider::GetGeneralExecutor()
{
    return mGeneral;
}

std::shared_ptr<Tasks::TaskExecutor> DefaultTaskExecutorProvider::GetRenderExecutor()
{
    return mRender;
}

std::shared_ptr<Tasks::TaskExecutor> DefaultTaskExecutorProvider::GetMemoryDeleterExecutor()
{
    return mMemoryDeleter;
}

} // namespace Varnel::Graph
