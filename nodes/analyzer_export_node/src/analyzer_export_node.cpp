/*
 * Runs export jobs one at a time on a worker thread of its own. Records from the input port enter
 * a queue under the mutex; the idle worker waits for them on the condition, and a running job
 * polls the same queue through CheckQueue, where a cancel ends it and other records are refused.
 * Connected databases sit in a map under the same mutex, and a job copies the pointers it needs
 * when it starts. Answers go back through the node's own mailbox, and shutdown clears mRunning,
 * wakes the worker and joins it.
 */
#include "analyzer_export_node/analyzer_export_node.h"

#include "varnel_base/type_name.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

namespace {

constexpr const char* kResponses = "responses";

} // namespace

// The database is fetched once, here, so an upstream node must have one before it is connected.
// mDatabase is read through mApi, which therefore has to be declared first.
AnalyzerExportNode::ConnectedDB::ConnectedDB(std::shared_ptr<FrameDBApi> api)
    : mApi(std::move(api)),
      mDatabase(mApi->GetDatabase().mDatabase)
{
    if (!mDatabase) {
        throw std::runtime_error("upstream database not ready");
    }
}

VARNEL_DEFINE_TYPE_NAME(AnalyzerExportNode, "Varnel::Graph::AnalyzerExportNode")

std::vector<std::unique_ptr<Converter>> AnalyzerExportNode::GetConverters()
{
    return GetAnalyzerExportConverters();
}

AnalyzerExportNode::AnalyzerExportNode()
    : ConvenienceKernel(TypeName())
{
    mDatabases.reserve(8);
    mDatabases.max_load_factor(1.0F);
    // Started last, because the thread uses the queue and the map at once.
    mWorker = std::thread([this] { RunDatabaseWorker(); });
}

AnalyzerExportNode::~AnalyzerExportNode()
{
    {
        // Changed under the mutex, so that the worker cannot test the old value and then miss the
        // notification before it sleeps.
        std::lock_guard lock(mMutex);
        mRunning = false;
    }
    mCondition.notify_all();
    if (mWorker.joinable()) {
        mWorker.join();
    }
}

KernelConfiguration AnalyzerExportNode::Initialize(DependencyInjector /*injector*/, Configuration /*configuration*/)
{
    KernelConfiguration configuration;
    configuration.inputs["requests"] =
        KernelPortSpec{1, {*AnalyzerExportCreateJobData::TypeName(), *AnalyzerExportCancelJobData::TypeName()}};
    // Error records travel on the same port.
    configuration.outputs[kResponses] = KernelPortSpec{1, {*AnalyzerExportProgressData::TypeName()}};
    return configuration;
}

void AnalyzerExportNode::HandlePipeData(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                        std::shared_ptr<const Data> data)
{
    {
        std::lock_guard lock(mMutex);
        mQueue.push_back(std::move(data));
    }
    mCondition.notify_all();
}

// Both refusals raise before the map is touched, so an earlier connection under this index stays
// in place.
void AnalyzerExportNode::SetApi(std::shared_ptr<Api> api, uint64_t index)
{
    auto databaseApi = std::dynamic_pointer_cast<FrameDBApi>(api);
    if (!databaseApi) {
        throw std::runtime_error("Received unexpected api type");
    }
    // Asks the upstream node (under its own lock) before taking ours.
    auto connected = std::make_shared<ConnectedDB>(std::move(databaseApi));
    std::lock_guard lock(mMutex);
    mDatabases.insert_or_assign(index, std::move(connected));
}

void AnalyzerExportNode::ClearApi(uint64_t index)
{
    std::lock_guard lock(mMutex);
    mDatabases.erase(index);
}

// Keys without a connected database are left out, and the result may be empty.
std::map<uint64_t, std::shared_ptr<FrameDB::FrameDB>> AnalyzerExportNode::ResolveDatabases(
    const std::map<uint64_t, FrameSearchQueryNode>& keys)
{
    std::map<uint64_t, std::shared_ptr<FrameDB::FrameDB>> databases;
    std::lock_guard lock(mMutex);
    for (const auto& entry : keys) {
        if (auto found = mDatabases.find(entry.first); found != mDatabases.end()) {
            databases.emplace(entry.first, found->second->mDatabase);
        }
    }
    return databases;
}

AnalyzerExportNode::QueueCheck AnalyzerExportNode::CheckQueue(uint64_t jobId)
{
    std::shared_ptr<const Data> record;
    {
        std::lock_guard lock(mMutex);
        if (mQueue.empty()) {
            return QueueCheck::Empty;
        }
        // Taken out under the lock but answered after it is released, so that logging and sending
        // do not hold up the input port.
        record = std::move(mQueue.front());
        mQueue.pop_front();
    }
    if (dynamic_cast<const AnalyzerExportCancelJobData*>(record.get()) != nullptr) {
        return QueueCheck::Cancel;
    }
    // A refused create job is answered under its own id, any other record under that of the
    // running job.
    uint64_t id = jobId;
    if (const auto* create = dynamic_cast<const AnalyzerExportCreateJobData*>(record.get())) {
        id = create->mId;
    }
    VARNEL_LOG_WARN(Loggers::node, "Analyzer export record refused during job {}: {}", jobId,
                    kExportJobRunningMessage);
    SendError(id, std::string(kExportJobRunningMessage));
    return QueueCheck::Violation;
}

void AnalyzerExportNode::RunDatabaseWorker()
{
    Utilities::SetCurrentThreadName("AnalyzerExport");
    while (mRunning) {
        std::shared_ptr<const Data> record;
        {
            std::unique_lock lock(mMutex);
            mCondition.wait(lock, [this] { return !mQueue.empty() || !mRunning; });
            // Shutdown goes first: records still queued are dropped unanswered.
            if (!mRunning) {
                return;
            }
            record = std::move(mQueue.front());
            mQueue.pop_front();
        }
        if (const auto* job = dynamic_cast<const AnalyzerExportCreateJobData*>(record.get())) {
            // Blocks until the job ends. `record` keeps the job data alive meanwhile.
            RunJob(*job);
        } else if (dynamic_cast<const AnalyzerExportCancelJobData*>(record.get()) == nullptr) {
            VARNEL_LOG_WARN(Loggers::node, "Analyzer export record refused: {}", kExportExpectedCreateMessage);
            // There is no job to name, so the id is 0. A cancel without a running job is ignored
            // silently.
            SendError(0, std::string(kExportExpectedCreateMessage));
        }
    }
}

void AnalyzerExportNode::SendError(uint64_t id, std::string message)
{
    auto error = std::make_shared<AnalyzerExportErrorData>();
    error->mId = id;
    error->mMessage = std::move(message);
    SendResponse(std::move(error));
}

void AnalyzerExportNode::SendResponse(std::shared_ptr<const Data> record)
{
    if (!mRunning) {
        // The node is going: its mailbox takes no more mail.
        return;
    }
    // The hosting node stops its mailbox before it destroys this kernel, and
    // the destructor joins the worker, so the function never outlives us.
    SendFunctionToSelf([this, record = std::move(record)] { SendPipeDataToIndex(kResponses, 0, record); });
}

} // namespace Varnel::Graph
