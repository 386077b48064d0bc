/*
 * Tracks the outstanding work of a set of processors and tells waiters and a callback when it
 * reaches zero. Changes to the pending count arrive through AddPendingCount, which wakes
 * WaitForIdle and WaitForIdleFor and fires the stored completion callback. mMutex guards the
 * count, the callback and the error record. Stopping and statistics are passed on to the
 * processors in the order they were added.
 */
#include "data_processing/processor_group.h"

#include "varnel_base/varnel_log.h"

namespace Varnel {

ProcessorBase::~ProcessorBase() = default;

ProcessorGroup::ProcessorGroup(std::shared_ptr<Tasks::TaskExecutor> executor) : mExecutor(std::move(executor)) {}

ProcessorGroup::~ProcessorGroup()
{
    // The flag is set before any processor is stopped, and all of them get Stop before the group
    // drops its references and then its executor.
    mStopped = true;
    for (const auto& processor : mProcessors) {
        processor->Stop(false);
    }
    mProcessors.clear();
    mCompletionCallback = nullptr;
    mExecutor.reset();
}

void ProcessorGroup::Internal_AddProcessor(std::shared_ptr<ProcessorBase> processor)
{
    VARNEL_ASSERT(processor->GetGroup() == this);
    mProcessors.push_back(std::move(processor));
}

void ProcessorGroup::AddPendingCount(int64_t delta)
{
    std::function<void()> callback;
    {
        std::lock_guard lock(mMutex);
        // Deltas may be negative: from 0, calls with +2, -1, -1 get past the check below only on
        // the last one.
        mPendingCount += delta;
        if (mPendingCount != 0) {
            return;
        }
        callback = std::move(mCompletionCallback);
        // A moved-from std::function has an unspecified value, so the reset ensures one stored
        // callback fires once.
        mCompletionCallback = nullptr;
    }
    mIdle.notify_one();
    // Runs after mMutex is released, so the callback can call the group's locking methods.
    if (callback) {
        callback();
    }
}

void ProcessorGroup::SetCompletionCallback(std::function<void()> callback)
{
    std::lock_guard lock(mMutex);
    // When already idle, the callback runs at once and is not kept. An empty callback falls
    // through and clears the stored one.
    if (mPendingCount == 0 && callback) {
        mCompletionCallback = nullptr;
        callback();
        return;
    }
    mCompletionCallback = std::move(callback);
}

void ProcessorGroup::WaitForIdle()
{
    std::unique_lock lock(mMutex);
    mIdle.wait(lock, [this] { return mPendingCount == 0; });
}

bool ProcessorGroup::WaitForIdleFor(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mMutex);
    // False means the timeout passed with work still pending.
    return mIdle.wait_for(lock, timeout, [this] { return mPendingCount == 0; });
}

int64_t ProcessorGroup::GetPendingCount() const
{
    std::lock_guard lock(mMutex);
    return mPendingCount;
}

std::vector<ProcessorStatistics> ProcessorGroup::GetStatistics() const
{
    std::vector<ProcessorStatistics> statistics;
    statistics.reserve(mProcessors.size());
    for (const auto& processor : mProcessors) {
        statistics.push_back(processor->GetStatistics());
    }
    return statistics;
}

uint64_t ProcessorGroup::GetQueuedBytes() const
{
    uint64_t total = 0;
    for (const auto& processor : mProcessors) {
        total += static_cast<uint64_t>(processor->GetStatistics().queuedBytes);
    }
    return total;
}

void ProcessorGroup::Stop(bool disableOnly)
{
    mStopped = true;
    for (const auto& processor : mProcessors) {
        processor->Stop(disableOnly);
    }
}

void ProcessorGroup::ReportProcessorError(const std::string& processorName, const std::string& message)
{
    VARNEL_LOG_ERROR(Loggers::main, "Processor {} failed: {}", processorName, message);
    std::lock_guard lock(mMutex);
    ++mErrorCount;
    // Only the first message is kept; later errors just raise the count.
    if (!mFirstError) {
        mFirstError = processorName + ": " + message;
    }
}

std::optional<std::string> ProcessorGroup::GetFirstError() const
{
    std::lock_guard lock(mMutex);
    return mFirstError;
}

uint64_t ProcessorGroup::GetErrorCount() const
{
    std::lock_guard lock(mMutex);
    return mErrorCount;
}

} // namespace Varnel
