/*
 * Builds a node around its kernel, runs its mailbox and publishes its state. A sender puts a Mail
 * into mMail under mMailMutex and, if the queue was empty, enables the mailbox task;
 * ProcessMailbox then takes mail from the front and HandleMail gives it to the kernel or runs its
 * functor. Answers travel back through promises, while RefreshState and SampleBacklog feed the
 * snapshot that GetState copies under mStateMutex. The mailbox must start only after the kernel is
 * initialized and must be stopped before the kernel is deleted.
 */
#include "node/node.h"

#include "node_trace.h"

#include "graph_messages/node_actions.h"

#include "varnel_base/varnel_log.h"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

// Five MiB, the width of one backlog step; queued bytes change the published version only when a
// sample lands in another step.
constexpr int64_t kBacklogStepBytes = 5242880;

// Bounds of one mailbox pass: mail handled back to back without going through
// the executor's queue, until either bound is reached.
constexpr int kMailPerPass = 256;
constexpr int64_t kMailPassNs = 2'000'000;

int64_t SteadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Only pipe data has a size; requests, events and an empty record count as 0. What is added on
// sending is subtracted after handling, so a record must report the same SizeInBytes while it
// waits, or mQueuedBytes would stay off.
uint64_t MailSize(const Node::Message& message)
{
    if (const auto* pipeData = std::get_if<Node::PipeDataMail>(&message)) {
        return pipeData->mData ? pipeData->mData->SizeInBytes() : 0;
    }
    return 0;
}

const KernelRequest* RequestOf(const Node::RequestMail& mail)
{
    return mail.mAction ? mail.mAction.get() : mail.mActionRawPtr;
}

} // namespace

Node::Node(DependencyInjector injector, std::unique_ptr<Kernel> kernel, std::string_view name)
    : mInjector(injector),
      mKernel(std::move(kernel)),
      mExternalPipeDock(injector),
      mConnectedOutputs(std::make_shared<const std::vector<Port>>())
{
    VARNEL_ASSERT(mKernel != nullptr);
    // The kernel may post requests to itself as early as Initialize: they only queue, because
    // mMailboxStarted is still false and mMailboxTask does not exist yet.
    mKernel->AttachToNode(
        [this](std::string_view port, std::optional<uint64_t> pipeIndex, std::shared_ptr<const Data> data) {
            SendOutput(port, pipeIndex, std::move(data));
        },
        [this](std::unique_ptr<KernelRequest> request) {
            // Nobody waits for the reply of a self-request; errors only reach the log.
            (void)SendRequestAsync(std::move(request));
        },
        mInjector);
    Kernel::Configuration configuration;
    configuration.updateQueuedBytes = [this](int64_t delta) { mQueuedBytes.fetch_add(delta); };
    mConfiguration = mKernel->Initialize(mInjector, std::move(configuration));
    mTaskExecutor = mKernel->GetTaskExecutor(mInjector);
    mName = std::string(name);
    mSampledQueuedBytes = 0;
    {
        std::lock_guard lock(mStateMutex);
        mState = mKernel->GetState();
        mStateVersion = mKernel->GetStateVersion();
        mLastChangeMs = SteadyNowMs();
    }
    mMailboxTask = mTaskExecutor->CreateRepeatingTask(
        [this](Tasks::TaskHandle& handle) { ProcessMailbox(handle); }, "Task (Mailbox)", 0, 0);
    // Mail that other threads posted while the kernel initialized waits until
    // here; the mailbox starts only now.
    bool mailWaiting = false;
    {
        // Setting the flag and checking the queue under one lock leaves no gap: earlier mail is
        // woken here, later mail by the sender that finds the queue empty.
        std::lock_guard lock(mMailMutex);
        mMailboxStarted = true;
        mailWaiting = !mMail.empty();
    }
    if (mailWaiting) {
        mMailboxTask.EnableTask();
    }
}

Node::~Node()
{
    {
        std::lock_guard lock(mMailMutex);
        // Set before the cancel so that a running pass stops after the mail in hand instead of
        // finishing its batch. Senders are also turned away before QueueMail would ask the kernel
        // about priority.
        mMailDisabled = true;
    }
    mMailboxTask.CancelTask();
    mConfiguration.api.reset();
    std::unique_ptr<Kernel> kernel = std::move(mKernel);
    kernel.reset();
    mInputDoneRegistrations.clear();
    mInputDataRegistrations.clear();
}

// Runs on the sender's thread with mMailMutex held, possibly while a pass is inside the kernel.
// IsPriorityRequest must therefore tolerate concurrent calls and must not send mail to this node,
// which would lock the same mutex again.
bool Node::IsPriorityMail(const Mail& mail) const
{
    const auto* request = std::get_if<RequestMail>(&mail.mMessage);
    if (request == nullptr) {
        return false;
    }
    const KernelRequest* action = RequestOf(*request);
    VARNEL_ASSERT(action != nullptr, "Request must have either mAction or mActionRawPtr");
    return mKernel->IsPriorityRequest(*action);
}

bool Node::QueueMail(Mail mail)
{
    const bool wasEmpty = mMail.empty();
    if (!IsPriorityMail(mail)) {
        mMail.push_back(std::move(mail));
        return wasEmpty;
    }
    // Priority mail forms a block at the front, in arrival order: with P1, P2, D1 queued, a new P3
    // goes in third, giving P1, P2, P3, D1.
    auto it = mMail.begin();
    while (it != mMail.end() && IsPriorityMail(*it)) {
        ++it;
    }
    mMail.insert(it, std::move(mail));
    return wasEmpty;
}

void Node::SendMessageAsync(Message message)
{
    const uint64_t size = MailSize(message);
    bool enable = false;
    {
        std::lock_guard lock(mMailMutex);
        if (mMailDisabled) {
            VARNEL_LOG_WARN(Loggers::node, "Attempt to queue mail after mail has been disabled");
            return;
        }
        Mail mail;
        mail.mMessage = std::move(message);
        // Mail behind other mail rides on the wake-up of the first: the task
        // is disabled only under mMailMutex with the queue empty.
        enable = QueueMail(std::move(mail)) && mMailboxStarted;
    }
    // The pass may have handled this mail and subtracted its size already, so the signed counter
    // can dip below zero for a moment.
    mQueuedBytes.fetch_add(static_cast<int64_t>(size));
    if (enable) {
        mMailboxTask.EnableTask();
    }
}

void Node::SendMessageSync(Message message)
{
    const uint64_t size = MailSize(message);
    Mail mail;
    std::future<bool> done = mail.mDone.emplace().get_future();
    mail.mMessage = std::move(message);
    bool enable = false;
    {
        std::lock_guard lock(mMailMutex);
        if (mMailDisabled) {
            VARNEL_LOG_WARN(Loggers::node, "Attempt to queue mail after mail has been disabled");
            return;
        }
        enable = QueueMail(std::move(mail)) && mMailboxStarted;
    }
    mQueuedBytes.fetch_add(static_cast<int64_t>(size));
    if (enable) {
        mMailboxTask.EnableTask();
    }
    // A promise destroyed with its mail also makes the future ready, and wait() does not throw. A
    // caller that must tell handled from discarded mail needs a sign of its own, as in
    // ConnectOutput.
    done.wait();
}

std::future<std::shared_ptr<const ConvertableObject>> Node::SendRequestAsync(std::unique_ptr<KernelRequest> request)
{
    RequestMail mail;
    auto future = mail.mPromise.get_future();
    mail.mAction = std::move(request);
    SendMessageAsync(std::move(mail));
    return future;
}

std::shared_ptr<const ConvertableObject> Node::SendRequestSyncForResult(const KernelRequest& request)
{
    RequestMail mail;
    auto future = mail.mPromise.get_future();
    // The request and the error slot live on the caller's side, so this function must block until
    // the promise is completed or abandoned. HandleMail touches neither once it has set the
    // promise.
    mail.mActionRawPtr = &request;
    std::exception_ptr error;
    mail.mErrorSlot = &error;
    SendMessageAsync(std::move(mail));
    std::shared_ptr<const ConvertableObject> reply = future.get();
    if (error) {
        std::rethrow_exception(error);
    }
    return reply;
}

void Node::SendRequestSync(const KernelRequest& request)
{
    (void)SendRequestSyncForResult(request);
}

void Node::Stop()
{
    SendRequestSync(NodeActions::StopExecution());
}

void Node::ProcessMailbox(Tasks::TaskHandle handle)
{
    // Mail is taken one at a time, so a priority request queued during the
    // pass still goes ahead of the mail behind it. The pass ends when the
    // queue is empty (the task is then disabled under mMailMutex), when the
    // node is being destroyed, or when the batch is used up (the task then
    // runs again, behind whatever else is ready on the executor).
    const int64_t passEnd = Tasks::SteadyNowNanoseconds() + kMailPassNs;
    for (int handled = 0;; ++handled) {
        std::optional<Mail> mail;
        {
            std::lock_guard lock(mMailMutex);
            if (mMail.empty() || mMailDisabled) {
                handle.DisableTask();
                return;
            }
            // Checked after the empty test, so a pass whose 256th mail was the last one disables
            // the task instead of asking for another run.
            if (handled == kMailPerPass) {
                return;
            }
            mail.emplace(std::move(mMail.front()));
            mMail.pop_front();
        }
        // Taken before handling, because HandleMail may move the record out and MailSize would
        // then give 0.
        const uint64_t size = MailSize(mail->mMessage);
        HandleMail(*mail);
        if (mail->mDone) {
            mail->mDone->set_value(true);
        }
        mail.reset();
        mQueuedBytes.fetch_sub(static_cast<int64_t>(size));
        // The clock is read after every 16th mail (handled is 15, 31, 47 and so on) to keep its
        // cost low. The task stays enabled on this return even if the queue is now empty; the next
        // pass finds that and disables it.
        if ((handled & 15) == 15 && Tasks::SteadyNowNanoseconds() >= passEnd) {
            return;
        }
    }
}

void Node::HandleMail(Mail& mail)
{
    const std::string& kernelName = TypeNameOrEmpty(mKernel->GetTypeId());
    if (auto* pipeData = std::get_if<PipeDataMail>(&mail.mMessage)) {
        NodeTrace("{} <- [{}, {}] {}", kernelName, pipeData->mPort, pipeData->mIndex,
                  TypeNameOrEmpty(pipeData->mData->GetTypeId()));
        // A kernel is written not to throw from its pipe handlers; one that
        // does must not take the worker thread down or stall the mailbox.
        try {
            mKernel->HandlePipeData(pipeData->mPort, pipeData->mIndex, std::move(pipeData->mData));
        } catch (const std::exception& error) {
            VARNEL_LOG_ERROR(Loggers::node, "Exception while processing pipe data in {}: {}", kernelName,
                             error.what());
        }
        RefreshState();
    } else if (auto* request = std::get_if<RequestMail>(&mail.mMessage)) {
        const KernelRequest* action = RequestOf(*request);
        VARNEL_ASSERT(action != nullptr, "Request must have either mAction or mActionRawPtr");
        NodeTrace("{} <- {}", kernelName, TypeNameOrEmpty(action->GetTypeId()));
        std::shared_ptr<const ConvertableObject> reply;
        std::exception_ptr error;
        try {
            reply = mKernel->HandleRequest(*action);
        } catch (...) {
            VARNEL_LOG_ERROR(Loggers::node, "Exception while processing node request: {}",
                             TypeNameOrEmpty(action->GetTypeId()));
            error = std::current_exception();
        }
        // Comes before the promise is completed, so a sender that has its answer already finds the
        // resulting state in GetState.
        RefreshState();
        // The slot is written before set_value, which makes it visible to the waiting thread as
        // soon as get() returns.
        if (error && request->mErrorSlot != nullptr) {
            *request->mErrorSlot = std::move(error);
            request->mPromise.set_value(nullptr);
        } else if (error) {
            request->mPromise.set_exception(error);
        } else {
            request->mPromise.set_value(std::move(reply));
        }
    } else {
        auto& event = std::get<Event>(mail.mMessage);
        // An exception from a functor ends in the log, and a waiting sender still sees its mail as
        // handled. Functors whose errors matter to the caller must catch them and pass them on.
        if (auto* functor = std::get_if<Functor>(&event)) {
            NodeTrace("{} <- Event[Functor]", kernelName);
            try {
                (*functor)();
            } catch (const std::exception& error) {
                VARNEL_LOG_ERROR(Loggers::node, "Exception while processing node event in {}: {}", kernelName,
                                 error.what());
            }
        } else {
            NodeTrace("{} <- Event[Execute]", kernelName);
        }
    }
}

void Node::RefreshState()
{
    // Read without mStateMutex because only the mailbox thread writes mStateVersion after
    // construction. A state changed without a higher version is not published.
    const uint64_t version = mKernel->GetStateVersion();
    if (version <= mStateVersion) {
        return;
    }
    std::lock_guard lock(mStateMutex);
    mStateVersion = version;
    mState = mKernel->GetState();
    mLastChangeMs = SteadyNowMs();
}

void Node::SampleBacklog()
{
    const int64_t backlog = mQueuedBytes.load();
    // Compares whole steps. From a sample of 0, a backlog of 6,000,000 is step 1: one change is
    // counted and 6,000,000 is stored. At 10,000,000 it is still step 1, so readers keep seeing
    // 6,000,000; at 5,000,000 it is step 0 and counts again. A jump over several steps counts
    // once. Sampling happens only when someone reads, so mLastChangeMs is the time the step was
    // noticed.
    if (backlog / kBacklogStepBytes != mSampledQueuedBytes / kBacklogStepBytes) {
        ++mBacklogChanges;
        mSampledQueuedBytes = backlog;
        mLastChangeMs = SteadyNowMs();
    }
}

NodeStateInfo Node::GetState()
{
    std::lock_guard lock(mStateMutex);
    SampleBacklog();
    NodeStateInfo info;
    info.version = mStateVersion + mBacklogChanges;
    info.name = mName;
    info.queuedBytes = mSampledQueuedBytes;
    info.state = mState;
    info.lastChangeMs = mLastChangeMs;
    return info;
}

uint64_t Node::GetStateVersion()
{
    std::lock_guard lock(mStateMutex);
    SampleBacklog();
    return mStateVersion + mBacklogChanges;
}

} // namespace Varnel::Graph
