/*
 * Feeds queued records one at a time to a function on a repeating task and passes what it emits to
 * the processors behind it. Push queues a record and enables the task; Run takes records off and
 * calls the function, whose Emit finds the callback that Chain stored, which is the next
 * processor's Push. mMutex guards the queue and the stop flag but not mOutputs, so chaining has to
 * be finished before records flow. The group's pending count rises in Push and falls once a record
 * is handled or given up at a stop.
 */
#pragma once

// Template bodies of Processor, ProcessorContext and ProcessorGroup::AddProcessor.
// Included by processor_group.h; include that header, not this one.

#include "data_processing/processor.h"
#include "data_processing/processor_group.h"

#include "task_executor/task_executor.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_exception.h"

#include <exception>

namespace Varnel {

template <typename In, typename... Out>
template <typename T>
void ProcessorContext<In, Out...>::Emit(int key, T record)
{
    auto& outputs = std::get<typename Processor<In, Out...>::template OutputMap<T>>(mProcessor->mOutputs);
    const auto found = outputs.find(key);
    // A record whose key has no chained output is dropped without an error.
    if (found != outputs.end()) {
        found->second(std::move(record));
    }
}

template <typename In, typename... Out>
Processor<In, Out...>::Processor(ProcessorGroup* group, Tasks::TaskExecutor& executor, std::string name,
                                 Function function, std::chrono::milliseconds processingBudget)
    : mGroup(group), mName(std::move(name)), mFunction(std::move(function)), mProcessingBudget(processingBudget)
{
    VARNEL_ASSERT(mGroup != nullptr);
    // The body reaches the processor by raw pointer: the destructor cancels
    // the task (waiting for a run in progress) before anything goes.
    mTask = executor.CreateRepeatingTask([this](Tasks::TaskHandle&) { Run(); }, mName.c_str(), 0, 0);
}

template <typename In, typename... Out>
Processor<In, Out...>::~Processor()
{
    bool wasStopped = false;
    {
        std::lock_guard lock(mMutex);
        wasStopped = mStopped;
        mStopped = true;
    }
    // Called without mMutex: a run in progress needs the mutex to finish, and the cancel waits for
    // that run.
    mTask.CancelTask();
    // After Stop the queued records are already off the group's count; subtracting them again
    // would take it too low.
    if (!wasStopped) {
        std::lock_guard lock(mMutex);
        if (!mQueue.empty()) {
            mGroup->AddPendingCount(-static_cast<int64_t>(mQueue.size()));
        }
    }
}

template <typename In, typename... Out>
template <typename T, typename... U>
std::shared_ptr<Processor<T, U...>> Processor<In, Out...>::Chain(int key,
                                                                std::shared_ptr<Processor<T, U...>> downstream)
{
    VARNEL_ASSERT(GetGroup() == downstream->GetGroup());
    // The callback owns the downstream processor and so keeps it alive; chaining the same key and
    // type again replaces it.
    std::get<OutputMap<T>>(mOutputs)[key] = [downstream](T record) { downstream->Push(std::move(record)); };
    return downstream;
}

template <typename In, typename... Out>
void Processor<In, Out...>::Push(In record)
{
    {
        std::lock_guard lock(mMutex);
        if (mStopped) {
            return;
        }
        // Measured now and stored, since the function may empty the record and Run must subtract
        // the same number.
        const auto bytes = static_cast<int64_t>(ProcessorRecordBytes(record));
        mQueuedBytes += bytes;
        mQueue.push_back(Queued{std::move(record), bytes});
        mGroup->AddPendingCount(1);
    }
    mTask.EnableTask();
}

template <typename In, typename... Out>
void Processor<In, Out...>::Run()
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mMutex);
    while (!mStopped) {
        if (mQueue.empty()) {
            // Still under the lock: a Push that comes in now enables the task after this, so its
            // record is not left waiting.
            mTask.DisableTask();
            return;
        }
        // Checked between records only: with a budget of 100 ms and records of 60 ms, the checks
        // come at 0, 60 and 120, so two records run and the task, still enabled, takes up the rest
        // later.
        if (std::chrono::steady_clock::now() - start > mProcessingBudget) {
            return;
        }
        In record = std::move(mQueue.front().mRecord);
        const int64_t bytes = mQueue.front().mBytes;
        mQueue.pop_front();
        lock.unlock();

        Context context(this);
        try {
            mFunction(context, record);
        } catch (const VarnelException& error) {
            mGroup->ReportProcessorError(mName, error.message());
        } catch (const std::exception& error) {
            mGroup->ReportProcessorError(mName, error.what());
        } catch (...) {
            mGroup->ReportProcessorError(mName, "unknown exception");
        }

        lock.lock();
        mProcessedCount.fetch_add(1, std::memory_order_relaxed);
        mQueuedBytes -= bytes;
        mGroup->AddPendingCount(-1);
        // `record` goes at the end of this pass, with the lock held.
    }
}

template <typename In, typename... Out>
void Processor<In, Out...>::Stop(bool disableOnly)
{
    {
        std::lock_guard lock(mMutex);
        mStopped = true;
    }
    if (disableOnly) {
        mTask.DisableTask();
    } else {
        mTask.CancelTask();
    }
    std::lock_guard lock(mMutex);
    // A record Run has already taken off is not in the queue; Run subtracts that one itself.
    if (!mQueue.empty()) {
        mGroup->AddPendingCount(-static_cast<int64_t>(mQueue.size()));
    }
}

template <typename In, typename... Out>
ProcessorStatistics Processor<In, Out...>::GetStatistics()
{
    std::lock_guard lock(mMutex);
    // A record being worked on is missing from the queue size but still in the queued bytes.
    return ProcessorStatistics{mName, static_cast<uint64_t>(mQueue.size()),
                               mProcessedCount.load(std::memory_order_relaxed), mQueuedBytes};
}

template <typename In, typename... Out, typename Fn>
std::shared_ptr<Processor<In, Out...>> ProcessorGroup::AddProcessor(const std::string& name, Fn function,
                                                                   std::chrono::milliseconds processingBudget)
{
    VARNEL_ASSERT(!mStopped, "Cannot add processor after group has been stopped");
    auto processor = std::make_shared<Processor<In, Out...>>(
        this, *mExecutor, name, typename Processor<In, Out...>::Function(std::move(function)), processingBudget);
    Internal_AddProcessor(processor);
    return processor;
}

} // namespace Varnel
