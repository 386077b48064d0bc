/*
 * Searches recorded digital data for the first event of a trigger, in short steps on a task
 * executor. Data-added callbacks wake the task, each step lets the runner work through fresh
 * readers, and the task sleeps again once the data is used up or a trigger is found. Start gives
 * the first wake-up; Finish ends the task and completes the search on the caller's thread. mRunner
 * and mTrigger carry over from step to step and into Finish.
 */
#include "capture_sources/digital_trigger_search_task.h"

#include "digital_data/digital_data_collection2.h"
#include "task_executor/task_executor.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <variant>

namespace Varnel::Automation {

namespace {
constexpr std::chrono::milliseconds kStepBudget{15};
} // namespace

DigitalTriggerSearchTask::DigitalTriggerSearchTask(Tasks::TaskExecutor& executor, DigitalTriggerConfiguration config,
                                                   TriggerChannels collections, GraphTime start,
                                                   std::function<void(GraphTime)> onTrigger)
    : mCollections(std::move(collections)),
      mTriggerChannel(config.mChannelSource),
      mOnTrigger(std::move(onTrigger)),
      mIsPulseTrigger(std::holds_alternative<DigitalTriggerType_Pulse>(config.mType)),
      mRunner(config, start)
{
    mTask = executor.CreateRepeatingTask([this](Tasks::TaskHandle& handle) { RunStep(handle); },
                                         "DigitalTriggerSearch", 0, 0);
    mRegistrations.reserve(mCollections.size());
    for (auto& [id, collection] : mCollections) {
        // The flag is set before the task is enabled, so a step that is just ending either sees
        // the flag or has this wake-up follow its disabling.
        mRegistrations.push_back(collection->RegisterDataAddedCallback([this] {
            mDirty.store(true);
            mTask.EnableTask();
        }));
    }
}

DigitalTriggerSearchTask::~DigitalTriggerSearchTask()
{
    EndTask();
}

void DigitalTriggerSearchTask::Start()
{
    mTask.EnableTask();
}

std::optional<GraphTime> DigitalTriggerSearchTask::Finish()
{
    // A trigger found from here on is only returned; mOnTrigger is not called for it.
    EndTask();
    while (!mTrigger && Search()) {
    }
    return mTrigger;
}

void DigitalTriggerSearchTask::EndTask()
{
    // The callbacks enable mTask, so they go before it is cancelled and replaced.
    mRegistrations.clear();
    mTask.CancelTask();
    mTask = Tasks::TaskHandle();
}

void DigitalTriggerSearchTask::RunStep(Tasks::TaskHandle& handle)
{
    // Wake-ups from here on lead to another step.
    mDirty.store(false);
    // A wake-up after the trigger was found only puts the task back to sleep, so mOnTrigger is not
    // called again.
    if (mTrigger) {
        handle.DisableTask();
        return;
    }
    const bool more = Search();
    if (mTrigger) {
        mOnTrigger(*mTrigger);
    }
    if (mTrigger || !more) {
        handle.DisableTask();
        // A wake-up that came while this step ran found the task running and
        // would be lost; run once more for the samples it announced.
        if (!mTrigger && mDirty.load()) {
            handle.EnableTask();
        }
    }
}

bool DigitalTriggerSearchTask::Search()
{
    DigitalTriggerReaders readers;
    for (auto& [id, collection] : mCollections) {
        readers.emplace(id, std::make_shared<Graph::DigitalDataCollection2::Reader>(collection->GetReader()));
    }
    const DigitalTriggerRunner::DoWorkResult result = mRunner.DoWork(readers, kStepBudget);
    for (const DigitalTriggerEvent& event : result.mTriggers) {
        if (event.mFromTimeout) {
            continue;
        }
        // ReportedTime reads the trigger channel's sampling configuration without checking that it
        // is set.
        if (!readers.at(mTriggerChannel)->GetSamplingConfiguration()) {
            continue;
        }
        mTrigger = ReportedTime(readers, event.mTime);
        break;
    }
    return result.mMoreDataAvailable;
}

GraphTime DigitalTriggerSearchTask::ReportedTime(const DigitalTriggerReaders& readers, GraphTime eventTime) const
{
    if (!mIsPulseTrigger) {
        return eventTime;
    }
    // The runner reports a pulse where it ends; report the sample where it
    // began.
    const Graph::DigitalDataCollection2::Reader& reader = *readers.at(mTriggerChannel);
    const std::optional<Graph::SamplingConfiguration>& sampling = reader.GetSamplingConfiguration();
    const double seconds = eventTime - sampling->mSampleZeroTime;
    // The added 1e-15 s keeps a time that rounding left just below a sample from flooring to the
    // one before. At 1 MHz an event 15 us after sample zero gives closing 15; the lookup then uses
    // sample 14, and a run that began at sample 10 is reported as 10 us.
    const auto closing = static_cast<int64_t>(std::floor((seconds + 1e-15) * sampling->mSampleRate));
    // The pulse's last sample, closing - 1, is no longer held, so its beginning cannot be looked
    // up.
    if (reader.GetSampleInterval().mBegin >= closing) {
        return eventTime;
    }
    const Graph::DigitalDataCollection2::EdgeIterator run = reader.FindEdge(closing - 1);
    if (run == reader.EdgeEnd()) {
        return eventTime;
    }
    return sampling->mSampleZeroTime + static_cast<double>(run.GetSampleNumber()) / sampling->mSampleRate;
}

std::unique_ptr<DigitalTriggerSearch> DefaultDigitalTriggerSearchFactory::CreateSearch(
    Tasks::TaskExecutor& executor, DigitalTriggerConfiguration configuration, TriggerChannels channels,
    GraphTime searchStart, std::function<void(GraphTime)> handler)
{
    return std::make_unique<DigitalTriggerSearchTask>(executor, std::move(configuration), std::move(channels),
                                                      searchStart, std::move(handler));
}

} // namespace Varnel::Automation
