#include "node/node.h"

#include "node_trace.h"

#include "graph_messages/node_actions.h"

#include "varnel_base/varnel_log.h"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

constexpr int64_t kBacklogStepBytes = 5242880;

int64_t SteadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
        mMailDisabled = true;
    }
    mMailboxTask.CancelTask();
    mConfiguration.api.reset();
    std::unique_ptr<Kernel> kernel = std::move(mKernel);
    kernel.reset();
    mInputDoneRegistrations.clear();
    mInputDataRegistrations.clear();
}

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

void Node::QueueMail(Mail mail)
{
    if (!IsPriorityMail(mail)) {
        mMail.push_back(std::move(mail));
        return;
    }
    auto it = mMail.begin();
    while (it != mMail.end() && IsPriorityMail(*it)) {
        ++it;
    }
    mMail.insert(it, std::move(mail));
}

void Node::SendMessageAsync(Message message)
{
    const uint64_t size = MailSize(message);
    bool started = false;
    {
        std::lock_guard lock(mMailMutex);
        if (mMailDisabled) {
            VARNEL_LOG_WARN(Loggers::node, "Attempt to queue mail after mail has been disabled");
            return;
        }
        Mail mail;
        mail.mMessage = std::move(message);
        QueueMail(std::move(mail));
        started = mMailboxStarted;
    }
    mQueuedBytes.fetch_add(static_cast<int64_t>(size));
    if (started) {
        mMailboxTask.EnableTask();
    }
}

void Node::SendMessageSync(Message message)
{
    const uint64_t size = MailSize(message);
    Mail mail;
    std::future<bool> done = mail.mDone.get_future();
    mail.mMessage = std::move(message);
    {
        std::lock_guard lock(mMailMutex);
        if (mMailDisabled) {
            VARNEL_LOG_WARN(Loggers::node, "Attempt to queue mail after mail has been disabled");
            return;
        }
        QueueMail(std::move(mail));
    }
    mQueuedBytes.fetch_add(static_cast<int64_t>(size));
    mMailboxTask.EnableTask();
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
    uint64_t size = 0;
    std::optional<Mail> mail;
    {
        std::lock_guard lock(mMailMutex);
        if (!mMail.empty()) {
            mail.emplace(std::move(mMail.front()));
            mMail.pop_front();
        }
    }
    if (mail) {
        size = MailSize(mail->mMessage);
        HandleMail(*mail);
        mail->mDone.set_value(true);
        mail.reset();
    }
    {
        std::lock_guard lock(mMailMutex);
        if (mMail.empty()) {
            handle.DisableTask();
        }
    }
    mQueuedBytes.fetch_sub(static_cast<int64_t>(size));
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
        RefreshState();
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
