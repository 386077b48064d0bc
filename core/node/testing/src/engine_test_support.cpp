/*
 * Implements a kernel that writes down what it is asked to do, the small messages used to drive
 * it, and an environment with the services a node needs. Requests enter through HandleRequest,
 * which logs them and passes on those it does not run itself; pipe data goes to the handlers
 * registered in Initialize. Both end up in a Recording, whose mutex and condition variable let a
 * test thread wait for handlers running elsewhere. A fake data-collection manager counts how often
 * its state is read, so tests can wait for polls.
 */
#include "node_testing/engine_test_support.h"

#include "allocators/allocator_provider.h"
#include "graph_messages/node_actions.h"
#include "varnel_base/type_name.h"

#include <stdexcept>

namespace Varnel::Graph::Testing {

VARNEL_DEFINE_TYPE_NAME(TestRecord, "Varnel::Graph::TestRecord")
TestRecord::TestRecord(int64_t value, uint64_t size) : Data(TypeName()), mValue(value), mSize(size) {}
TestRecord::~TestRecord() = default;
// The size is whatever the test chose, unrelated to real memory use: TestRecord(i, 10) counts as
// 10 bytes for any i.
uint64_t TestRecord::SizeInBytes() const
{
    return mSize;
}

// RecordingKernel registers no pipe handler for this class.
VARNEL_DEFINE_TYPE_NAME(OtherRecord, "Varnel::Graph::OtherRecord")
OtherRecord::OtherRecord() : Data(TypeName()) {}
OtherRecord::~OtherRecord() = default;

VARNEL_DEFINE_TYPE_NAME(TagRequest, "Varnel::Graph::TagRequest")
TagRequest::TagRequest(int64_t tag) : KernelRequest(TypeName()), mTag(tag) {}
TagRequest::~TagRequest() = default;

// Serves both as the answer to a TagRequest and as the state object RecordingKernel hands out.
VARNEL_DEFINE_TYPE_NAME(TagReply, "Varnel::Graph::TagReply")
TagReply::TagReply(int64_t tag) : ConvertableObject(TypeName()), mTag(tag) {}
TagReply::~TagReply() = default;

VARNEL_DEFINE_TYPE_NAME(RunRequest, "Varnel::Graph::RunRequest")
RunRequest::RunRequest(std::function<void()> function) : KernelRequest(TypeName()), mFunction(std::move(function)) {}
RunRequest::~RunRequest() = default;

TestApi::~TestApi() = default;

// The lock is released before notifying, so a woken waiter can take the mutex at once.
void Recording::Add(std::string event)
{
    {
        std::lock_guard lock(mMutex);
        mEvents.push_back(std::move(event));
    }
    mChanged.notify_all();
}

// The predicate runs with mMutex held. It may read the guarded fields directly but must not call
// Add or Events, which would lock the same non-recursive mutex again. A predicate that already
// holds returns true without waiting.
bool Recording::WaitFor(const std::function<bool()>& predicate)
{
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, kDeadline, predicate);
}

// Returns a copy, so the caller can compare it while handlers go on adding events.
std::vector<std::string> Recording::Events()
{
    std::lock_guard lock(mMutex);
    return mEvents;
}

VARNEL_DEFINE_TYPE_NAME(RecordingKernel, "Varnel::Graph::RecordingKernel")

std::vector<std::unique_ptr<Converter>> RecordingKernel::GetConverters()
{
    // Filled with push_back because an initializer list would have to copy the unique_ptr
    // elements.
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<SleepRequest>>());
    return converters;
}

// Gives the kernel a private Recording rather than none, since the handlers and the destructor use
// mRecording without a null check.
RecordingKernel::RecordingKernel() : RecordingKernel(std::make_shared<Recording>(), RecordingOptions{}) {}

RecordingKernel::RecordingKernel(std::shared_ptr<Recording> recording, RecordingOptions options)
    : ConvenienceKernel(TypeName()), mRecording(std::move(recording)), mOptions(options)
{
}

// One entry is added per destroyed kernel, so the list's size also tells how many times a kernel
// was destroyed.
RecordingKernel::~RecordingKernel()
{
    std::lock_guard lock(mRecording->mMutex);
    mRecording->mDestroyedOn.push_back(std::this_thread::get_id());
    mRecording->mChanged.notify_all();
}

KernelConfiguration RecordingKernel::Initialize(DependencyInjector /*injector*/, Configuration configuration)
{
    // Kept so that a test can call the node's callbacks later, for example updateQueuedBytes to
    // simulate a backlog.
    mConfiguration = std::move(configuration);
    RegisterPipeHandler<TestRecord>(this, &RecordingKernel::OnRecord);
    RegisterPipeHandler<PipeDone>(this, &RecordingKernel::OnDone);
    // RunRequest gets no handler here because HandleRequest runs it before the base class
    // dispatches.
    RegisterRequestHandler(this, &RecordingKernel::OnTag);
    RegisterRequestHandler(this, &RecordingKernel::OnDiscard);
    KernelConfiguration result;
    result.inputs["in"] = KernelPortSpec{mOptions.inputMaxPipes, {}};
    result.inputs["in2"] = KernelPortSpec{};
    result.outputs["out"] = KernelPortSpec{mOptions.outputMaxPipes, {}};
    if (mOptions.offerApi) {
        result.api = std::make_shared<TestApi>();
    }
    return result;
}

std::shared_ptr<const ConvertableObject> RecordingKernel::HandleRequest(const KernelRequest& request)
{
    {
        // Logged before dispatch, so a request whose handler throws is listed too. The addresses
        // serve only for comparing identity and order; the request may be gone once it is handled,
        // so do not dereference them later. The lock ends with this block because the code below,
        // including a RunRequest's function, may call Add, which takes the same mutex.
        std::lock_guard lock(mRecording->mMutex);
        mRecording->mRequests.push_back(&request);
    }
    if (const auto* run = dynamic_cast<const RunRequest*>(&request)) {
        run->mFunction();
        return {};
    }
    if (dynamic_cast<const NodeActions::StartExecution*>(&request) != nullptr) {
        mRecording->Add("start");
    } else if (dynamic_cast<const NodeActions::StopExecution*>(&request) != nullptr) {
        mRecording->Add("stop");
        // "stop" is already recorded when this throws, but the base class does not get to see the
        // request.
        if (mOptions.throwOnStop) {
            throw std::runtime_error("stop refused");
        }
    }
    return ConvenienceKernel::HandleRequest(request);
}

// Builds a new object on each call, so two snapshots with the same state pointer show that the
// node kept its old one.
std::shared_ptr<const ConvertableObject> RecordingKernel::GetState()
{
    return std::make_shared<TagReply>(mStateValue);
}

// With the option off, as by default, no request counts as priority, not even SetDiscardData.
bool RecordingKernel::IsPriorityRequest(const KernelRequest& request)
{
    return mOptions.priorityDiscard && StoreActions::IsPriorityRequest(request);
}

void RecordingKernel::SetApi(std::shared_ptr<Api> api, uint64_t index)
{
    mRecording->Add("setapi " + std::to_string(index) + (api ? " set" : " null"));
}

void RecordingKernel::ClearApi(uint64_t index)
{
    mRecording->Add("clearapi " + std::to_string(index));
}

void RecordingKernel::ConnectOutputPipe(std::string_view port, uint64_t pipeIndex)
{
    mRecording->Add("connect " + std::string(port) + "[" + std::to_string(pipeIndex) + "]");
}

void RecordingKernel::DisconnectOutputPipe(std::string_view port, uint64_t pipeIndex)
{
    mRecording->Add("disconnect " + std::string(port) + "[" + std::to_string(pipeIndex) + "]");
}

void RecordingKernel::OnRecord(const std::string& port, uint64_t index, std::shared_ptr<const TestRecord> record)
{
    // Detects handlers running at the same time: a lone call finds 0, while a second one entering
    // before the first has left finds 1 and sets mOverlap, which then stays set.
    if (mRecording->mInHandler.fetch_add(1) != 0) {
        mRecording->mOverlap = true;
    }
    {
        // Value and event are added under one lock, so a waiter that sees the event also finds the
        // value.
        std::lock_guard lock(mRecording->mMutex);
        mRecording->mValues.push_back(record->mValue);
        mRecording->mEvents.push_back(port + "[" + std::to_string(index) + "] " + std::to_string(record->mValue));
    }
    mRecording->mChanged.notify_all();
    if (mOptions.forward) {
        SendPipeData("out", record);
    }
    // The new value must be in place before NotifyStateChanged, or the new version could be
    // published with the old state.
    mStateValue = record->mValue;
    NotifyStateChanged();
    mRecording->mInHandler.fetch_sub(1);
}

// Passes the same PipeDone on to the pipes of "out", which is how the end of a stream moves along
// a chain. The state value stays as the last record left it.
void RecordingKernel::OnDone(const std::string& port, uint64_t index, std::shared_ptr<const PipeDone> done)
{
    mRecording->Add(port + "[" + std::to_string(index) + "] Done");
    if (mOptions.forward) {
        SendPipeData("out", done);
    }
}

// Echoes the tag in three places: TagRequest(9) logs "tag 9", makes 9 the state under a new
// version, and returns a TagReply with 9.
std::shared_ptr<const TagReply> RecordingKernel::OnTag(const TagRequest& request)
{
    mRecording->Add("tag " + std::to_string(request.mTag));
    mStateValue = request.mTag;
    NotifyStateChanged();
    return std::make_shared<TagReply>(request.mTag);
}

void RecordingKernel::OnDiscard(const StoreActions::SetDiscardData& /*request*/)
{
    mRecording->Add("discard");
}

FakeDataCollectionManager::FakeDataCollectionManager(DependencyInjector injector)
    : DataCollectionManager(std::move(injector))
{
}

DataCollectionManagerState FakeDataCollectionManager::GetState()
{
    DataCollectionManagerState state;
    {
        std::lock_guard lock(mMutex);
        state = mState;
    }
    // Counted after the copy, so a counted poll has already taken its snapshot. A poll under way
    // during SetSerializationProgress may still carry the old state and be counted afterwards.
    mCalls.fetch_add(1);
    return state;
}

void FakeDataCollectionManager::SetSerializationProgress(double progress)
{
    std::lock_guard lock(mMutex);
    CollectionSerializationStatus status;
    status.mId = 1;
    status.mProgress = progress;
    mState.mSerialization = status;
}

bool FakeDataCollectionManager::WaitForPolls(int64_t count)
{
    // The target is relative to the count at entry, so earlier polls do not help. With 7 calls so
    // far and a count of 2, it waits for 9; a count of 0 returns true at once.
    const int64_t target = mCalls.load() + count;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (mCalls.load() < target) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

EngineEnvironment::EngineEnvironment()
    : mExecutors(std::make_shared<DefaultTaskExecutorProvider>())
{
    // The manager is constructed from the injector, so the executors and the allocator provider go
    // in first and the manager itself is added last.
    mInjector.Add(mExecutors);
    mInjector.Add(std::make_shared<AllocatorProvider>());
    mDataCollectionManager = std::make_shared<FakeDataCollectionManager>(mInjector);
    mInjector.Add(mDataCollectionManager);
}

} // namespace Varnel::Graph::Testing
