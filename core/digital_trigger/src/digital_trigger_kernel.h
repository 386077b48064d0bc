#pragma once

// The signal searches behind DigitalTriggerRunner: one kernel per trigger
// type, each keeping its position and holdoff reference between calls.
// Private to the library.

#include "digital_trigger/digital_trigger_runner.h"

#include "digital/bit_state.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace Varnel {

class DigitalTriggerKernel {
public:
    struct WorkResult {
        Graph::GraphTime mCurrentTime;  // how far the kernel has searched
        std::optional<Graph::GraphTime> mTriggerTime;  // found in this call
    };

    virtual ~DigitalTriggerKernel() = default;
    // Searches on from the kernel's current time; returns at a trigger, at
    // the end of the data common to all readers, or when `budget` is spent.
    [[nodiscard]] virtual WorkResult DoWork(const DigitalTriggerReaders& readers,
                                            std::chrono::milliseconds budget) = 0;
};

// The edge kernel for the edge alternative, the pulse kernel for the pulse
// one; both start at `start` with a holdoff reference that allows a trigger
// right there. `config` must outlive the kernel.
[[nodiscard]] std::unique_ptr<DigitalTriggerKernel> CreateKernel(const DigitalTriggerConfiguration& config,
                                                                 Graph::GraphTime start);

} // namespace Varnel

namespace Varnel::TriggerDetail {

using Reader = Graph::DigitalDataCollection2::Reader;
using EdgeIterator = Graph::DigitalDataCollection2::EdgeIterator;
using Graph::GraphTime;

// --- shared helpers (digital_trigger_support.cpp) ---------------------------

[[nodiscard]] GraphTime SampleToTime(int64_t sample, const Graph::SamplingConfiguration& config);
[[nodiscard]] int64_t TimeToSample(const GraphTime& time, const Graph::SamplingConfiguration& config);
// The overlap of every reader's time span.
[[nodiscard]] Graph::GraphInterval CommonInterval(const DigitalTriggerReaders& readers);
[[nodiscard]] bool IsEmpty(const Graph::GraphInterval& interval);
// The run holding `sample`, clamped into the reader's samples; the end
// iterator only for a reader without samples.
[[nodiscard]] EdgeIterator FindEdgeClamped(const Reader& reader, int64_t sample);
// A width in seconds as whole samples, truncated; 0 for values that are not
// positive, the largest count for values beyond it.
[[nodiscard]] int64_t SecondsToSampleCount(double seconds, double sampleRate);

// One condition channel prepared for a step.
struct ConditionChannel {
    const Reader* mReader = nullptr;
    Graph::SamplingConfiguration mSamplingConfiguration;
    Graph::SampleInterval mSamples;  // the reader's
    EdgeIterator mIterator;
    Digital::BitState mRequired = Digital::BitState::Low;
    // Same sampling configuration as the trigger channel: trigger sample
    // numbers apply unchanged.
    bool mSameConfiguration = false;

    // A trigger-channel sample number on this channel.
    [[nodiscard]] int64_t Map(int64_t triggerSample, const Graph::SamplingConfiguration& trigger) const
    {
        return mSameConfiguration ? triggerSample : MapThroughTime(triggerSample, trigger);
    }
    // Map for a channel sampled differently: through the sample's time.
    [[nodiscard]] int64_t MapThroughTime(int64_t triggerSample, const Graph::SamplingConfiguration& trigger) const;

    // One channel of ConditionChannels::HoldAt.
    [[nodiscard]] bool HoldsAt(int64_t sample, const Graph::SamplingConfiguration& trigger, int64_t& nextPossible)
    {
        if (!mSameConfiguration) {
            return HoldsAtThroughTime(sample, trigger, nextPossible);
        }
        const int64_t at = std::clamp(sample, mSamples.mBegin, mSamples.mEnd - 1);
        if (at < mIterator.GetSampleNumber()) {
            mIterator = FindEdgeClamped(*mReader, at);
        }
        (void)mIterator.AdvanceTo(at);  // at the end the run does not contain `at`
        const int64_t runEnd = mIterator.GetSampleNumber() + mIterator.GetRunLength();
        const bool contains = mIterator.GetSampleNumber() <= at && at < runEnd;
        if (contains && !mIterator.IsGap() && mIterator.Bit() == mRequired) {
            return true;
        }
        if (contains) {
            // Nothing can hold on this channel before its run ends.
            nextPossible = std::max(nextPossible, runEnd);
        }
        return false;
    }
    // HoldsAt for a channel sampled differently from the trigger channel.
    [[nodiscard]] bool HoldsAtThroughTime(int64_t sample, const Graph::SamplingConfiguration& trigger,
                                          int64_t& nextPossible);
};

// Fixed room for the condition channels: no allocation per step.
struct ConditionChannels {
    std::array<ConditionChannel, kMaxDigitalTriggerConditionChannels> mChannels;
    std::size_t mCount = 0;
    std::size_t mFailing = 0;  // the channel HoldAt found failing last

    // Looks the channels up in `readers` and places each iterator at `from`.
    void Prepare(const DigitalTriggerConfiguration& config, const DigitalTriggerReaders& readers,
                 const GraphTime& from, const Graph::SamplingConfiguration& trigger);
    // Every channel has its level at trigger sample `sample` (iterators only
    // move forward). When not, `nextPossible` becomes a trigger sample
    // before which no edge can satisfy them: where the run of the failing
    // channel found ends. The channel that failed last is asked first, and
    // the others only when it holds: a channel not asked keeps its iterator
    // where it was and catches up (run by run, as it would have) when asked.
    [[nodiscard]] bool HoldAt(int64_t sample, const Graph::SamplingConfiguration& trigger, int64_t& nextPossible)
    {
        nextPossible = sample;
        if (mCount == 0) {
            return true;
        }
        if (!mChannels[mFailing].HoldsAt(sample, trigger, nextPossible)) {
            return false;
        }
        for (std::size_t i = 0; i < mCount; ++i) {
            if (i != mFailing && !mChannels[i].HoldsAt(sample, trigger, nextPossible)) {
                mFailing = i;
                return false;
            }
        }
        return true;
    }
    // Every channel keeps its level through trigger samples [begin, end).
    [[nodiscard]] bool HoldThrough(int64_t begin, int64_t end, const Graph::SamplingConfiguration& trigger) const;
};

// Steps to the next run whose level differs from the current run's, or to a
// gap run, when the caller knows whether the current run is a gap. Runs of
// the same level next to each other (a boundary of pre-coded chunks) are one
// stretch of that level. False at the reader's end.
inline bool NextTransition(EdgeIterator& it, bool onGap)
{
    const Digital::BitState level = it.Bit();
    while (it.Next()) {
        if (onGap || it.IsGap() || it.Bit() != level) {
            return true;
        }
    }
    return false;
}

inline bool NextTransition(EdgeIterator& it)
{
    return NextTransition(it, it.IsGap());
}

// Checks the steady clock every 1024 calls of Expired.
class BudgetClock {
public:
    explicit BudgetClock(std::chrono::milliseconds budget);
    [[nodiscard]] bool Expired()
    {
        return ++mIterations % 1024 == 0 && Elapsed();
    }

private:
    [[nodiscard]] bool Elapsed() const;

    std::chrono::steady_clock::time_point mStart;
    std::chrono::nanoseconds mBudget;
    uint64_t mIterations = 0;
};

} // namespace Varnel::TriggerDetail
