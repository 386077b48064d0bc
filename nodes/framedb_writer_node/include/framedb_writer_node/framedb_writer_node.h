#pragma once

// The graph node that copies the frames of an analyzer (its AnalyzerApi, given
// through the graph's Api connection) into a frame database on disk: one
// database per set of results, in the subdirectory of the path of the last
// OpenDatabase action named by the generation number (1, 2, ...). It offers
// the database through its FrameDBApi.
//
// Driven by WorkRequests to itself: each pass writes at most one batch (2 MiB
// or 20 ms of frames) and sends the next request at once when it had work,
// else after 0.5 s. Handlers and GetState run on the node's mailbox; the
// source's results-changed callback touches only two atomics. A pass that
// fails with anything but a full disk ends the chain: the node then writes
// nothing more.

#include "frame_db/analyzer_api.h"
#include "frame_db/frame_db.h"
#include "frame_db/frame_db_api.h"

#include "graph_data/callback_provider.h"
#include "graph_messages/kernel_request.h"
#include "kernel/convenience_kernel.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/json_converter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Graph {

namespace FrameDBWriterNodeActions {

// Sets the directory of the databases opened from now on. JSON:
// "/databasePath".
class OpenDatabase : public KernelRequest {
public:
    static TypeId TypeName();
    OpenDatabase();
    ~OpenDatabase() override;
    OpenDatabase(const OpenDatabase&) = default;
    OpenDatabase& operator=(const OpenDatabase&) = default;

    std::string mDatabasePath;
};

} // namespace FrameDBWriterNodeActions

// JSON: "/databaseGeneration", "/completedDatabaseGeneration",
// "/framesWritten", "/dataColumnsSeen", "/databaseOutOfSpace".
class FrameDBWriterNodeState2 : public ConvertableObject {
public:
    static TypeId TypeName();
    FrameDBWriterNodeState2();
    ~FrameDBWriterNodeState2() override;
    FrameDBWriterNodeState2(const FrameDBWriterNodeState2&) = default;
    FrameDBWriterNodeState2& operator=(const FrameDBWriterNodeState2&) = default;

    int64_t mDatabaseGeneration = 0;
    int64_t mCompletedDatabaseGeneration = 0;
    int64_t mFramesWritten = 0;
    std::vector<std::string> mDataColumnsSeen;
    bool mDatabaseOutOfSpace = false;
};

// The Api the writer node offers; valid while the node lives.
class FrameDBWriterNodeApi : public FrameDBApi {
public:
    FrameDBWriterNodeApi();
    ~FrameDBWriterNodeApi() override;

    RegistrationHandle RegisterDatabaseChangedCallback(std::function<void()> callback) override;
    RegistrationHandle RegisterDatabaseCompletedCallback(std::function<void()> callback) override;
    RegistrationHandle RegisterFramesWrittenCallback(std::function<void()> callback) override;
    int64_t GetCompletedDatabaseGeneration() override;
    FrameDatabase GetDatabase() override;

private:
    friend class FrameDBWriterNode;

    std::mutex mDatabaseMutex;  // guards mDatabase and the writes of mDatabaseGeneration
    std::shared_ptr<FrameDB::FrameDB> mDatabase;
    std::atomic<int64_t> mDatabaseGeneration{0};
    std::atomic<int64_t> mCompletedDatabaseGeneration{0};
    CallbackProvider<std::function<void()>> mDatabaseChangedCallbacks;
    CallbackProvider<std::function<void()>> mDatabaseCompletedCallbacks;
    CallbackProvider<std::function<void()>> mFramesWrittenCallbacks;
};

class FrameDBWriterNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // The OpenDatabase action's converter, then the state's.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    FrameDBWriterNode();
    ~FrameDBWriterNode() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    // Never takes the database's writer lock: the column names are the copy
    // kept at the last commit.
    std::shared_ptr<const ConvertableObject> GetState() override;
    // Connects a source and requests a new generation. Throws
    // std::runtime_error "Received unexpected api index" for an index other
    // than 0 and "Received unexpected api type" for an Api that is not an
    // AnalyzerApi; the earlier source stays then.
    void SetApi(std::shared_ptr<Api> api, uint64_t index) override;
    // Disconnects the source; the open database stays offered.
    void ClearApi(uint64_t index) override;

private:
    // The source state shared with its results-changed callback, which can
    // outlive the connection on the source's thread.
    struct Generations {
        std::atomic<int64_t> mLastAnalyzerGeneration{-1};
        std::atomic<int64_t> mRequestedDatabaseGeneration{0};
    };

    void HandleOpenDatabase(const FrameDBWriterNodeActions::OpenDatabase& request);
    void HandleWorkRequest(const WorkRequest& request);
    void ScheduleWork(bool immediately);
    [[nodiscard]] bool HasWork();
    void OpenGeneration(int64_t generation);
    void WriteBatch(AnalyzerDataCollection& frames);
    void OutOfSpace();

    std::shared_ptr<AnalyzerApi> mAnalyzerApi;
    RegistrationHandle mResultsChangedRegistration;
    RegistrationHandle mAnalysisCompletedRegistration;
    std::optional<std::string> mDatabasePath;
    std::shared_ptr<Generations> mGenerations = std::make_shared<Generations>();
    std::atomic<int64_t> mDatabaseGeneration{0};
    std::atomic<int64_t> mCompletedDatabaseGeneration{0};
    std::atomic<int64_t> mFramesWritten{0};
    std::atomic<bool> mDatabaseOutOfSpace{false};
    std::shared_ptr<FrameDB::FrameDB> mDatabase;
    std::optional<FrameDB::FrameDB::BatchWriter> mPendingWrite;
    uint64_t mNextFrameIndex = 0;
    // Column names as of the last commit, for GetState.
    std::vector<std::string> mColumnsSeen;
    std::shared_ptr<FrameDBWriterNodeApi> mApi;
};

} // namespace Varnel::Graph

namespace Varnel {
template <>
void Serialize<Graph::FrameDBWriterNodeActions::OpenDatabase>(Graph::FrameDBWriterNodeActions::OpenDatabase& target,
                                                              SerializeData& data);
template <>
void Serialize<Graph::FrameDBWriterNodeState2>(Graph::FrameDBWriterNodeState2& target, SerializeData& data);
} // namespace Varnel
