#include "kernel/kernel.h"

#include "kernel/convenience_kernel.h"

#include "graph_messages/node_actions.h"
#include "task_executor/task_executor_provider.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace Varnel::Graph {

namespace {

// Task names are kept by pointer by the executor; a kernel may name its
// delayed requests with any text, so each distinct name is stored once for
// the life of the process.
const char* InternTaskName(const std::string& name)
{
    static std::mutex mutex; // guards names
    static std::set<std::string> names;
    std::lock_guard lock(mutex);
    return names.insert(name).first->c_str();
}

int64_t DelayInMicroseconds(std::chrono::nanoseconds delay)
{
    return std::chrono::ceil<std::chrono::microseconds>(delay).count();
}

} // namespace

Api::~Api() = default;

Kernel::Kernel(TypeId typeName) : ConvertableObject(typeName) {}

Kernel::~Kernel()
{
    std::vector<Tasks::TaskHandle> tasks;
    {
        std::lock_guard lock(mDelayedRequestsMutex);
        tasks.swap(mDelayedRequestTasks);
    }
    for (Tasks::TaskHandle& task : tasks) {
        task.CancelTask();
    }
    tasks.clear();
    mInjector = DependencyInjector();
    mSelfRequestCallback = nullptr;
    mOutputCallback = nullptr;
}

void Kernel::AttachToNode(OutputCallback outputCallback, SelfRequestCallback selfRequestCallback,
                          DependencyInjector injector)
{
    VARNEL_ASSERT(!mOutputCallback && !mSelfRequestCallback, "A kernel is attached to one node only");
    mOutputCallback = std::move(outputCallback);
    mSelfRequestCallback = std::move(selfRequestCallback);
    mInjector = std::move(injector);
}

KernelConfiguration Kernel::Initialize(DependencyInjector /*injector*/, Configuration /*configuration*/)
{
    return {};
}

void Kernel::HandlePipeData(const std::string& /*port*/, uint64_t /*pipeIndex*/, std::shared_ptr<const Data> data)
{
    VARNEL_FAIL("Unhandled pipe data :{}", data ? TypeNameOrEmpty(data->GetTypeId()) : std::string());
}

std::shared_ptr<const ConvertableObject> Kernel::HandleRequest(const KernelRequest& request)
{
    if (const auto* sleep = dynamic_cast<const SleepRequest*>(&request)) {
        // Sleeps until a steady-clock deadline so that early wake-ups resume.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<int64_t>(
                                  std::min<uint64_t>(sleep->mSleepTimeMillis, INT64_MAX / 1000000)));
        std::this_thread::sleep_until(deadline);
    } else if (dynamic_cast<const NodeActions::StartExecution*>(&request) == nullptr &&
               dynamic_cast<const NodeActions::StopExecution*>(&request) == nullptr) {
        VARNEL_FAIL("Unhandled request data :{}", TypeNameOrEmpty(request.GetTypeId()));
    }
    return {};
}

std::shared_ptr<const ConvertableObject> Kernel::GetState()
{
    return {};
}

void Kernel::SetApi(std::shared_ptr<Api> /*api*/, uint64_t /*index*/)
{
    VARNEL_FAIL("Unhandled SetApi in {}", TypeNameOrEmpty(GetTypeId()));
}

void Kernel::ClearApi(uint64_t /*index*/)
{
    VARNEL_FAIL("Unhandled ClearApi in {}", TypeNameOrEmpty(GetTypeId()));
}

void Kernel::ConnectInputPipe(std::string_view /*port*/, uint64_t /*pipeIndex*/) {}
void Kernel::DisconnectInputPipe(std::string_view /*port*/, uint64_t /*pipeIndex*/) {}
void Kernel::ConnectOutputPipe(std::string_view /*port*/, uint64_t /*pipeIndex*/) {}
void Kernel::DisconnectOutputPipe(std::string_view /*port*/, uint64_t /*pipeIndex*/) {}

std::shared_ptr<Tasks::TaskExecutor> Kernel::GetTaskExecutor(DependencyInjector& injector)
{
    return injector.Get<TaskExecutorProvider>()->GetGeneralExecutor();
}

bool Kernel::IsPriorityRequest(const KernelRequest& /*request*/)
{
    return false;
}

void Kernel::SendPipeData(std::string_view port, std::shared_ptr<const Data> data)
{
    mOutputCallback(port, std::nullopt, std::move(data));
}

void Kernel::SendPipeDataToIndex(std::string_view port, uint64_t pipeIndex, std::shared_ptr<const Data> data)
{
    mOutputCallback(port, pipeIndex, std::move(data));
}

void Kernel::NotifyStateChanged()
{
    mStateVersion.fetch_add(1, std::memory_order_seq_cst);
}

uint64_t Kernel::GetStateVersion() const
{
    return mStateVersion.load(std::memory_order_seq_cst);
}

std::size_t Kernel::PendingSelfRequestCount() const
{
    std::lock_guard lock(mDelayedRequestsMutex);
    return mDelayedRequestTasks.size();
}

std::vector<std::unique_ptr<Converter>> Kernel::GetConverters()
{
    return GetKernelBaseConverters();
}

void Kernel::SendRequestToSelf(std::unique_ptr<KernelRequest> request, MessageParams params)
{
    if (params.IsImmediate()) {
        mSelfRequestCallback(std::move(request));
        return;
    }
    std::shared_ptr<Tasks::TaskExecutor> executor = GetTaskExecutor(mInjector);
    auto holder = std::make_shared<std::unique_ptr<KernelRequest>>(std::move(request));
    const char* name = InternTaskName(params.TaskName());
    Tasks::TaskHandle task = executor->CreateTask(
        [this, holder](Tasks::TaskHandle& handle) { RunDelayedRequest(handle, holder); }, name, 0,
        DelayInMicroseconds(params.mDelay));
    // Listed before it is enabled, so the body always finds its handle.
    {
        std::lock_guard lock(mDelayedRequestsMutex);
        mDelayedRequestTasks.push_back(task);
    }
    task.EnableTask();
}

void Kernel::RunDelayedRequest(Tasks::TaskHandle& handle,
                               const std::shared_ptr<std::unique_ptr<KernelRequest>>& holder)
{
    std::unique_ptr<KernelRequest> request = std::move(*holder);
    if (request) {
        mSelfRequestCallback(std::move(request));
    }
    std::lock_guard lock(mDelayedRequestsMutex);
    auto it = std::find(mDelayedRequestTasks.begin(), mDelayedRequestTasks.end(), handle);
    if (it != mDelayedRequestTasks.end()) {
        mDelayedRequestTasks.erase(it);
    }
}

void Kernel::SendFunctionToSelf(std::function<void()> function, MessageParams params)
{
    SendRequestToSelf(std::make_unique<CallFunctionRequest>(std::move(function)), std::move(params));
}

} // namespace Varnel::Graph
