#pragma once

// Test kernels and records shared by the node and graph tests and the engine
// benchmark.

#include "session/data_collection_manager.h"
#include "kernel/convenience_kernel.h"
#include "kernel/kernel.h"

#include "graph_data/data.h"
#include "graph_messages/kernel_request.h"
#include "graph_messages/node_actions.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph::Testing {

// A record carrying one number and a chosen accounting size.
class TestRecord : public Data {
public:
    static TypeId TypeName();
    explicit TestRecord(int64_t value = 0, uint64_t size = 0);
    ~TestRecord() override;
    uint64_t SizeInBytes() const override;

    int64_t mValue;
    uint64_t mSize;
};

// A record of another class, for dispatch by exact type.
class OtherRecord : public Data {
public:
    static TypeId TypeName();
    OtherRecord();
    ~OtherRecord() override;
};

// A request carrying a tag; the recording kernel answers it with TagReply.
class TagRequest : public KernelRequest {
public:
    static TypeId TypeName();
    explicit TagRequest(int64_t tag = 0);
    ~TagRequest() override;
    int64_t mTag;
};

class TagReply : public ConvertableObject {
public:
    static TypeId TypeName();
    explicit TagReply(int64_t tag = 0);
    ~TagReply() override;
    int64_t mTag;
};

// Runs a function given by the test on the mailbox thread (lets tests block
// the mailbox, throw, or bump the state).
class RunRequest : public KernelRequest {
public:
    static TypeId TypeName();
    explicit RunRequest(std::function<void()> function);
    ~RunRequest() override;
    std::function<void()> mFunction;
};

class TestApi : public Api {
public:
    ~TestApi() override;
};

// What the recording kernel saw, readable from the test thread.
struct Recording {
    std::mutex mMutex; // guards everything below
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;      // "in[0] 5", "in[0] Done", "start", "stop", "tag 3", ...
    std::vector<const KernelRequest*> mRequests;
    std::vector<int64_t> mValues;
    std::vector<std::thread::id> mDestroyedOn;
    int mStops = 0;
    std::atomic<int> mInHandler{0};
    std::atomic<bool> mOverlap{false};

    void Add(std::string event);
    // Waits until `predicate` holds (with a deadline); false on time-out.
    bool WaitFor(const std::function<bool()>& predicate);
    std::vector<std::string> Events();
};

struct RecordingOptions {
    uint64_t inputMaxPipes = 0;
    uint64_t outputMaxPipes = 0;
    // Forward every record arriving on "in" to all pipes of "out".
    bool forward = false;
    bool priorityDiscard = false;
    bool throwOnStop = false;
    bool offerApi = false;
};

// Inputs "in" and "in2", output "out"; records everything it handles.
class RecordingKernel : public ConvenienceKernel {
public:
    static TypeId TypeName();
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    RecordingKernel();
    RecordingKernel(std::shared_ptr<Recording> recording, RecordingOptions options);
    ~RecordingKernel() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    std::shared_ptr<const ConvertableObject> HandleRequest(const KernelRequest& request) override;
    std::shared_ptr<const ConvertableObject> GetState() override;
    bool IsPriorityRequest(const KernelRequest& request) override;
    void SetApi(std::shared_ptr<Api> api, uint64_t index) override;
    void ClearApi(uint64_t index) override;
    void ConnectOutputPipe(std::string_view port, uint64_t pipeIndex) override;
    void DisconnectOutputPipe(std::string_view port, uint64_t pipeIndex) override;

    // Reachable from test code running on the mailbox thread.
    using Kernel::SendFunctionToSelf;
    using Kernel::SendRequestToSelf;
    Configuration mConfiguration;

private:
    void OnRecord(const std::string& port, uint64_t index, std::shared_ptr<const TestRecord> record);
    void OnDone(const std::string& port, uint64_t index, std::shared_ptr<const PipeDone> done);
    std::shared_ptr<const TagReply> OnTag(const TagRequest& request);
    void OnDiscard(const StoreActions::SetDiscardData& request);

    std::shared_ptr<Recording> mRecording;
    RecordingOptions mOptions;
    int64_t mStateValue = 0;
};

// A data-collection manager whose state the test sets.
class FakeDataCollectionManager : public DataCollectionManager {
public:
    explicit FakeDataCollectionManager(DependencyInjector injector);
    DataCollectionManagerState GetState() override;
    void SetSerializationProgress(double progress);
    int64_t GetStateCalls() const { return mCalls.load(); }
    // Waits until GetState was called `count` more times than now.
    bool WaitForPolls(int64_t count);

private:
    std::mutex mMutex; // guards mState
    DataCollectionManagerState mState;
    std::atomic<int64_t> mCalls{0};
};

// An injector with a DefaultTaskExecutorProvider (worker count from
// VARNEL_THREAD_COUNT), an AllocatorProvider and a FakeDataCollectionManager.
struct EngineEnvironment {
    EngineEnvironment();
    DependencyInjector mInjector;
    std::shared_ptr<DefaultTaskExecutorProvider> mExecutors;
    std::shared_ptr<FakeDataCollectionManager> mDataCollectionManager;
};

inline constexpr std::chrono::seconds kDeadline{30};

} // namespace Varnel::Graph::Testing
