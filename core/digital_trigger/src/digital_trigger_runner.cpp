/*
 * Turns digital data into trigger events: real ones found by a kernel, and forced ones that the
 * time-outs add in Auto mode. `DoWork` takes the time range common to the readers, lets the kernel
 * search it step by step, and after a step fills in the time-outs up to the point the kernel has
 * reached. The runner's last trigger time covers both kinds of event, while the kernel keeps its
 * own for the holdoff, so a forced trigger starts no holdoff.
 */
#include "digital_trigger/digital_trigger_runner.h"

#include "digital_trigger_kernel.h"
#include "digital_trigger_kernel_edge.h"
#include "digital_trigger_kernel_pulse.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>

namespace Varnel {

using namespace TriggerDetail;

std::unique_ptr<DigitalTriggerKernel> CreateKernel(const DigitalTriggerConfiguration& config, GraphTime start)
{
    // The case numbers are the positions of the alternatives in `mType`, so reordering the variant
    // means changing them too; on a mismatch `std::get` in the kernel's constructor throws.
    switch (config.mType.index()) {
    case 0:
        return std::make_unique<DigitalTriggerKernel_Edge>(config, start);
    case 1:
        return std::make_unique<DigitalTriggerKernel_Pulse>(config, start);
    default:
        VARNEL_FAIL("Unsupported DigitalTriggerType in CreateKernel");
    }
}

DigitalTriggerRunner::DigitalTriggerRunner(const DigitalTriggerConfiguration& config, GraphTime start)
    : mConfig(config), mLastTriggerTime(start), mCurrentTime(start)
{
    VARNEL_ASSERT(mConfig.mEnabled, "DigitalTriggerRunner should only be created when trigger is enabled");
    VARNEL_ASSERT(CheckDigitalTriggerConfiguration(mConfig).HasValue(),
                  "A configuration must be checked before a runner is built for it");
    VARNEL_LOG_INFO(Loggers::digital_trigger, "Creating digital trigger with start time {}", start);
    // Passes the member rather than the parameter, because the pulse kernel keeps references into
    // the configuration it is given.
    mKernel = CreateKernel(mConfig, start);
}

DigitalTriggerRunner::~DigitalTriggerRunner() = default;

DigitalTriggerRunner::DoWorkResult DigitalTriggerRunner::DoWork(const DigitalTriggerReaders& readers,
                                                                std::chrono::milliseconds budget)
{
    const auto triggerReader = readers.find(mConfig.mChannelSource);
    VARNEL_ASSERT(triggerReader != readers.end(), "Trigger channel reader is missing");
    for (const DigitalTriggerChannelCondition& condition : mConfig.mChannelConditions) {
        VARNEL_ASSERT(readers.find(condition.mDataId) != readers.end(), "Condition channel reader is missing: {}",
                      condition.mDataId);
    }

    DoWorkResult result;
    const Graph::GraphInterval interval = CommonInterval(readers);
    // Without common data the clocks and the kernel stay as they are, and the next call takes up
    // from there.
    if (IsEmpty(interval)) {
        return result;
    }
    // The data at the current time is gone, so everything restarts at the new begin; the fresh
    // kernel also drops a pulse it had open. With the clock at 5 s and data from 8 s on, a real
    // time-out of 1 s next falls due at 9 s.
    if (mCurrentTime < interval.mBegin) {
        mLastTriggerTime = mCurrentTime = interval.mBegin;
        mLastTriggerWasTimeout = false;
        mKernel = CreateKernel(mConfig, interval.mBegin);
    }

    const auto started = std::chrono::steady_clock::now();
    bool stalled = false;
    // The test comes last, so even a zero budget gets one kernel step.
    do {
        const DigitalTriggerKernel::WorkResult step = mKernel->DoWork(readers, budget);
        VARNEL_ASSERT(!step.mTriggerTime || *step.mTriggerTime <= step.mCurrentTime,
                      "Trigger time should not be after current time");
        VARNEL_ASSERT(step.mCurrentTime >= mCurrentTime, "Current time should not go backwards, new={}, before={}",
                      step.mCurrentTime, mCurrentTime);
        // A kernel that neither moved nor triggered cannot get further with
        // this data (its last sample rounds below the common end).
        stalled = !step.mTriggerTime && step.mCurrentTime == mCurrentTime;
        mCurrentTime = step.mCurrentTime;
        if (step.mTriggerTime) {
            VARNEL_LOG_DEBUG(Loggers::digital_trigger, "Checking timeouts, current time: {}, last trigger at: {}",
                             mCurrentTime, mLastTriggerTime);
            // Must run before the last trigger time is replaced: time-outs due ahead of the real
            // trigger count from the previous one and belong before it in the list.
            RunTimeouts(*triggerReader->second, *step.mTriggerTime, result.mTriggers);
            mLastTriggerTime = *step.mTriggerTime;
            VARNEL_LOG_DEBUG(Loggers::digital_trigger, "Found trigger at time {} seconds", mLastTriggerTime);
            mLastTriggerWasTimeout = false;
            result.mTriggers.push_back({*step.mTriggerTime, false});
        }
        // Forces nothing beyond the time the kernel has searched, since a real trigger may still
        // turn up there.
        RunTimeouts(*triggerReader->second, mCurrentTime, result.mTriggers);
    } while (!stalled && mCurrentTime < interval.mEnd && std::chrono::steady_clock::now() - started < budget);

    result.mMoreDataAvailable = !stalled && mCurrentTime < interval.mEnd;
    return result;
}

// Adds the forced triggers that fall due strictly before `upTo`. The first wait after a real
// trigger or a restart is the real time-out, later ones are the auto time-out. With a real trigger
// at 10 s, time-outs of 1 s and 0.25 s and `upTo` 11.6 s, it adds 11, 11.25 and 11.5 s.
void DigitalTriggerRunner::RunTimeouts(const Graph::DigitalDataCollection2::Reader& triggerReader, GraphTime upTo,
                                       std::vector<DigitalTriggerEvent>& triggers)
{
    if (mConfig.mMode != DigitalTriggerMode::Auto) {
        return;
    }
    while (true) {
        GraphTime timeout =
            mLastTriggerTime + (mLastTriggerWasTimeout ? mConfig.mAutoTimeoutSeconds : mConfig.mRealTimeoutSeconds);
        // Also stops a time-out too short to move a GraphTime.
        if (!(timeout < upTo) || !(timeout > mLastTriggerTime)) {
            return;
        }
        const Graph::SamplingConfiguration& sampling = triggerReader.GetSamplingConfiguration().value();
        const Graph::SampleInterval samples = triggerReader.GetSampleInterval();
        // The cap at the last sample means a failed lookup can only lie before the data, which the
        // assertion below relies on.
        const int64_t timeoutSample = std::min(TimeToSample(timeout, sampling), samples.mEnd - 1);
        EdgeIterator it = triggerReader.FindEdge(timeoutSample);
        if (it == triggerReader.EdgeEnd()) {
            VARNEL_LOG_INFO(Loggers::digital_trigger, "time={}, timeout_time={}, reader_interval={}-{}", upTo, timeout,
                            triggerReader.GetGraphInterval().mBegin, triggerReader.GetGraphInterval().mEnd);
            VARNEL_ASSERT(timeoutSample < samples.mBegin);
            // The time-out fell into data already released.
            mLastTriggerTime = triggerReader.GetGraphInterval().mBegin;
            mLastTriggerWasTimeout = false;
            continue;
        }
        if (it.IsGap()) {
            const uint8_t gapKind = it.GetGapKind();
            const bool more = it.Next();
            const GraphTime gapEnd = SampleToTime(it.GetSampleNumber(), sampling);
            // Nothing has been stored yet, so a later call computes the same time-out and meets
            // the gap again, perhaps with its end known.
            if (!more || gapEnd >= upTo) {
                return;
            }
            if (gapKind == 2) {
                // The clock restarts after this kind of gap; nothing is forced.
                mLastTriggerTime = gapEnd;
                mLastTriggerWasTimeout = false;
                continue;
            }
            // A time-out inside a gap is moved to the first sample after it.
            timeout = gapEnd;
        }
        mLastTriggerTime = timeout;
        mLastTriggerWasTimeout = true;
        triggers.push_back({timeout, true});
    }
}

} // namespace Varnel
