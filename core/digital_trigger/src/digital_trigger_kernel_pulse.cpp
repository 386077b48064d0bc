/*
 * Finds pulses by walking the runs of the trigger channel, where one transition opens a pulse and
 * the next one closes it. `DoWork` takes up at the stored current time, measures widths in
 * trigger-channel samples and returns at the first pulse that passes both the width bounds and the
 * condition channels. A pulse that outlasts the data common to the readers is carried to the next
 * call in `mState`. The current time is raised through `std::max`, because the runner asserts that
 * it does not go backwards.
 */
#include "digital_trigger_kernel_pulse.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <limits>

namespace Varnel {

using namespace TriggerDetail;

// `mPulseConfig` refers into the variant inside `config`, so the configuration must keep its pulse
// alternative for as long as the kernel lives.
DigitalTriggerKernel_Pulse::DigitalTriggerKernel_Pulse(const DigitalTriggerConfiguration& config, GraphTime start)
    : mConfig(config), mPulseConfig(std::get<DigitalTriggerType_Pulse>(config.mType))
{
    mState.mCurrentTime = start;
    // Backdating by the holdoff lets the first search begin at `start` itself: start 10 s with
    // holdoff 0.5 s gives 9.5 s, and adding the holdoff again gives 10 s.
    mState.mLastTriggerTime = start - config.mHoldoffSeconds;
}

DigitalTriggerKernel::WorkResult DigitalTriggerKernel_Pulse::DoWork(const DigitalTriggerReaders& readers,
                                                                    std::chrono::milliseconds budget)
{
    VARNEL_ASSERT(readers.size() == mConfig.mChannelConditions.size() + 1);
    const Reader& trigger = *readers.at(mConfig.mChannelSource);
    const Graph::GraphInterval interval = CommonInterval(readers);
    std::optional<GraphTime>& pulseStart = mState.mCurrentPulseStartTime;
    GraphTime& currentTime = mState.mCurrentTime;
    VARNEL_ASSERT(!pulseStart || pulseStart.value() <= currentTime,
                  "Current pulse start time must be <= current time");
    if (currentTime <= interval.mBegin) {
        pulseStart.reset();
        currentTime = interval.mBegin;
    }
    // The holdoff limits where a pulse may start, not where it may end. A remembered pulse met it
    // when it opened, so its search simply resumes at the current time.
    const GraphTime searchFrom =
        pulseStart ? currentTime : std::max(mState.mLastTriggerTime + mConfig.mHoldoffSeconds, currentTime);
    if (searchFrom >= interval.mEnd) {
        currentTime = std::max(currentTime, interval.mEnd);
        return {currentTime, std::nullopt};
    }

    const Graph::SamplingConfiguration& sampling = trigger.GetSamplingConfiguration().value();
    const int64_t endSample = TimeToSample(interval.mEnd, sampling);
    const int64_t startSample = TimeToSample(searchFrom, sampling);
    // Looking one sample back keeps a transition exactly at `startSample` visible. After a trigger
    // at sample 130 without holdoff, sample 129 still lies in the old pulse, so the edge at 130
    // can open the next one.
    EdgeIterator it = trigger.FindEdge(startSample - 1);
    if (it == trigger.EdgeEnd()) {
        it = FindEdgeClamped(trigger, startSample);
        pulseStart.reset();
    }
    VARNEL_ASSERT(it != trigger.EdgeEnd(), "it != end");

    mConditions.Prepare(mConfig, readers, searchFrom, sampling);
    const double rate = sampling.mSampleRate;
    const int64_t minWidth =
        mPulseConfig.mMinPulseWidthSeconds ? SecondsToSampleCount(*mPulseConfig.mMinPulseWidthSeconds, rate) : 0;
    const int64_t maxWidth = mPulseConfig.mMaxPulseWidthSeconds
                                 ? SecondsToSampleCount(*mPulseConfig.mMaxPulseWidthSeconds, rate)
                                 : std::numeric_limits<int64_t>::max();
    using PulseType = DigitalTriggerType_Pulse::DigitalPulseType;
    const PulseType pulseType = mPulseConfig.mPulseType;

    BudgetClock clock(budget);
    while (true) {
        if (clock.Expired()) {
            pulseStart.reset();
            currentTime = std::max(currentTime, SampleToTime(it.GetSampleNumber(), sampling));
            return {currentTime, std::nullopt};
        }
        int64_t start = 0;
        if (pulseStart) {
            if (it.IsGap()) {
                pulseStart.reset();
                continue;
            }
            start = TimeToSample(*pulseStart, sampling);
        } else {
            if (it.GetSampleNumber() >= endSample) {
                break;
            }
            // A pulse starts at the transition into its level.
            if (it.IsGap() || (pulseType == PulseType::PositivePulse && it.Bit() == Digital::BitState::High) ||
                (pulseType == PulseType::NegativePulse && it.Bit() == Digital::BitState::Low)) {
                (void)NextTransition(it);
                continue;
            }
            if (!NextTransition(it) || it.GetSampleNumber() >= endSample) {
                break;
            }
            if (it.IsGap()) {
                continue;
            }
            start = it.GetSampleNumber();
        }

        // Works on a copy so that `it` stays on the pulse. After a rejected pulse the next round
        // goes on from the same run, so when both polarities are wanted its closing edge can open
        // the next pulse.
        EdgeIterator end = it;
        (void)NextTransition(end);  // at the reader's end its sample is the end
        const int64_t endOfPulse = end.GetSampleNumber();
        if (endOfPulse < endSample) {
            // The gap hides where the level really changed, so the width cannot be judged.
            if (end.IsGap()) {
                pulseStart.reset();
                it = end;
                continue;
            }
            // Edges at 100 and 130 give a width of 30, with the conditions checked over samples
            // 100 to 129.
            const int64_t width = endOfPulse - start;
            if (width >= minWidth && width <= maxWidth && mConditions.HoldThrough(start, endOfPulse, sampling)) {
                const GraphTime time = SampleToTime(endOfPulse, sampling);
                pulseStart.reset();
                currentTime = std::max(currentTime, time);
                mState.mLastTriggerTime = time;
                return {currentTime, time};
            }
            pulseStart.reset();
            continue;
        }
        // The pulse runs past the common data: remember it while its
        // conditions hold so far; its width is judged once it ends.
        if (mConditions.HoldThrough(start, std::min(endOfPulse, endSample), sampling)) {
            pulseStart = SampleToTime(start, sampling);
        } else {
            pulseStart.reset();
        }
        // Stopping at the common end makes the next call's look one sample back land inside the
        // open pulse.
        currentTime = std::max(currentTime, interval.mEnd);
        return {currentTime, std::nullopt};
    }
    pulseStart.reset();
    currentTime = std::max(currentTime, std::min(interval.mEnd, SampleToTime(it.GetSampleNumber(), sampling)));
    return {currentTime, std::nullopt};
}

} // namespace Varnel
