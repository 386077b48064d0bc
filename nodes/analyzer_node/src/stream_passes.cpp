/*
 * Runs streams as repeating tasks on one shared worker pool. After each pass, the returned step
 * decides whether the task sleeps until it is enabled, runs again after the interval, or is
 * cancelled.
 */
#include "analyzer_node/stream_passes.h"

#include <mutex>
#include <utility>

namespace Varnel::Graph {

namespace {

std::mutex gStreamExecutorMutex;  // guards gStreamExecutor
std::weak_ptr<Tasks::TaskExecutor> gStreamExecutor;

} // namespace

std::shared_ptr<Tasks::TaskExecutor> AcquireAnalyzerStreamExecutor()
{
    std::lock_guard lock(gStreamExecutorMutex);
    // The pool is held weakly here, so it lives only as long as its users keep it, and the next
    // call after that makes a new one. Looking and creating under one lock keeps two callers from
    // making two pools.
    if (auto executor = gStreamExecutor.lock()) {
        return executor;
    }
    auto executor = std::make_shared<Tasks::TaskExecutor>(kAnalyzerStreamWorkers, "AnalyzerStream");
    gStreamExecutor = executor;
    return executor;
}

Tasks::TaskHandle StartStream(Tasks::TaskExecutor& executor, const char* name, std::chrono::milliseconds interval,
                              std::function<StreamStep(Tasks::TaskHandle& task)> pass)
{
    auto body = [pass = std::move(pass)](Tasks::TaskHandle& task) {
        // Disabled before the pass looks at anything: an enable that comes
        // while it runs is kept and brings the next pass.
        task.DisableTask();
        switch (pass(task)) {
        case StreamStep::WaitForEvent:
            break;
        case StreamStep::NextPass:
            task.EnableTask();
            break;
        case StreamStep::End:
            task.CancelTask();
            break;
        }
    };
    Tasks::TaskHandle task = executor.CreateRepeatingTask(
        std::move(body), name, 0, std::chrono::duration_cast<std::chrono::microseconds>(interval).count());
    task.EnableTask();
    return task;
}

} // namespace Varnel::Graph
