#pragma once

// The terminal stream of an analysis run: the text of every legacy frame of
// the run's results, in frame order, written to the node's named pipe once a
// reader has connected. It is a stream of stream_passes.h: the analysis
// worker starts it on the shared stream pool, and the node enables its task
// when frames may have been added and cancels it when the run is cancelled.
// While it waits for a reader, or for a slow reader to take bytes, the pipe
// enables the task (NamedPipe::NotifyWhenReady); nothing polls.
//
// Cancelling: the node sets the stop flag and cancels the task, which waits
// for a pass in progress; a pass checks the flag between frames and never
// waits for the reader. The stream does not end when the analysis completes:
// it waits for more frames until it is cancelled.

#include "analyzer_library/analyzer_results.h"

#include "task_executor/task_executor.h"
#include "task_executor/task_handle.h"
#include "varnel_base/graph_time.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Varnel {
class NamedPipe;
} // namespace Varnel

namespace Varnel::Graph {

// What the terminal stream shares with the node. Every pointer but mPipe must
// be set; each must outlive the stream's task.
struct TerminalStreamContext {
    // The node's pipe; no stream starts when it is null. Used only by the
    // stream's passes.
    NamedPipe* mPipe = nullptr;
    const std::atomic<bool>* mStopRequested = nullptr;
    // Serialises the results' text buffers among the streams; held while a
    // burst of frames is formatted, never while the pipe is flushed.
    std::mutex* mTabularTextMutex = nullptr;
    // The selected analyzer's name: picks the formatter (CreateAnalyzerFormatter).
    std::string mAnalyzerName;
    // The run's cached sampling configuration; throws when there is none.
    // Empty: the results' own sampling configuration is used.
    std::function<SamplingConfiguration()> mGetSamplingConfiguration;
    // The ASCII tabular text of a frame for analyzers without a formatter,
    // called with mTabularTextMutex held. Empty: the results' tabular text of
    // the frame in the ASCII display base, lines joined by "\n".
    std::function<std::string(uint64_t frameIndex)> mGetTabularText;
};

// Starts the terminal stream on `executor` (StartStream, "StreamTerminal")
// and returns its task; an empty handle when the context has no pipe. A pass
// first waits for a reader; then it hands the pipe the bytes still queued, and
// writes the texts of the frames added since the last pass: at most 10,000 per
// pass, none while more than 4,096 bytes wait in the pipe's queue, flushing
// after each burst without waiting. Passes are at least 50 ms apart. Any
// std::exception (a reader that went away, no sampling configuration, a
// destroyed frame collection) ends the stream with the warning
// "StreamTerminal exception: <text>".
[[nodiscard]] Tasks::TaskHandle StartTerminalStream(Tasks::TaskExecutor& executor, AnalyzerResults& results,
                                                    TerminalStreamContext context);

} // namespace Varnel::Graph
