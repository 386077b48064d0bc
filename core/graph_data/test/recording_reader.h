#pragma once

// A test reader that connects to a pipe the way a graph node does: data
// callback first, then a drain of what was queued, then a done callback that
// records a PipeDone. Records that arrive directly while the drain runs are
// held back until it is over, so everything is recorded in push order.

#include "graph_data/pipe.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Varnel::Graph::PipeTesting {

class RecordingReader {
public:
    explicit RecordingReader(const Pipe& pipe);

    void Connect();

    // Everything received so far, PipeDone records included.
    [[nodiscard]] std::vector<DataPtr> Received() const;
    [[nodiscard]] int DoneCount() const;
    // Waits until a PipeDone has been recorded; false at the deadline.
    [[nodiscard]] bool WaitForDone(std::chrono::milliseconds deadline);

    PipeReader& Reader() { return mReader; }

private:
    void Deliver(DataPtr record);

    PipeReader mReader;
    // Guards every member below.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    bool mDrained = false;
    std::vector<DataPtr> mHeldBack;
    std::vector<DataPtr> mReceived;
    int mDoneCount = 0;
    RegistrationHandle mDataRegistration;
    RegistrationHandle mDoneRegistration;
};

} // namespace Varnel::Graph::PipeTesting
