#include "session/trigger_api.h"

#include "session/data_collection_manager.h"
#include "varnel_base/varnel_log.h"

#include <exception>
#include <utility>

namespace Varnel::Graph {

TriggerApi::TriggerApi(std::shared_ptr<DataCollectionManager> dataCollectionManager)
    : mDataCollectionManager(std::move(dataCollectionManager)),
      mTriggerDataCollection(mDataCollectionManager->GetTriggerDataCollection()) {}

TriggerApi::~TriggerApi() = default;

std::optional<GraphTime> TriggerApi::LatestTriggerTimeLocked() {
    if (!mPendingTriggers.empty()) {
        return mPendingTriggers.back().mTime;
    }
    const TriggerDataCollection::Reader reader = mTriggerDataCollection->GetReader();
    if (reader.Begin() == reader.End()) {
        return std::nullopt;
    }
    return (**(reader.End() - 1)).mTime;
}

std::optional<uint64_t> TriggerApi::PushTrigger(TriggerSourceGeneration generation, GraphTime time,
                                                TriggerSourceType sourceType, bool flag,
                                                std::optional<uint64_t> waveformId) {
    std::unique_lock pendingLock(mPendingMutex);
    {
        std::lock_guard generationLock(mGenerationMutex);
        if (generation < mCurrentGeneration) {
            VARNEL_LOG_ERROR(Loggers::main, "Rejecting trigger with old generation {} < {}",
                             generation.mValue, mCurrentGeneration.mValue);
            return std::nullopt;
        }
    }
    // The collection asserts on time order; a source that goes back in time
    // is refused here instead.
    if (const auto latest = LatestTriggerTimeLocked(); latest && !(*latest < time)) {
        VARNEL_LOG_ERROR(Loggers::main, "Rejecting trigger at {} not after the latest trigger at {}",
                         time, *latest);
        return std::nullopt;
    }

    TriggerData trigger;
    trigger.mTime = time;
    trigger.mSourceType = sourceType;
    trigger.mIsReal = flag;
    if (waveformId) {
        trigger.mWaveform = Waveform_DataAvailable{*waveformId};
    } else {
        trigger.mWaveform = Waveform_UnableToRequest{};
    }

    if (!mPendingTriggers.empty()) {
        // Writing now would hand out the id promised to the pending front;
        // the trigger waits behind the queue and keeps its place in the ids.
        trigger.mId = mPendingTriggers.back().mId + 1;
        mPendingTriggers.push_back(trigger);
        return trigger.mId;
    }
    if (waveformId || !mTriggerCallback) {
        try {
            auto writer = mTriggerDataCollection->GetWriter();
            return writer.PushTrigger(trigger);
        } catch (const std::exception& error) {
            VARNEL_LOG_ERROR(Loggers::main, "Trigger at {} not stored: {}", time, error.what());
            return std::nullopt;
        }
    }

    trigger.mId = mTriggerDataCollection->GetNextTriggerId();
    const uint64_t id = trigger.mId;
    mPendingTriggers.push_back(trigger);
    TriggerCallback callback = mTriggerCallback;
    pendingLock.unlock();

    if (callback(id, time) != TriggerCallbackResult::Pending) {
        PendingTriggerFinished(id, [](TriggerData& data) {
            data.mWaveform = Waveform_UnableToRequest{};
        });
    }
    return id;
}

void TriggerApi::PendingTriggerFinished(uint64_t triggerId,
                                        std::function<void(TriggerData&)> update) {
    std::lock_guard pendingLock(mPendingMutex);
    if (mPendingTriggers.empty()) {
        VARNEL_LOG_ERROR(Loggers::main, "PendingTriggerFinished called with no pending triggers");
        return;
    }
    if (mPendingTriggers.front().mId != triggerId) {
        VARNEL_LOG_ERROR(Loggers::main,
                         "PendingTriggerFinished called with trigger_id {} but front of queue is {}",
                         triggerId, mPendingTriggers.front().mId);
        return;
    }
    update(mPendingTriggers.front());
    CommitPendingLocked();
}

void TriggerApi::CommitPendingLocked() {
    try {
        auto writer = mTriggerDataCollection->GetWriter();
        for (const TriggerData& trigger : mPendingTriggers) {
            // Another writer may have stored a later trigger meanwhile.
            if (writer.Begin() != writer.End() && !((**(writer.End() - 1)).mTime < trigger.mTime)) {
                VARNEL_LOG_ERROR(Loggers::main, "Pending trigger {} at {} dropped: out of time order",
                                 trigger.mId, trigger.mTime);
                continue;
            }
            const std::optional<uint64_t> id = writer.PushTrigger(trigger);
            if (id && *id != trigger.mId) {
                VARNEL_LOG_ERROR(Loggers::main, "Pending trigger {} was stored with id {}",
                                 trigger.mId, *id);
            }
        }
    } catch (const std::exception& error) {
        VARNEL_LOG_ERROR(Loggers::main, "Pending triggers not stored: {}", error.what());
    }
    mPendingTriggers.clear();
}

void TriggerApi::SetTriggerCallback(TriggerCallback callback) {
    std::lock_guard pendingLock(mPendingMutex);
    mTriggerCallback = std::move(callback);
}

void TriggerApi::SetSourceGeneration(TriggerSourceGeneration generation) {
    std::lock_guard generationLock(mGenerationMutex);
    mCurrentGeneration = generation;
}

std::shared_ptr<TriggerDataCollection> TriggerApi::GetTriggerDataCollection() const {
    return mTriggerDataCollection;
}

GraphTime TriggerApi::GetLatestTriggerTime() {
    std::lock_guard pendingLock(mPendingMutex);
    return LatestTriggerTimeLocked().value_or(GraphTime());
}

} // namespace Varnel::Graph
