#pragma once

// The streams of an analysis run (the frame database, the FrameV2 frames and
// the terminal) run in passes on one pool that every analyzer node of the
// process shares. A stream is a repeating task of that pool: each run of its
// body is one pass, and between passes the stream holds no thread. Whoever
// learns of something a stream waits for (new frames, the run's end, a pipe
// that is ready) enables its task; a pass then runs at once, or one interval
// after the previous pass when that one is more recent. CancelTask ends a
// stream and waits for a pass in progress.

#include "task_executor/task_executor.h"
#include "task_executor/task_handle.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace Varnel::Graph {

// What a pass asks for next.
enum class StreamStep {
    // No pass until the task is enabled again.
    WaitForEvent,
    // Another pass one interval after this one.
    NextPass,
    // The stream is over: its task is cancelled.
    End,
};

// Workers of the shared stream pool, named "AnalyzerStream".
inline constexpr std::size_t kAnalyzerStreamWorkers = 4;

// The shared stream pool: the one that lives, or a new one. Its workers end
// when the last holder lets go of it.
[[nodiscard]] std::shared_ptr<Tasks::TaskExecutor> AcquireAnalyzerStreamExecutor();

// Creates a stream on `executor`, enabled: its first pass runs `interval` from
// now, unless it is cancelled before. `name` is kept by pointer (a literal).
// The pass gets the stream's own task, to hand to whoever will enable it.
[[nodiscard]] Tasks::TaskHandle StartStream(Tasks::TaskExecutor& executor, const char* name,
                                            std::chrono::milliseconds interval,
                                            std::function<StreamStep(Tasks::TaskHandle& task)> pass);

} // namespace Varnel::Graph
