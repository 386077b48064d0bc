#pragma once

// The graph node through which a client searches an analyzer's frame database
// and pages through the matches. Requests (the frame search messages of the
// graph data messages) arrive on input "requests"; every answer leaves on
// pipe 0 of output "responses". The database comes from an upstream node's
// FrameDBApi, or, for tests, from a database the node opens itself
// (LoadTestDatabase, WriteToTestDatabase, FinishTestDatabase).
//
// All database work runs on one worker thread, started by StartExecution and
// stopped by StopExecution (or the destructor). The worker keeps one query
// slot per open slot number and gives each busy slot a budget of 32 steps
// per pass; answers are posted to the node's own mailbox, which sends them,
// in the order the worker made them. Going forward over a database that may
// still grow, the end is reported only once the database is complete.
//
// Nothing on the worker ends the process: a message that fails (a bad seek,
// a refused query, an unknown type) is logged and dropped, a slot whose step
// fails loses its pending request, and the worker serves on.

#include "frame_db/frame_db.h"
#include "frame_db/frame_db_api.h"

#include "graph_data/callback_provider.h"
#include "graph_data/frame_v2_data.h"
#include "graph_messages/kernel_request.h"
#include "graph_messages/node_actions.h"
#include "kernel/convenience_kernel.h"

#include "varnel_base/json_converter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph {

namespace FrameDBQueryNodeActions {

// Opens (creating it when missing) the frame database in "/databasePath" as
// the node's test database, replacing an earlier one.
class LoadTestDatabase : public KernelRequest {
public:
    static TypeId TypeName();
    LoadTestDatabase();
    ~LoadTestDatabase() override;
    LoadTestDatabase(const LoadTestDatabase&) = default;
    LoadTestDatabase& operator=(const LoadTestDatabase&) = default;

    std::string mDatabasePath;  // "/databasePath"
};

// Writes "/frame" under "/frameIndex" into the test database; refused with
// "no test database loaded" without one.
class WriteToTestDatabase : public KernelRequest {
public:
    static TypeId TypeName();
    WriteToTestDatabase();
    ~WriteToTestDatabase() override;
    WriteToTestDatabase(const WriteToTestDatabase&) = default;
    WriteToTestDatabase& operator=(const WriteToTestDatabase&) = default;

    uint64_t mFrameIndex = 0;  // "/frameIndex"
    FrameV2Data mFrame;        // "/frame"
};

// Marks the test database complete and lets the node's reference go;
// refused with "no test database loaded" without one.
class FinishTestDatabase : public KernelRequest {
public:
    static TypeId TypeName();
    FinishTestDatabase();
    ~FinishTestDatabase() override;
    FinishTestDatabase(const FinishTestDatabase&) = default;
    FinishTestDatabase& operator=(const FinishTestDatabase&) = default;
};

} // namespace FrameDBQueryNodeActions

class FrameDBQueryNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // The three test-database requests, then the ten frame search messages.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    FrameDBQueryNode();
    // Stops and joins the worker.
    ~FrameDBQueryNode() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    // Queues the record for the worker; never looks at it here.
    void HandlePipeData(const std::string& port, uint64_t pipeIndex, std::shared_ptr<const Data> data) override;
    // Binds the upstream database provider. Throws std::runtime_error
    // "Received unexpected api index" for an index other than 0 and
    // "Received unexpected api type" for an Api that is not a FrameDBApi;
    // the old binding stays then.
    void SetApi(std::shared_ptr<Api> api, uint64_t index) override;
    void ClearApi(uint64_t index) override;

private:
    struct Worker;

    void HandleLoadTestDatabase(const FrameDBQueryNodeActions::LoadTestDatabase& request);
    void HandleWriteToTestDatabase(const FrameDBQueryNodeActions::WriteToTestDatabase& request);
    void HandleFinishTestDatabase(const FrameDBQueryNodeActions::FinishTestDatabase& request);
    void HandleStartExecution(const NodeActions::StartExecution& request);
    void HandleStopExecution(const NodeActions::StopExecution& request);
    void Stop();
    void RunDatabaseWorker();
    void Send(std::shared_ptr<const Data> answer);
    void DropRegistrations();

    std::shared_ptr<FrameDBApi> mApi;  // guarded by mMutex
    std::shared_ptr<FrameDB::FrameDB> mTestDatabase;  // guarded by mMutex; empty once finished
    // The loaded test database until the worker takes it, so that one loaded
    // and finished before the worker looked is still served; guarded by mMutex.
    std::shared_ptr<FrameDB::FrameDB> mUntakenTestDatabase;
    // Guards the members marked so. Lock order: an Api's callback lock, then
    // mMutex; callbacks are never registered or dropped while it is held.
    std::mutex mMutex;
    uint64_t mChangeCount = 0;      // guarded by mMutex
    uint64_t mSeenChangeCount = 0;  // guarded by mMutex
    std::condition_variable mCondition;
    std::deque<std::shared_ptr<const Data>> mPendingRequests;  // guarded by mMutex
    std::thread mWorkerThread;
    std::atomic<bool> mRunning{false};
    RegistrationHandle mDatabaseResetRegistration;
    RegistrationHandle mDatabaseCompleteRegistration;
    RegistrationHandle mFramesAddedRegistration;
    bool mStarted = false;
    bool mStopped = false;
};

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::FrameDBQueryNodeActions::LoadTestDatabase>(
    Graph::FrameDBQueryNodeActions::LoadTestDatabase& target, SerializeData& data);
template <> void Serialize<Graph::FrameDBQueryNodeActions::WriteToTestDatabase>(
    Graph::FrameDBQueryNodeActions::WriteToTestDatabase& target, SerializeData& data);
template <> void Serialize<Graph::FrameDBQueryNodeActions::FinishTestDatabase>(
    Graph::FrameDBQueryNodeActions::FinishTestDatabase& target, SerializeData& data);

} // namespace Varnel
