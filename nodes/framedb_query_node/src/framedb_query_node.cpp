/*
 * Runs frame searches over a database snapshot on one worker thread and posts the answers back to
 * the node. HandlePipeData queues messages; Run takes a database, then alternates between
 * DrainQueue, which changes the slots, and ServeSlot, which advances each slot that has a request.
 * When no slot can advance, Run sleeps on mCondition until a message, a write, completion, a
 * replaced database or a stop wakes it. The handlers and Api callbacks reach the worker through
 * state under mMutex, above all the pair mChangeCount and mSeenChangeCount, whose difference tells
 * the worker to take a new snapshot.
 */
#include "framedb_query_node/framedb_query_node.h"

#include "frame_db/frame_query_matcher.h"
#include "frame_db/query_slot.h"

#include "graph_data/frame_search_messages.h"

#include "varnel_base/type_name.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <variant>

namespace Varnel::Graph {

namespace {

// Shared by all Next calls a slot makes in one pass, so a slot with a long scan cannot keep the
// others waiting.
constexpr unsigned int kSlotBudget = 32;
// While slots keep finding work, the state under mMutex is looked at on every hundredth pass only;
// DrainQueue and mRunning are still checked on each pass.
constexpr uint64_t kPassesBetweenChecks = 100;
constexpr const char* kResponses = "responses";

// The database orders by picoseconds, while messages carry graph time, so every key from a client
// passes through here before it is sought or compared.
FrameDB::PrimaryKey ToPrimaryKey(const FrameSearchPrimaryKey& key) {
    return {FrameDB::GraphTimeToPicoseconds(key.mStartTime), key.mIndex};
}

} // namespace

namespace FrameDBQueryNodeActions {

VARNEL_DEFINE_TYPE_NAME(LoadTestDatabase,
                        "Varnel::Graph::FrameDBQueryNodeActions::LoadTestDatabase")
LoadTestDatabase::LoadTestDatabase() : KernelRequest(TypeName()) {}
LoadTestDatabase::~LoadTestDatabase() = default;

VARNEL_DEFINE_TYPE_NAME(WriteToTestDatabase,
                        "Varnel::Graph::FrameDBQueryNodeActions::WriteToTestDatabase")
WriteToTestDatabase::WriteToTestDatabase() : KernelRequest(TypeName()) {}
WriteToTestDatabase::~WriteToTestDatabase() = default;

VARNEL_DEFINE_TYPE_NAME(FinishTestDatabase,
                        "Varnel::Graph::FrameDBQueryNodeActions::FinishTestDatabase")
FinishTestDatabase::FinishTestDatabase() : KernelRequest(TypeName()) {}
FinishTestDatabase::~FinishTestDatabase() = default;

} // namespace FrameDBQueryNodeActions

// What one run of the worker keeps; touched by the worker thread only.
struct FrameDBQueryNode::Worker {
    using PendingRequest = std::variant<FrameSearchRequestFramesData, FrameSearchRequestLengthData>;

    // The state one client slot keeps between passes. An entry without a pending request stays in
    // the map, keeps its position and is skipped by the serving loop.
    struct SlotEntry {
        std::unique_ptr<QuerySlot> mQuerySlot;
        // At most one request per slot: a newer one replaces it, and the replaced one gets no end
        // message.
        std::optional<PendingRequest> mPendingRequest;
        // Decides in EndIsFinal whether running out of frames ends the request. It stays Forward
        // until a seek succeeds.
        FrameSearchDirection mSeekDirection = FrameSearchDirection::Forward;
        // Running total of the length request over all its passes; empty while frames are
        // requested.
        std::optional<uint64_t> mResultCount;
    };

    FrameDBQueryNode& mNode;
    // Taken once in Run and then kept, so the database stays alive for the worker even after the
    // node or the Api lets go of it.
    std::shared_ptr<FrameDB::FrameDB> mDatabase;
    // The view shared by new slots and single frame lookups; UpdateSnapshots hands each newer one
    // to the existing slots.
    std::shared_ptr<FrameDB::FrameDB::Snapshot> mSnapshot;
    // Generation of the database taken from the Api; empty when the worker serves the test
    // database.
    std::optional<int64_t> mGeneration;
    bool mUsingTestDatabase = false;
    // Set in Run and never cleared, so an end stays final once completion has been seen.
    bool mDatabaseComplete = false;
    std::map<uint64_t, SlotEntry> mSlots;

    // Under the node's mutex.
    [[nodiscard]] bool DatabaseReplaced() const {
        // Without an Api nothing counts as replaced, so a worker whose Api was cleared goes on
        // with the database it holds.
        return mNode.mApi && (!mGeneration || mNode.mApi->GetDatabase().mGeneration != *mGeneration);
    }

    // Under the node's mutex.
    [[nodiscard]] bool DatabaseCompleteNow() const {
        // Completion is a generation number, not a flag: with generation 3 taken, a completed
        // generation of 2 means frames may still come, while 3 or more means this database is
        // finished.
        if (mNode.mApi) {
            return !mGeneration || mNode.mApi->GetCompletedDatabaseGeneration() >= *mGeneration;
        }
        // FinishTestDatabase only empties mTestDatabase, so an empty pointer is the sign of
        // completion. The worker's own reference keeps the database usable.
        return mUsingTestDatabase && !mNode.mTestDatabase;
    }

    // Runs on the worker from DrainQueue, which catches and logs what is thrown here. Messages
    // other than a query that name an unknown slot are ignored without an error.
    void HandlePendingRequest(const Data& message) {
        if (const auto* query = dynamic_cast<const FrameSearchQueryData*>(&message)) {
            // A second query for an open slot is ignored: the first query, its position and its
            // request stay. The client must destroy the slot to reuse its number.
            if (mSlots.contains(query->mSlot)) {
                return;
            }
            SlotEntry entry;
            // Built before the map is touched, so a query that QuerySlot refuses by throwing
            // leaves no half-made slot behind.
            entry.mQuerySlot = std::make_unique<QuerySlot>(query->mQuery, mDatabase, mSnapshot);
            mSlots.emplace(query->mSlot, std::move(entry));
        } else if (const auto* destroy = dynamic_cast<const FrameSearchDestroyQueryData*>(&message)) {
            mSlots.erase(destroy->mSlot);
        } else if (const auto* seek = dynamic_cast<const FrameSearchSeekData*>(&message)) {
            HandleSeek(*seek);
        } else if (const auto* frames = dynamic_cast<const FrameSearchRequestFramesData*>(&message)) {
            if (auto found = mSlots.find(frames->mSlot); found != mSlots.end()) {
                found->second.mPendingRequest = *frames;
                found->second.mResultCount.reset();
            }
        } else if (const auto* length = dynamic_cast<const FrameSearchRequestLengthData*>(&message)) {
            if (auto found = mSlots.find(length->mSlot); found != mSlots.end()) {
                found->second.mPendingRequest = *length;
                // Starts the total anew, so a second length request on the same slot does not add
                // to the first one's count.
                found->second.mResultCount = 0;
            }
        } else if (const auto* single = dynamic_cast<const FrameSearchSingleFrameRequest*>(&message)) {
            HandleSingleFrame(*single);
        } else {
            throw std::runtime_error(std::string(kInvalidSearchMessage));
        }
    }

    // Moves a slot's position and leaves its pending request in place, so an unfinished request
    // goes on from the new position.
    void HandleSeek(const FrameSearchSeekData& seek) {
        const auto found = mSlots.find(seek.mSlot);
        if (found == mSlots.end()) {
            return;
        }
        // Exactly one of the three starts must be given. None gives 0 and two give 2; both are
        // refused before the slot is moved.
        const int starts = static_cast<int>(seek.mStartInclusiveTime.has_value()) +
                           static_cast<int>(seek.mStartInclusivePrimaryKey.has_value()) +
                           static_cast<int>(seek.mStartExclusivePrimaryKey.has_value());
        if (starts != 1) {
            throw std::runtime_error(std::string(kSeekStartMessage));
        }
        QuerySlot& slot = *found->second.mQuerySlot;
        if (seek.mStartInclusiveTime) {
            slot.SeekToTime(*seek.mStartInclusiveTime, seek.mDirection);
        } else if (seek.mStartInclusivePrimaryKey) {
            slot.SeekInclusive(ToPrimaryKey(*seek.mStartInclusivePrimaryKey), seek.mDirection);
        } else {
            slot.SeekExclusive(ToPrimaryKey(*seek.mStartExclusivePrimaryKey), seek.mDirection);
        }
        // Stored only after the seek returned. If it throws, the slot keeps its old direction for
        // EndIsFinal.
        found->second.mSeekDirection = seek.mDirection;
    }

    // Needs no slot: it looks the key up in the current snapshot with an iterator of its own and
    // answers at once, outside the step budget.
    void HandleSingleFrame(const FrameSearchSingleFrameRequest& request) {
        auto response = std::make_shared<FrameSearchSingleFrameResponse>();
        response->mId = request.mId;
        const FrameDB::PrimaryKey key = ToPrimaryKey(request.mFramePk);
        FrameDB::FrameDB::Iterator iterator(mDatabase, mSnapshot);
        iterator.SeekPrimaryKey(key);
        // The iterator may stand on a different key after the seek, so only an equal key counts as
        // indexed. The query is tested just in that case, since there is no frame to test
        // otherwise.
        response->mIndexed = !iterator.HasEnded() && iterator.CurrentPrimaryKey() == key;
        if (response->mIndexed) {
            response->mMatchesQuery = FrameQueryMatches(request.mQuery, iterator.CurrentFrame());
        }
        mNode.Send(std::move(response));
    }

    // Forward, an end may only mean that later frames are not written yet, so it counts once the
    // database is complete. Backward, it counts at once.
    [[nodiscard]] bool EndIsFinal(const SlotEntry& entry) const {
        return mDatabaseComplete || entry.mSeekDirection == FrameSearchDirection::Backward;
    }

    void SendEnd(uint64_t slot, uint64_t id) {
        auto end = std::make_shared<FrameSearchEndReachedData>();
        end->mSlot = slot;
        end->mId = id;
        mNode.Send(std::move(end));
    }

    // One pass of one busy slot; true when it did work.
    bool ServeSlot(uint64_t slotNumber, SlotEntry& entry) {
        // Counted down by Next through the pointer. A pass stops when it reaches 0, and the
        // request carries on from the slot's position in the next pass.
        unsigned int budget = kSlotBudget;
        bool moreWork = false;
        if (auto* frames = std::get_if<FrameSearchRequestFramesData>(&*entry.mPendingRequest)) {
            for (;;) {
                // Reached when all frames were sent, or at once for a request of 0 frames. No end
                // message is sent in either case.
                if (frames->mRequestedFrameCount == 0) {
                    entry.mPendingRequest.reset();
                    break;
                }
                QuerySlot::BoundedResult result = entry.mQuerySlot->Next(&budget);
                if (!result.mFrame) {
                    // Neither a frame nor the end means the budget ran out between matches, so
                    // another pass is needed.
                    if (!result.mEndReached) {
                        moreWork = true;
                    } else if (EndIsFinal(entry)) {
                        SendEnd(slotNumber, frames->mRequestId);
                        entry.mPendingRequest.reset();
                    }
                    break;
                }
                moreWork = true;
                auto answer = std::make_shared<FrameSearchResultData>();
                answer->mSlot = slotNumber;
                answer->mId = frames->mRequestId;
                answer->mFrameIndex = result.mFrame->mFrameIndex;
                answer->mFrame = std::move(result.mFrame->mFrame);
                mNode.Send(std::move(answer));
                // Counts down inside the stored request, so the rest survives the pass. If every
                // match costs one step, a request for 40 frames sends 32 in the first pass, leaves
                // 8, and sends those in the second.
                --frames->mRequestedFrameCount;
                // If the last frame also used up the budget, the request stays with a count of 0.
                // As moreWork is true, the next pass comes and clears it.
                if (budget == 0) {
                    break;
                }
            }
            return moreWork;
        }
        const auto& length = std::get<FrameSearchRequestLengthData>(*entry.mPendingRequest);
        // Matches of this pass only; the total over all passes is in mResultCount.
        uint64_t counted = 0;
        bool finished = false;
        std::optional<FrameSearchPrimaryKey> lastKey;
        for (;;) {
            QuerySlot::BoundedResult result = entry.mQuerySlot->Next(&budget);
            if (!result.mFrame) {
                if (!result.mEndReached) {
                    moreWork = true;
                } else if (EndIsFinal(entry)) {
                    finished = true;
                }
                break;
            }
            moreWork = true;
            ++counted;
            // Same form as the keys a seek takes, so a client can send it back as a start.
            lastKey = FrameSearchPrimaryKey{result.mFrame->mFrame.mGraphInterval.mBegin, result.mFrame->mFrameIndex};
            if (budget == 0) {
                break;
            }
        }
        // One answer per pass, carrying the total so far and not the increase: passes that find 32
        // and then 8 matches report 32 and then 40. A pass without a match sends none, so a query
        // that matches nothing gets only the end message.
        if (counted > 0) {
            entry.mResultCount = entry.mResultCount.value_or(0) + counted;
            auto answer = std::make_shared<FrameSearchLengthResultData>();
            answer->mSlot = slotNumber;
            answer->mId = length.mRequestId;
            answer->mUpdatedResultCount = *entry.mResultCount;
            answer->mLastResultPrimaryKey = lastKey;
            mNode.Send(std::move(answer));
        }
        // Comes after the count, so the client has the final total before it learns of the end.
        if (finished) {
            SendEnd(slotNumber, length.mRequestId);
            entry.mPendingRequest.reset();
        }
        return moreWork;
    }

    void Run() {
        {
            std::unique_lock lock(mNode.mMutex);
            // Messages stay queued during this wait; they are handled once there is a database to
            // search.
            mNode.mCondition.wait(lock, [&] {
                return !mNode.mRunning || mNode.mUntakenTestDatabase ||
                       (mNode.mApi && mNode.mApi->GetDatabase().mDatabase);
            });
            if (!mNode.mRunning) {
                return;
            }
            // A loaded test database goes before one from the Api when both are there.
            if (mNode.mUntakenTestDatabase) {
                mDatabase = std::move(mNode.mUntakenTestDatabase);
                mNode.mUntakenTestDatabase.reset();
                mUsingTestDatabase = true;
            } else {
                FrameDatabase current = mNode.mApi->GetDatabase();
                mDatabase = std::move(current.mDatabase);
                mGeneration = current.mGeneration;
                // Noted before the snapshot is taken. A write that falls in between then leads to
                // one refresh too many rather than to a missed frame.
                mNode.mSeenChangeCount = mNode.mChangeCount;
            }
        }
        mSnapshot = mDatabase->GetSnapshot();
        uint64_t passes = 0;
        while (mNode.mRunning) {
            if (!DrainQueue()) {
                return;
            }
            bool moreWork = false;
            for (auto& [slotNumber, entry] : mSlots) {
                if (!entry.mPendingRequest) {
                    continue;
                }
                try {
                    // ServeSlot must stand on the left: with the operands swapped, the first slot
                    // with work would keep all later slots from being served in this pass.
                    moreWork = ServeSlot(slotNumber, entry) || moreWork;
                } catch (const std::exception& error) {
                    // Only the request is lost; the slot stays open and can take a new one.
                    // Keeping the request would make the same step fail on every pass.
                    VARNEL_LOG_ERROR(Loggers::node, "Frame query slot {} failed, its request is dropped: {}",
                                     slotNumber, error.what());
                    entry.mPendingRequest.reset();
                    entry.mResultCount.reset();
                }
            }
            ++passes;
            if (moreWork && passes % kPassesBetweenChecks != 0) {
                continue;
            }
            bool changed = false;
            {
                std::unique_lock lock(mNode.mMutex);
                if (!moreWork) {
                    mNode.mCondition.wait(lock, [&] {
                        // Completion is tested by itself because finishing a test database does
                        // not raise mChangeCount. The mDatabaseComplete check is needed too: a
                        // complete database stays complete, and the wait would return at once for
                        // ever.
                        return !mNode.mRunning || mNode.mSeenChangeCount != mNode.mChangeCount ||
                               (!mDatabaseComplete && DatabaseCompleteNow()) || DatabaseReplaced() ||
                               !mNode.mPendingRequests.empty();
                    });
                }
                if (!mNode.mRunning || DatabaseReplaced()) {
                    return;
                }
                // Read under the same lock as completion. Frames written before the completion are
                // thus in the refreshed snapshot before the next pass may report a final end.
                changed = mNode.mChangeCount != mNode.mSeenChangeCount;
                mNode.mSeenChangeCount = mNode.mChangeCount;
                if (DatabaseCompleteNow()) {
                    mDatabaseComplete = true;
                }
            }
            if (changed) {
                // Done after the lock is released, so HandlePipeData and the Api callbacks need
                // not wait while the slots are refreshed.
                UpdateSnapshots();
            }
        }
    }

    // Handles every queued message; false when the worker must end.
    bool DrainQueue() {
        for (;;) {
            std::shared_ptr<const Data> message;
            bool changed = false;
            {
                // Locked anew for each message, so more can be queued while one is handled; those
                // are still taken in this same call.
                std::lock_guard lock(mNode.mMutex);
                if (mNode.mPendingRequests.empty()) {
                    return true;
                }
                message = std::move(mNode.mPendingRequests.front());
                mNode.mPendingRequests.pop_front();
                changed = mNode.mChangeCount != mNode.mSeenChangeCount;
                mNode.mSeenChangeCount = mNode.mChangeCount;
            }
            if (changed) {
                // A message sees every frame written before it was queued.
                UpdateSnapshots();
            }
            try {
                // HandlePipeData queues records unseen, so an empty pointer can get this far. It
                // is logged and dropped like a message of unknown type.
                if (!message) {
                    throw std::runtime_error(std::string(kInvalidSearchMessage));
                }
                HandlePendingRequest(*message);
            } catch (const std::exception& error) {
                VARNEL_LOG_ERROR(Loggers::node, "Frame query message dropped: {}", error.what());
            }
            // Lets a stop take effect between two messages instead of after the whole queue.
            if (!mNode.mRunning) {
                return false;
            }
        }
    }

    void UpdateSnapshots() {
        mSnapshot = mDatabase->GetSnapshot();
        // Each slot is guarded by itself, so one that fails loses its request while the others
        // still get the new snapshot.
        for (auto& [slotNumber, entry] : mSlots) {
            try {
                entry.mQuerySlot->UpdateSnapshot(mSnapshot);
            } catch (const std::exception& error) {
                VARNEL_LOG_ERROR(Loggers::node, "Frame query slot {} failed, its request is dropped: {}",
                                 slotNumber, error.what());
                entry.mPendingRequest.reset();
                entry.mResultCount.reset();
            }
        }
    }
};

VARNEL_DEFINE_TYPE_NAME(FrameDBQueryNode, "Varnel::Graph::FrameDBQueryNode")

std::vector<std::unique_ptr<Converter>> FrameDBQueryNode::GetConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<FrameDBQueryNodeActions::LoadTestDatabase>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameDBQueryNodeActions::WriteToTestDatabase>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameDBQueryNodeActions::FinishTestDatabase>>());
    // Requests, then answers, as the search messages list them; the single
    // frame pair goes last.
    std::vector<std::unique_ptr<Converter>> messages = GetFrameSearchConverters();
    for (auto& converter : messages) {
        const std::string& name = converter->GetTypeName();
        // Held back here and added again after the loop, which puts the pair last wherever the
        // list had it.
        if (name != *FrameSearchSingleFrameRequest::TypeName() && name != *FrameSearchSingleFrameResponse::TypeName()) {
            converters.push_back(std::move(converter));
        }
    }
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchSingleFrameRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchSingleFrameResponse>>());
    return converters;
}

FrameDBQueryNode::FrameDBQueryNode() : ConvenienceKernel(TypeName()) {}

FrameDBQueryNode::~FrameDBQueryNode() {
    // The worker uses the node's members and the callbacks hold a plain pointer to the node, so
    // both must be gone before the members are destroyed.
    Stop();
    DropRegistrations();
}

KernelConfiguration FrameDBQueryNode::Initialize(DependencyInjector /*injector*/, Configuration /*configuration*/) {
    RegisterRequestHandler(this, &FrameDBQueryNode::HandleLoadTestDatabase);
    RegisterRequestHandler(this, &FrameDBQueryNode::HandleWriteToTestDatabase);
    RegisterRequestHandler(this, &FrameDBQueryNode::HandleFinishTestDatabase);
    RegisterRequestHandler(this, &FrameDBQueryNode::HandleStartExecution);
    RegisterRequestHandler(this, &FrameDBQueryNode::HandleStopExecution);
    KernelConfiguration configuration;
    configuration.inputs["requests"] = KernelPortSpec{
        1,
        {*FrameSearchQueryData::TypeName(), *FrameSearchDestroyQueryData::TypeName(), *FrameSearchSeekData::TypeName(),
         *FrameSearchRequestFramesData::TypeName(), *FrameSearchRequestLengthData::TypeName(),
         *FrameSearchSingleFrameRequest::TypeName()}};
    configuration.outputs["responses"] = KernelPortSpec{
        1,
        {*FrameSearchResultData::TypeName(), *FrameSearchLengthResultData::TypeName(),
         *FrameSearchEndReachedData::TypeName(), *FrameSearchSingleFrameResponse::TypeName()}};
    return configuration;
}

// Also accepts messages before StartExecution; they wait in the queue for the worker.
void FrameDBQueryNode::HandlePipeData(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                      std::shared_ptr<const Data> data) {
    {
        std::lock_guard lock(mMutex);
        mPendingRequests.push_back(std::move(data));
    }
    mCondition.notify_all();
}

void FrameDBQueryNode::DropRegistrations() {
    // The Api runs callbacks under its own lock and they take mMutex, so
    // these never run while mMutex is held.
    mDatabaseResetRegistration.Reset();
    mDatabaseCompleteRegistration.Reset();
    mFramesAddedRegistration.Reset();
}

void FrameDBQueryNode::SetApi(std::shared_ptr<Api> api, uint64_t index) {
    if (index != 0) {
        throw std::runtime_error("Received unexpected api index");
    }
    auto databaseApi = std::dynamic_pointer_cast<FrameDBApi>(api);
    if (!databaseApi) {
        throw std::runtime_error("Received unexpected api type");
    }
    // Both checks are passed, so the old binding may go. Its callbacks are dropped before the
    // counters are cleared, or a late one could count as a change of the new Api.
    DropRegistrations();
    {
        std::lock_guard lock(mMutex);
        mChangeCount = 0;
        mSeenChangeCount = 0;
        mApi = databaseApi;
    }
    // Raises no count, as a replaced database shows in its generation; the worker just has to wake
    // and compare. The lock keeps the notice from falling between the worker's check and its
    // sleep, where it would be lost.
    mDatabaseResetRegistration = databaseApi->RegisterDatabaseChangedCallback([this] {
        std::lock_guard lock(mMutex);
        mCondition.notify_all();
    });
    // Serves completion and new frames alike: the raised count makes the worker refresh its
    // snapshot, and completion itself is read from the Api.
    const auto changed = [this] {
        std::lock_guard lock(mMutex);
        ++mChangeCount;
        mCondition.notify_all();
    };
    mDatabaseCompleteRegistration = databaseApi->RegisterDatabaseCompletedCallback(changed);
    mFramesAddedRegistration = databaseApi->RegisterFramesWrittenCallback(changed);
    // A worker started before the Api was bound is still waiting for its first database.
    mCondition.notify_all();
}

// Ignores the index. A worker that already has its database goes on serving it, but can no longer
// learn from this Api that it was completed.
void FrameDBQueryNode::ClearApi(uint64_t /*index*/) {
    DropRegistrations();
    {
        std::lock_guard lock(mMutex);
        mApi.reset();
    }
    mCondition.notify_all();
}

void FrameDBQueryNode::HandleLoadTestDatabase(const FrameDBQueryNodeActions::LoadTestDatabase& request) {
    // Opened before the lock is taken: if this throws, the earlier test database stays in place,
    // and the worker is not held up meanwhile.
    auto database = std::make_shared<FrameDB::FrameDB>(std::filesystem::path(request.mDatabasePath), false);
    {
        std::lock_guard lock(mMutex);
        mTestDatabase = database;
        mUntakenTestDatabase = std::move(database);
        mChangeCount = 0;
    }
    mCondition.notify_all();
}

void FrameDBQueryNode::HandleWriteToTestDatabase(const FrameDBQueryNodeActions::WriteToTestDatabase& request) {
    {
        std::lock_guard lock(mMutex);
        if (!mTestDatabase) {
            throw std::runtime_error("no test database loaded");
        }
        mTestDatabase->WriteFrameNow(request.mFrameIndex, request.mFrame);
        // Raised under the lock that covers the write, so a worker that sees the new count finds
        // the frame in its next snapshot. A write that throws leaves the count alone.
        ++mChangeCount;
    }
    mCondition.notify_all();
}

void FrameDBQueryNode::HandleFinishTestDatabase(const FrameDBQueryNodeActions::FinishTestDatabase& /*request*/) {
    {
        std::lock_guard lock(mMutex);
        if (!mTestDatabase) {
            throw std::runtime_error("no test database loaded");
        }
        // Later writes are refused from here on, until another test database is loaded.
        mTestDatabase.reset();
    }
    mCondition.notify_all();
}

void FrameDBQueryNode::HandleStartExecution(const NodeActions::StartExecution& /*request*/) {
    // A node runs once: a second start does nothing, and neither does a start after a stop, even
    // if the node had never been started before that stop.
    if (mStarted || mStopped) {
        return;
    }
    // Must come before the thread is created; a worker that finds mRunning false returns at once
    // and serves nothing.
    mRunning = true;
    mWorkerThread = std::thread([this] { RunDatabaseWorker(); });
    mStarted = true;
}

void FrameDBQueryNode::HandleStopExecution(const NodeActions::StopExecution& /*request*/) {
    if (mStopped) {
        return;
    }
    Stop();
    mStarted = false;
    mStopped = true;
}

void FrameDBQueryNode::Stop() {
    {
        std::lock_guard lock(mMutex);
        // Set under the mutex although it is atomic. Otherwise the worker could test it, miss the
        // notice and then sleep, and the join below would never return.
        mRunning = false;
    }
    mCondition.notify_all();
    // False when no worker was started or it was joined already, so the destructor can call Stop
    // again after StopExecution.
    if (mWorkerThread.joinable()) {
        mWorkerThread.join();
    }
}

void FrameDBQueryNode::RunDatabaseWorker() {
    Utilities::SetCurrentThreadName("FrameQuery");
    try {
        // Lives only for this call, so slots, snapshot and database reference are released on the
        // worker thread. The initializers follow the order of the fields.
        Worker worker{*this, {}, {}, {}, false, false, {}};
        worker.Run();
    } catch (const std::exception& error) {
        // Taking the database or a snapshot failed: nothing more is served.
        VARNEL_LOG_ERROR(Loggers::node, "Frame query worker stopped: {}", error.what());
    }
}

void FrameDBQueryNode::Send(std::shared_ptr<const Data> answer) {
    // The function runs later on, so it holds its own reference to the answer.
    SendFunctionToSelf([this, answer = std::move(answer)] { SendPipeDataToIndex(kResponses, 0, answer); });
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::FrameDBQueryNodeActions::LoadTestDatabase>(Graph::FrameDBQueryNodeActions::LoadTestDatabase& target,
                                                                SerializeData& data) {
    SerializeField(target.mDatabasePath, "/databasePath", data);
}

template <>
void Serialize<Graph::FrameDBQueryNodeActions::WriteToTestDatabase>(
    Graph::FrameDBQueryNodeActions::WriteToTestDatabase& target, SerializeData& data) {
    SerializeField(target.mFrameIndex, "/frameIndex", data);
    SerializeField(target.mFrame, "/frame", data);
}

// The request has no fields; its type name says it all.
template <>
void Serialize<Graph::FrameDBQueryNodeActions::FinishTestDatabase>(
    Graph::FrameDBQueryNodeActions::FinishTestDatabase& /*target*/, SerializeData& /*data*/) {}

} // namespace Varnel
