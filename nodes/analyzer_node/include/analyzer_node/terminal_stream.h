#pragma once

// The terminal stream of an analysis run: the text of every legacy frame of
// the run's results, in frame order, written to the node's named pipe once a
// reader has connected. The analysis worker runs StreamTerminal on the
// node's terminal thread and the node joins that thread when the run is
// cancelled.
//
// Cancelling: the node sets the stop flag, notifies the wake condition (under
// the wake mutex) and calls the pipe's Cancel, which ends a Flush waiting for
// a slow reader; StreamTerminal then returns at its next check. The thread
// does not end when the analysis completes: it waits for more frames until
// the stop flag is set.

#include "analyzer_library/analyzer_results.h"

#include "varnel_base/graph_time.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Varnel {
class NamedPipe;
} // namespace Varnel

namespace Varnel::Graph {

// What StreamTerminal shares with the node. Every pointer except mPipe must
// be set and outlive the call.
struct TerminalStreamContext {
    // The node's pipe; StreamTerminal returns at once when it is null. Used
    // only by the terminal thread (the node may call Cancel from another).
    NamedPipe* mPipe = nullptr;
    const std::atomic<bool>* mStopRequested = nullptr;
    std::mutex* mWakeMutex = nullptr;
    std::condition_variable* mWakeCondition = nullptr;
    // Serialises the results' text buffers among the streaming threads; held
    // while a burst of frames is formatted, never while the pipe is flushed.
    std::mutex* mTabularTextMutex = nullptr;
    // The selected analyzer's name: picks the formatter (CreateAnalyzerFormatter).
    std::string mAnalyzerName;
    // Completes the thread name "StreamTerminal::<id>".
    std::string mAnalyzerId;
    // The run's cached sampling configuration; throws when there is none.
    // Empty: the results' own sampling configuration is used.
    std::function<SamplingConfiguration()> mGetSamplingConfiguration;
    // The ASCII tabular text of a frame for analyzers without a formatter,
    // called with mTabularTextMutex held. Empty: the results' tabular text of
    // the frame in the ASCII display base, lines joined by "\n".
    std::function<std::string(uint64_t frameIndex)> mGetTabularText;
};

// Body of the terminal thread. Polls the pipe for a reader every 15 ms; then,
// in passes at most 50 ms apart (sooner when the wake condition is
// notified), writes the texts of the frames added since the last pass: at
// most 10,000 per pass, none while more than 4,096 bytes wait in the pipe's
// queue, flushing after each burst. Any std::exception (a reader that went
// away, no sampling configuration, a destroyed frame collection) ends the
// stream with the warning "StreamTerminal exception: <text>"; nothing leaves
// the function.
void StreamTerminal(AnalyzerResults& results, const TerminalStreamContext& context);

} // namespace Varnel::Graph
