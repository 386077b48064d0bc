#include "call_dispatcher.h"

#include "handler_threads.h"
#include "service_impl.h"

#include "varnel_base/utilities.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime: this thread's memory accesses are not tracked
// between the two calls.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace Varnel::Automation {

namespace {

using Service = AutomationServer::ServiceImpl;

// Completion queues, each polled by one thread. A call stays on the queue that
// took it, so a queue's thread both reads a request and sends its answer.
// One: its thread is then the only one of the server that polls the sockets,
// so it reads a request, answers a quick call and writes the answer with no
// other thread to wake. Each further queue made the pollers hand sockets and
// completions to one another (with 16 clients, two queues cost 0.75 thread
// switches and about 60 us of CPU per GetAppInfo, one 0.18 and 47 us), and
// calls that may block never run on it.
constexpr int kCompletionQueues = 1;
// Calls asked for in advance per method and queue: calls arriving together
// are matched without waiting for the next ask.
constexpr int kAskedCallsPerMethod = 4;
// Idle handler threads kept for the next blocking calls.
constexpr size_t kIdleHandlerThreads = 16;

class Call;

// What a completion-queue event belongs to: a call, and whether it is the
// call's end (AsyncNotifyWhenDone) rather than its request or answer.
struct CallTag {
    Call* mCall;
    bool mDone;
};

class Call {
public:
    virtual ~Call() = default;
    // `ok` as the queue reported it. Completion-queue thread.
    virtual void OnEvent(bool done, bool ok) = 0;
};

template <class Request, class Reply>
using HandlerFn = grpc::Status (Service::*)(grpc::ServerContext*, const Request*, Reply*);
using ReadyFn = bool (Service::*)();

// Calls that can be answered without blocking, on the queue thread that took
// them: kHandler answers such a call there when kReady is null or returns
// true at its arrival. Every other call (kHandler null) may block and goes to
// a handler thread.
template <class Request, class Reply>
struct QuickAnswer {
    static constexpr HandlerFn<Request, Reply> kHandler = nullptr;
    static constexpr ReadyFn kReady = nullptr;
};

// Reads constants only.
template <>
struct QuickAnswer<api::GetAppInfoRequest, api::GetAppInfoReply> {
    static constexpr HandlerFn<api::GetAppInfoRequest, api::GetAppInfoReply> kHandler = &Service::GetAppInfo;
    static constexpr ReadyFn kReady = nullptr;
};

// Reads the device registry; only the wait for devices still starting may
// block, and it is left out once they are ready.
template <>
struct QuickAnswer<api::GetDevicesRequest, api::GetDevicesReply> {
    static constexpr HandlerFn<api::GetDevicesRequest, api::GetDevicesReply> kHandler =
        &Service::GetDevicesWithoutWait;
    static constexpr ReadyFn kReady = &Service::DevicesReady;
};

template <class Request, class Reply>
struct CallKind {
    using AskFn = void (api::Manager::AsyncService::*)(grpc::ServerContext*, Request*,
                                                       grpc::ServerAsyncResponseWriter<Reply>*,
                                                       grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);

    constexpr CallKind(AskFn ask, HandlerFn<Request, Reply> handler, std::string_view name)
        : mAsk(ask)
        , mHandler(handler)
        , mQuickHandler(QuickAnswer<Request, Reply>::kHandler)
        , mQuickReady(QuickAnswer<Request, Reply>::kReady)
        // The body polls ServerContext::IsCancelled, which the asynchronous
        // API answers only for calls that asked to be told of their end.
        , mWatchesCancel(name == "WaitCapture")
    {
    }

    AskFn mAsk;
    HandlerFn<Request, Reply> mHandler;
    HandlerFn<Request, Reply> mQuickHandler;
    ReadyFn mQuickReady;
    bool mWatchesCancel;
};

#define VARNEL_CALL_KIND(Name)                                                                                \
    constexpr CallKind<api::Name##Request, api::Name##Reply> k##Name##Kind{                                    \
        &api::Manager::AsyncService::Request##Name, &Service::Name, #Name};
VARNEL_AUTOMATION_CALLS(VARNEL_CALL_KIND)
#undef VARNEL_CALL_KIND

} // namespace

struct AutomationServer::CallDispatcher::Shared {
    explicit Shared(Service& service)
        : mService(service)
        , mHandlerThreads("Request", kIdleHandlerThreads)
    {
    }

    Service& mService;
    api::Manager::AsyncService mAsyncService;
    HandlerThreads mHandlerThreads;
    std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> mQueues;
    std::vector<std::thread> mQueueThreads;
    // Set before the server shuts down: no call is asked for after it.
    std::atomic<bool> mStopping{false};
    // Guards mQueuesShutDown: an operation starts on a completion queue
    // only while it is not shut down (gRPC aborts the process otherwise).
    // A call that arrived just before may still be answered after it.
    std::shared_mutex mQueuesMutex;
    bool mQueuesShutDown = false;
    bool mStarted = false;
    // Guards mCallsInProgress: calls that arrived and are not yet deleted
    // (their handler may still run or their answer still be on its way).
    std::mutex mCallsMutex;
    std::condition_variable mCallsEnded;
    int mCallsInProgress = 0;

    void CallArrived()
    {
        std::lock_guard lock(mCallsMutex);
        ++mCallsInProgress;
    }

    void CallEnded()
    {
        std::lock_guard lock(mCallsMutex);
        if (--mCallsInProgress == 0) {
            mCallsEnded.notify_all();
        }
    }

    // Runs `start`, which starts an operation on a completion queue, unless
    // the queues are shut down; whether it ran.
    template <class Start>
    bool StartOnQueue(Start&& start)
    {
        std::shared_lock lock(mQueuesMutex);
        if (mQueuesShutDown) {
            return false;
        }
        std::forward<Start>(start)();
        return true;
    }
};

namespace {

using Shared = AutomationServer::CallDispatcher::Shared;

// One call from the moment it is asked for until its answer has gone and (if
// it watches for cancellation) its end has been reported; then it deletes
// itself.
template <class Request, class Reply>
class UnaryCall final : public Call {
public:
    UnaryCall(Shared& shared, const CallKind<Request, Reply>& kind, grpc::ServerCompletionQueue* queue)
        : mShared(shared)
        , mKind(kind)
        , mQueue(queue)
        , mResponder(&mContext)
    {
    }

    ~UnaryCall() override
    {
        if (mTaken) {
            mShared.CallEnded();
        }
    }

    static void Ask(Shared& shared, const CallKind<Request, Reply>& kind, grpc::ServerCompletionQueue* queue)
    {
        (void)shared.StartOnQueue([&] {
            auto* call = new UnaryCall(shared, kind, queue);
            if (kind.mWatchesCancel) {
                call->mContext.AsyncNotifyWhenDone(&call->mDoneTag);
            }
            (shared.mAsyncService.*kind.mAsk)(&call->mContext, &call->mRequest, &call->mResponder, queue, queue,
                                              &call->mStepTag);
        });
    }

    void OnEvent(bool done, bool ok) override
    {
        if (!done && !mArrived) {
            mArrived = true;
            if (!ok) {
                // The server is shutting down; a call never taken reports no end.
                delete this;
                return;
            }
            mTaken = true;
            mShared.CallArrived();
            // The answer's completion, the end of Answer and, when watched,
            // the call's end.
            mPendingEvents.store(mKind.mWatchesCancel ? 3 : 2, std::memory_order_relaxed);
            if (!mShared.mStopping.load(std::memory_order_acquire)) {
                Ask(mShared, mKind, mQueue);
            }
            if (mKind.mQuickHandler != nullptr &&
                (mKind.mQuickReady == nullptr || (mShared.mService.*mKind.mQuickReady)())) {
                Answer(mKind.mQuickHandler);
            } else if (!mShared.mHandlerThreads.Run([this] { Answer(mKind.mHandler); })) {
                Answer(mKind.mHandler);
            }
            return;
        }
        // The answer has gone, or the call's end was reported.
        Release();
    }

private:
    void Answer(HandlerFn<Request, Reply> handler)
    {
        grpc::Status status;
        try {
            status = (mShared.mService.*handler)(&mContext, &mRequest, &mReply);
        } catch (...) {
            // What gRPC's own handlers answer for an exception that escaped.
            status = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
        }
        if (!mShared.StartOnQueue([&] { mResponder.Finish(mReply, status, &mStepTag); })) {
            // The server has shut down and cancelled the call: no answer
            // goes, and no completion of it comes.
            Release();
        }
        // Finish may still read the reply while its completion already
        // reaches the queue thread; whichever of the two comes last deletes
        // the call. The count also shows ThreadSanitizer that order, which
        // gRPC keeps inside its completion queue where the tool cannot see.
        Release();
    }

    void Release()
    {
        if (mPendingEvents.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    Shared& mShared;
    const CallKind<Request, Reply>& mKind;
    grpc::ServerCompletionQueue* mQueue;
    grpc::ServerContext mContext;
    Request mRequest;
    Reply mReply;
    grpc::ServerAsyncResponseWriter<Reply> mResponder;
    CallTag mStepTag{this, false};
    CallTag mDoneTag{this, true};
    // Read and written by the queue thread that took the call only.
    bool mArrived = false;
    // The call arrived and counts as in progress until it is deleted; set
    // before any other thread can see the call.
    bool mTaken = false;
    // Events still to come before the call may be deleted.
    std::atomic<int> mPendingEvents{0};
};

void AskFirstCalls(Shared& shared, grpc::ServerCompletionQueue* queue)
{
    for (int i = 0; i < kAskedCallsPerMethod; ++i) {
#define VARNEL_ASK_CALL(Name) UnaryCall<api::Name##Request, api::Name##Reply>::Ask(shared, k##Name##Kind, queue);
        VARNEL_AUTOMATION_CALLS(VARNEL_ASK_CALL)
#undef VARNEL_ASK_CALL
    }
}

// The next event of `queue`, as CompletionQueue::Next. Under
// ThreadSanitizer the memory accesses of this thread inside Next are not
// tracked: there gRPC finishes an answer that a handler thread started
// (Finish), ordered after it by gRPC core's own locks, which the tool does
// not see. It took every such answer for a race; each was suppressed
// (tsan.supp names gRPC C++, a frame of every stack inside Next) only once
// its stacks were restored and symbolized, and the first, on the first call
// a handler thread answered, kept this thread from every other call for 0.5
// s on two loaded cores. Every access inside Next lies under that frame, so
// no report is lost.
bool NextEvent(grpc::ServerCompletionQueue& queue, void** tag, bool* ok)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
    const bool got = queue.Next(tag, ok);
    __tsan_ignore_thread_end();
    return got;
#else
    return queue.Next(tag, ok);
#endif
}

void PollQueue(grpc::ServerCompletionQueue& queue)
{
    void* tag = nullptr;
    bool ok = false;
    while (NextEvent(queue, &tag, &ok)) {
        auto* callTag = static_cast<CallTag*>(tag);
        callTag->mCall->OnEvent(callTag->mDone, ok);
    }
}

} // namespace

AutomationServer::CallDispatcher::CallDispatcher(ServiceImpl& service)
    : mShared(std::make_unique<Shared>(service))
{
}

AutomationServer::CallDispatcher::~CallDispatcher()
{
    if (!mShared->mStarted) {
        // The server never started: no call was asked for, nothing to drain.
        for (auto& queue : mShared->mQueues) {
            queue->Shutdown();
            PollQueue(*queue);
        }
    }
}

void AutomationServer::CallDispatcher::Register(grpc::ServerBuilder& builder)
{
    builder.RegisterService(&mShared->mAsyncService);
    for (int i = 0; i < kCompletionQueues; ++i) {
        mShared->mQueues.push_back(builder.AddCompletionQueue());
    }
}

void AutomationServer::CallDispatcher::Start()
{
    mShared->mStarted = true;
    for (size_t i = 0; i < mShared->mQueues.size(); ++i) {
        grpc::ServerCompletionQueue* queue = mShared->mQueues[i].get();
        AskFirstCalls(*mShared, queue);
        mShared->mQueueThreads.emplace_back([queue, i] {
            Utilities::SetCurrentThreadName(fmt::format("Calls {}", i));
            PollQueue(*queue);
        });
    }
}

void AutomationServer::CallDispatcher::Shutdown(grpc::Server& server, std::chrono::system_clock::time_point deadline)
{
    mShared->mStopping.store(true, std::memory_order_release);
    // Calls in progress may finish until the deadline; the queue threads keep
    // polling so that their answers go out. gRPC's own Shutdown would also
    // wait, up to the deadline, for every connected client to close its
    // connection, which an idle client need not do; so it is called only
    // once no call is left, with a deadline already passed, which cancels
    // what still runs and closes the connections at once.
    {
        const auto remaining = deadline - std::chrono::system_clock::now();
        std::unique_lock lock(mShared->mCallsMutex);
        (void)mShared->mCallsEnded.wait_for(lock, remaining, [&] { return mShared->mCallsInProgress == 0; });
    }
    server.Shutdown(std::min(deadline, std::chrono::system_clock::now()));
    // A handler may still be returning after its call was cancelled; its
    // answer must reach a queue that is not shut down yet.
    mShared->mHandlerThreads.Stop();
    {
        std::unique_lock lock(mShared->mQueuesMutex);
        mShared->mQueuesShutDown = true;
    }
    for (auto& queue : mShared->mQueues) {
        queue->Shutdown();
    }
    for (std::thread& thread : mShared->mQueueThreads) {
        thread.join();
    }
    mShared->mQueueThreads.clear();
}

} // namespace Varnel::Automation
