/*
 * Gathers what a pipe delivers into one ordered list, fed by two callbacks and a drain loop that
 * share one mutex with the methods that read or wait, and records nothing until Connect has been
 * called.
 */
#include "recording_reader.h"

#include <memory>
#include <utility>

namespace Varnel::Graph::PipeTesting {

RecordingReader::RecordingReader(const Pipe& pipe) : mReader(pipe) {}

void RecordingReader::Connect() {
    mDataRegistration = mReader.RegisterDataCallback([this](DataPtr record) {
        std::lock_guard lock(mMutex);
        if (mDrained) {
            mReceived.push_back(std::move(record));
        } else {
            mHeldBack.push_back(std::move(record));
        }
        mChanged.notify_all();
    });
    {
        // The lock spans the drain and the switch of mDrained, so a concurrent callback either has
        // its record in mHeldBack before this point or appends to mReceived afterwards.
        std::lock_guard lock(mMutex);
        while (DataPtr record = mReader.TryPop()) {
            mReceived.push_back(std::move(record));
        }
        for (DataPtr& record : mHeldBack) {
            mReceived.push_back(std::move(record));
        }
        mHeldBack.clear();
        mDrained = true;
    }
    mDoneRegistration = mReader.RegisterDoneCallback([this] {
        std::lock_guard lock(mMutex);
        mReceived.push_back(std::make_shared<const PipeDone>());
        ++mDoneCount;
        mChanged.notify_all();
    });
}

std::vector<DataPtr> RecordingReader::Received() const {
    std::lock_guard lock(mMutex);
    return mReceived;
}

int RecordingReader::DoneCount() const {
    std::lock_guard lock(mMutex);
    return mDoneCount;
}

bool RecordingReader::WaitForDone(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mMutex);
    // A PipeDone recorded before the call returns true without waiting.
    return mChanged.wait_for(lock, deadline, [this] { return mDoneCount > 0; });
}

} // namespace Varnel::Graph::PipeTesting
