#include "graph_data/pipe.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

namespace Detail {

struct PipeInternals {
    struct Entry {
        DataPtr mRecord;
        uint64_t mBytes = 0;  // mRecord->SizeInBytes(), taken once on the way in
    };

    // Held while the end of the stream is announced to the done callbacks and
    // while RegisterDoneCallback decides between calling and registering.
    // Taken before the pipe lock, never inside it.
    std::mutex mDoneAnnouncementMutex;

    // Guards every member below it and the writes of mDirectDelivery.
    mutable std::mutex mMutex;
    // Set once, under mMutex, by the first data callback registration. Pushes
    // that find it set skip the lock; a push that finds it clear re-reads it
    // under mMutex before queueing, so a record is never queued after the
    // reader's drain (see Pipe::Push).
    std::atomic<bool> mDirectDelivery{false};
    bool mEmpty = true;  // the emptiness last announced
    bool mDone = false;
    bool mDoneObserved = false;
    bool mHasReader = false;
    std::deque<Entry> mQueue;
    uint64_t mQueuedBytes = 0;

    CallbackProvider<std::function<void()>> mPushCallbacks;
    CallbackProvider<std::function<void(DataPtr)>> mDataCallbacks;
    CallbackProvider<std::function<void()>> mEmptyChangedCallbacks;
    CallbackProvider<std::function<void()>> mDoneCallbacks;

    void AnnounceEnd() {
        std::lock_guard announcement(mDoneAnnouncementMutex);
        mDoneCallbacks.InvokeCallbacks();
    }

    RegistrationHandle RegisterDoneCallback(std::function<void()> callback) {
        if (!callback) {
            throw std::runtime_error("Cannot register a nullptr function");
        }
        std::unique_lock announcement(mDoneAnnouncementMutex);
        bool finished = false;
        {
            std::lock_guard lock(mMutex);
            finished = mDone && mQueue.empty();
        }
        if (finished) {
            // An announcement decided before this point either ran already or
            // waits for the announcement lock and will not include `callback`.
            announcement.unlock();
            callback();
            return {};
        }
        // Any announcement decided from here on waits for the announcement
        // lock, so it finds `callback` registered.
        return mDoneCallbacks.RegisterCallback(std::move(callback));
    }
};

} // namespace Detail

Pipe::Pipe() : mInternals(std::make_shared<Detail::PipeInternals>()) {}

Pipe::~Pipe() = default;
Pipe::Pipe(const Pipe&) = default;
Pipe& Pipe::operator=(const Pipe&) = default;
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;

void Pipe::Push(DataPtr record) {
    if (!record) {
        throw std::runtime_error("You may not push NULL data onto a pipe");
    }
    Detail::PipeInternals& state = *mInternals;
    // The flag is never cleared: once seen set, direct delivery is for good.
    if (state.mDirectDelivery.load(std::memory_order_acquire)) {
        state.mDataCallbacks.InvokeCallbacks(record);
        return;
    }
    const uint64_t bytes = record->SizeInBytes();
    {
        std::unique_lock lock(state.mMutex);
        if (state.mDirectDelivery.load(std::memory_order_relaxed)) {
            lock.unlock();
            state.mDataCallbacks.InvokeCallbacks(record);
            return;
        }
        if (state.mDone) {
            throw std::runtime_error(
                "You may not push data onto a pipe that has been marked as done");
        }
        state.mQueuedBytes += bytes;
        state.mQueue.push_back({std::move(record), bytes});
    }
    state.mPushCallbacks.InvokeCallbacks();
    bool emptyChanged = false;
    {
        // A reader may already have taken the record; announce what is true now.
        std::lock_guard lock(state.mMutex);
        const bool empty = state.mQueue.empty();
        if (state.mEmpty != empty) {
            state.mEmpty = empty;
            emptyChanged = true;
        }
    }
    if (emptyChanged) {
        state.mEmptyChangedCallbacks.InvokeCallbacks();
    }
}

void Pipe::SetDone() {
    Detail::PipeInternals& state = *mInternals;
    bool finished = false;
    {
        std::lock_guard lock(state.mMutex);
        state.mDone = true;
        finished = state.mQueue.empty();
    }
    if (finished) {
        state.AnnounceEnd();
    }
}

RegistrationHandle Pipe::RegisterEmptyChangedCallback(std::function<void()> callback) {
    return mInternals->mEmptyChangedCallbacks.RegisterCallback(std::move(callback));
}

RegistrationHandle Pipe::RegisterDoneCallback(std::function<void()> callback) {
    return mInternals->RegisterDoneCallback(std::move(callback));
}

bool Pipe::HasData() const {
    std::lock_guard lock(mInternals->mMutex);
    return !mInternals->mQueue.empty();
}

bool Pipe::IsFinished() const {
    std::lock_guard lock(mInternals->mMutex);
    return mInternals->mDone && mInternals->mQueue.empty();
}

bool Pipe::IsDoneObserved() const {
    std::lock_guard lock(mInternals->mMutex);
    return mInternals->mDoneObserved;
}

uint64_t Pipe::GetQueuedBytes() const {
    std::lock_guard lock(mInternals->mMutex);
    return mInternals->mQueuedBytes;
}

PipeReader::PipeReader(const Pipe& pipe) {
    {
        std::lock_guard lock(pipe.mInternals->mMutex);
        if (pipe.mInternals->mHasReader) {
            throw std::runtime_error("A pipe can only have one reader");
        }
        pipe.mInternals->mHasReader = true;
    }
    mInternals = pipe.mInternals;
}

PipeReader::~PipeReader() {
    if (mInternals) {
        std::lock_guard lock(mInternals->mMutex);
        mInternals->mHasReader = false;
    }
}

PipeReader::PipeReader(PipeReader&& other) noexcept = default;

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        PipeReader released(std::move(*this));
        mInternals = std::move(other.mInternals);
    }
    return *this;
}

bool PipeReader::HasData() const {
    std::lock_guard lock(mInternals->mMutex);
    return !mInternals->mQueue.empty();
}

DataPtr PipeReader::TryPop() {
    Detail::PipeInternals& state = *mInternals;
    DataPtr record;
    bool emptyChanged = false;
    bool finished = false;
    {
        std::lock_guard lock(state.mMutex);
        if (state.mQueue.empty()) {
            return nullptr;
        }
        Detail::PipeInternals::Entry& front = state.mQueue.front();
        record = std::move(front.mRecord);
        state.mQueuedBytes -= front.mBytes;
        state.mQueue.pop_front();
        const bool empty = state.mQueue.empty();
        if (state.mEmpty != empty) {
            state.mEmpty = empty;
            emptyChanged = true;
        }
        // Decided on the queue itself, not on the announced emptiness, which
        // lags behind a push that has not yet finished announcing.
        finished = empty && state.mDone;
    }
    if (emptyChanged) {
        state.mEmptyChangedCallbacks.InvokeCallbacks();
    }
    if (finished) {
        state.AnnounceEnd();
    }
    return record;
}

DataPtr PipeReader::Pop() {
    DataPtr record = TryPop();
    if (!record) {
        throw std::runtime_error("Pipe is empty");
    }
    return record;
}

bool PipeReader::CheckDone() {
    std::lock_guard lock(mInternals->mMutex);
    if (mInternals->mDone) {
        mInternals->mDoneObserved = true;
    }
    return mInternals->mDone;
}

RegistrationHandle PipeReader::RegisterDataCallback(std::function<void(DataPtr)> callback) {
    RegistrationHandle handle = mInternals->mDataCallbacks.RegisterCallback(std::move(callback));
    {
        // Under the lock, so that every push either queued its record before
        // this point or finds the flag set.
        std::lock_guard lock(mInternals->mMutex);
        mInternals->mDirectDelivery.store(true, std::memory_order_release);
    }
    return handle;
}

RegistrationHandle PipeReader::RegisterPushCallback(std::function<void()> callback) {
    return mInternals->mPushCallbacks.RegisterCallback(std::move(callback));
}

RegistrationHandle PipeReader::RegisterDoneCallback(std::function<void()> callback) {
    return mInternals->RegisterDoneCallback(std::move(callback));
}

} // namespace Varnel::Graph
