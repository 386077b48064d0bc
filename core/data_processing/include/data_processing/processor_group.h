#pragma once

// The group of all processors of one processing pipeline. It owns them, runs
// them on one task executor, counts the records queued or being processed
// anywhere in the group (the pending count) and reports when that count
// returns to zero (the pipeline is idle). A record whose stage function
// throws is counted as processed and reported as the group's error; the
// pipeline keeps running.
//
// Built and given processors by one thread before data flows; afterwards any
// thread may push, wait and read statistics. Lock order: a processor's mutex,
// then the group mutex (AddPendingCount is called with a processor's mutex
// held); nothing takes a processor's mutex while holding the group mutex.

#include "data_processing/processor.h"

#include "task_executor/task_executor.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {

class ProcessorGroup {
public:
    // The executor must outlive the group.
    explicit ProcessorGroup(std::shared_ptr<Tasks::TaskExecutor> executor);
    // Stops every processor (cancelling its task), then releases them.
    ~ProcessorGroup();
    ProcessorGroup(const ProcessorGroup&) = delete;
    ProcessorGroup& operator=(const ProcessorGroup&) = delete;

    // Creates a processor of this group. Asserts "!mStopped" ("Cannot add
    // processor after group has been stopped"). Defined in processor_impl.h.
    template <typename In, typename... Out, typename Fn>
    std::shared_ptr<Processor<In, Out...>> AddProcessor(const std::string& name, Fn function,
                                                       std::chrono::milliseconds processingBudget);

    // Keeps `processor` for the group's lifetime; asserts
    // "processor->GetGroup() == this".
    void Internal_AddProcessor(std::shared_ptr<ProcessorBase> processor);

    // Adds `delta` to the pending count. On reaching 0 it wakes one idle
    // waiter and runs the stored completion callback once, on this thread,
    // after releasing the group mutex.
    void AddPendingCount(int64_t delta);
    // Runs `callback` at once (under the group mutex) when the group is idle,
    // else stores it in place of an earlier one until the count reaches 0.
    // The callback must not touch the group or push into a processor.
    void SetCompletionCallback(std::function<void()> callback);
    // Blocks until the pending count is 0.
    void WaitForIdle();
    // Waits at most `timeout`; true when the group became idle.
    [[nodiscard]] bool WaitForIdleFor(std::chrono::milliseconds timeout);
    [[nodiscard]] int64_t GetPendingCount() const;

    [[nodiscard]] std::vector<ProcessorStatistics> GetStatistics() const;
    [[nodiscard]] uint64_t GetQueuedBytes() const;

    // Stops every processor, in the order they were added; no processor can
    // be added afterwards.
    void Stop(bool disableOnly);
    [[nodiscard]] bool IsStopped() const { return mStopped; }

    // Logs a stage function's failure and keeps it: the first message as
    // "<processor>: <what>", and the count of failures. Any thread.
    void ReportProcessorError(const std::string& processorName, const std::string& message);
    [[nodiscard]] std::optional<std::string> GetFirstError() const;
    [[nodiscard]] uint64_t GetErrorCount() const;

    [[nodiscard]] Tasks::TaskExecutor& GetExecutor() const { return *mExecutor; }

private:
    std::shared_ptr<Tasks::TaskExecutor> mExecutor;
    bool mStopped = false;  // written and read by the owning thread

    // Guards the members below.
    mutable std::mutex mMutex;
    std::condition_variable mIdle;
    std::function<void()> mCompletionCallback;
    int64_t mPendingCount = 0;
    std::optional<std::string> mFirstError;
    uint64_t mErrorCount = 0;

    std::vector<std::shared_ptr<ProcessorBase>> mProcessors;  // in the order added
};

} // namespace Varnel

#include "data_processing/processor_impl.h"
