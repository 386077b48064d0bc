#pragma once

// One stage of a processing pipeline: Processor<In, Out...> queues In records
// (first in, first out), runs its stage function over them on one repeating
// task of the group's executor, and hands what the function emits, by output
// type and int key, to the downstream processor chained under that key. The
// group (ProcessorGroup) owns its processors and counts their pending records.
//
// Push may be called from any thread; the stage function never runs twice at
// once, so it keeps per-stream state without locks. Outputs are chained while
// the pipeline is built, before the first push, and read without a lock.
//
// A record type provides its byte size for the statistics through a free
// function ProcessorRecordBytes(const In&) found by argument lookup.

#include "task_executor/task_handle.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

namespace Varnel {

class ProcessorGroup;

namespace Tasks {
class TaskExecutor;
}

struct ProcessorStatistics {
    std::string name;
    uint64_t queuedCount = 0;
    uint64_t processedCount = 0;
    int64_t queuedBytes = 0;
};

class ProcessorBase {
public:
    virtual ~ProcessorBase();
    virtual void Stop(bool disableOnly) = 0;
    [[nodiscard]] virtual ProcessorStatistics GetStatistics() = 0;
    [[nodiscard]] virtual ProcessorGroup* GetGroup() = 0;
};

template <typename In, typename... Out>
class Processor;

// Handed to the stage function for one call; valid only during that call.
template <typename In, typename... Out>
class ProcessorContext {
public:
    explicit ProcessorContext(Processor<In, Out...>* processor) : mProcessor(processor) {}

    // Pushes `record` into the downstream chained under `key` for type T;
    // dropped when there is none.
    template <typename T>
    void Emit(int key, T record);

private:
    Processor<In, Out...>* mProcessor;
};

template <typename In, typename... Out>
class Processor : public ProcessorBase, public std::enable_shared_from_this<Processor<In, Out...>> {
public:
    using Context = ProcessorContext<In, Out...>;
    using Function = std::function<void(Context&, In&)>;

    // Asserts "mGroup != nullptr". The task is created disabled; the first
    // push enables it.
    Processor(ProcessorGroup* group, Tasks::TaskExecutor& executor, std::string name, Function function,
              std::chrono::milliseconds processingBudget);
    ~Processor() override;
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // What this processor emits as T under `key` is pushed into `downstream`
    // from now on (replacing an earlier downstream of that key). Asserts
    // "GetGroup() == downstream->GetGroup()". Returns `downstream`.
    template <typename T, typename... U>
    std::shared_ptr<Processor<T, U...>> Chain(int key, std::shared_ptr<Processor<T, U...>> downstream);

    // Queues `record`; dropped once the processor is stopped.
    void Push(In record);

    void Stop(bool disableOnly) override;
    [[nodiscard]] ProcessorStatistics GetStatistics() override;
    [[nodiscard]] ProcessorGroup* GetGroup() override { return mGroup; }
    [[nodiscard]] const std::string& GetName() const { return mName; }

private:
    friend class ProcessorContext<In, Out...>;

    template <typename T>
    using OutputMap = std::unordered_map<int, std::function<void(T)>>;

    void Run();

    ProcessorGroup* mGroup;
    std::string mName;  // also the task's name, which the task keeps by pointer
    Function mFunction;
    // A queued record with the bytes it counted when pushed, which it takes
    // off again when processed (a stage may change a record's buffers while
    // it waits in the queue).
    struct Queued {
        In mRecord;
        int64_t mBytes = 0;
    };

    std::mutex mMutex;  // guards everything below except mProcessedCount and mOutputs
    std::deque<Queued> mQueue;
    bool mStopped = false;
    Tasks::TaskHandle mTask;
    int64_t mQueuedBytes = 0;
    std::chrono::milliseconds mProcessingBudget;
    std::atomic<uint64_t> mProcessedCount{0};
    std::tuple<OutputMap<Out>...> mOutputs;
};

} // namespace Varnel
