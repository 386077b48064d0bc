#pragma once

// The graph node that writes the decoded frames of several analyzers into one
// comma-separated table. Upstream nodes offering a FrameDBApi are connected as
// apis; the api index is the analyzer key of the job records. Create-job and
// cancel records (graph_data/analyzer_export_messages.h) arrive on input
// "requests"; progress and error records leave on pipe 0 of output
// "responses".
//
// One worker thread ("AnalyzerExport"), started by the constructor and joined
// by the destructor, takes the records off the node's queue and runs one job
// at a time. A job merges the frames of its analyzers in (start time,
// analyzer key, frame index) order, writes the frames of each requested range
// and reports progress at least every 1000 frames or 500 ms, then one final
// progress record with done set. A cancel record ends the running job before
// its next frame, with no final record.
//
// Nothing a job meets ends the process: a file that cannot be opened or
// written, a missing radix, a failing database or query, and a record out of
// protocol each answer one AnalyzerExportErrorData, and the worker serves the
// next record. The worker only posts its records to the node's mailbox, which
// sends them; a node being destroyed drops what was not sent.

#include "frame_db/frame_db.h"
#include "frame_db/frame_db_api.h"

#include "graph_data/analyzer_export_messages.h"
#include "kernel/convenience_kernel.h"

#include "varnel_base/json_converter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Varnel::Graph {

class AnalyzerExportNode : public ConvenienceKernel {
public:
    // One connected upstream api and the database it offered on connection.
    struct ConnectedDB {
        // Throws std::runtime_error "upstream database not ready" when the
        // api has no database open.
        explicit ConnectedDB(std::shared_ptr<FrameDBApi> api);

        std::shared_ptr<FrameDBApi> mApi;
        std::shared_ptr<FrameDB::FrameDB> mDatabase;
    };

    static TypeId TypeName();
    // Create job, cancel job, progress, error.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    // Starts the worker; std::system_error when no thread can be made.
    AnalyzerExportNode();
    // Stops the worker and waits for it: a running job ends before its next
    // frame, closes its file and sends nothing more.
    ~AnalyzerExportNode() override;
    AnalyzerExportNode(const AnalyzerExportNode&) = delete;
    AnalyzerExportNode& operator=(const AnalyzerExportNode&) = delete;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    // Queues the record for the worker, whatever its port, pipe or type.
    void HandlePipeData(const std::string& port, uint64_t pipeIndex, std::shared_ptr<const Data> data) override;
    // Connects the database of a FrameDBApi under `index`, replacing an
    // earlier one. Throws std::runtime_error "Received unexpected api type"
    // or "upstream database not ready"; the table is unchanged then.
    void SetApi(std::shared_ptr<Api> api, uint64_t index) override;
    // Forgets the database under `index`, if any. Running jobs keep theirs.
    void ClearApi(uint64_t index) override;

private:
    // What the worker finds on the queue between two frames of a job.
    enum class QueueCheck { Empty, Cancel, Violation };

    void RunDatabaseWorker();
    // The body of one job; returns when it finished, failed, was cancelled
    // or the node stops. Defined in analyzer_export_job.cpp.
    void RunJob(const AnalyzerExportCreateJobData& job);
    // The connected databases of `keys`, taken under the mutex.
    [[nodiscard]] std::map<uint64_t, std::shared_ptr<FrameDB::FrameDB>> ResolveDatabases(
        const std::map<uint64_t, FrameSearchQueryNode>& keys);
    // Takes the front record, if any, off the queue while a job runs. A
    // record other than a cancel is answered with an error record (with the
    // record's own id when it is a create-job record, else `jobId`) and
    // dropped; the job goes on.
    [[nodiscard]] QueueCheck CheckQueue(uint64_t jobId);
    void SendError(uint64_t id, std::string message);
    // Posts `record` to the mailbox, which sends it on "responses" pipe 0.
    void SendResponse(std::shared_ptr<const Data> record);

    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<std::shared_ptr<const Data>> mQueue;  // guarded by mMutex
    std::unordered_map<uint64_t, std::shared_ptr<ConnectedDB>> mDatabases;  // guarded by mMutex
    std::atomic<bool> mRunning{true};
    std::thread mWorker;  // last: starts once the members above exist
};

} // namespace Varnel::Graph
