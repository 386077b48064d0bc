/*
 * Time and sample conversions, condition checks and the budget clock that the trigger kernels
 * share. Sample numbers belong to one channel's sampling configuration, so a position on the
 * trigger channel is mapped through time before it is looked up on a condition channel. `Prepare`
 * binds the condition channels to the readers of the current call and has to run before the
 * checks. The edge kernel then tests single samples, and the pulse kernel tests whole ranges with
 * `HoldThrough`.
 */
#include "digital_trigger_kernel.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Varnel::TriggerDetail {

GraphTime SampleToTime(int64_t sample, const Graph::SamplingConfiguration& config)
{
    if (sample == 0) {
        return config.mSampleZeroTime;
    }
    // At 1000 samples per second, sample 250 lies 250 ms after sample zero.
    return config.mSampleZeroTime.AddMilliseconds(static_cast<double>(sample) / config.mSampleRate * 1000.0);
}

int64_t TimeToSample(const GraphTime& time, const Graph::SamplingConfiguration& config)
{
    return Graph::GraphTimeToSampleNumber(time, config.mSampleZeroTime, config.mSampleRate);
}

Graph::GraphInterval CommonInterval(const DigitalTriggerReaders& readers)
{
    std::optional<Graph::GraphInterval> common;
    for (const auto& [id, reader] : readers) {
        const Graph::GraphInterval interval = reader->GetGraphInterval();
        common = common ? Graph::Intersect(*common, interval) : interval;
    }
    // Without readers this is a default-constructed interval.
    return common.value_or(Graph::GraphInterval{});
}

bool IsEmpty(const Graph::GraphInterval& interval)
{
    // Written as a negated comparison so that an interval whose end lies before its begin counts
    // as empty too.
    return !(interval.mBegin < interval.mEnd);
}

EdgeIterator FindEdgeClamped(const Reader& reader, int64_t sample)
{
    const Graph::SampleInterval samples = reader.GetSampleInterval();
    // `std::clamp` needs a lower bound that is not above the upper one, which an empty range would
    // break. For samples 100 up to but not including 200, a request for 50 becomes 100 and one for
    // 300 becomes 199.
    if (samples.mBegin >= samples.mEnd) {
        return reader.EdgeEnd();
    }
    return reader.FindEdge(std::clamp(sample, samples.mBegin, samples.mEnd - 1));
}

int64_t SecondsToSampleCount(double seconds, double sampleRate)
{
    const double count = seconds * sampleRate;
    // The negated test also catches NaN, which must not reach the integer cast. Fractions are cut
    // off below: 2.5 samples become 2.
    if (!(count > 0.0)) {
        return 0;
    }
    // 2^63 is the first double beyond the range.
    if (count >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(count);
}

int64_t ConditionChannel::MapThroughTime(int64_t triggerSample, const Graph::SamplingConfiguration& trigger) const
{
    // With the same zero time, trigger sample 100 at 1000 Hz is 0.1 s, which is sample 25 on a 250
    // Hz channel.
    return TimeToSample(SampleToTime(triggerSample, trigger), mSamplingConfiguration);
}

void ConditionChannels::Prepare(const DigitalTriggerConfiguration& config, const DigitalTriggerReaders& readers,
                                const GraphTime& from, const Graph::SamplingConfiguration& trigger)
{
    const std::size_t count = config.mChannelConditions.size();
    VARNEL_ASSERT(count <= kMaxDigitalTriggerConditionChannels, "Too many conditional channels, max is {}, got {}",
                  kMaxDigitalTriggerConditionChannels, count);
    mCount = count;
    mFailing = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const DigitalTriggerChannelCondition& condition = config.mChannelConditions[i];
        ConditionChannel& channel = mChannels[i];
        // A plain pointer without ownership: it and the iterator below are good only while this
        // call's readers live, so each `DoWork` that checks conditions prepares them anew.
        channel.mReader = readers.at(condition.mDataId).get();
        channel.mSamples = channel.mReader->GetSampleInterval();
        channel.mSamplingConfiguration = channel.mReader->GetSamplingConfiguration().value();
        channel.mSameConfiguration = channel.mSamplingConfiguration == trigger;
        channel.mRequired = condition.mRequiredState ? Digital::BitState::High : Digital::BitState::Low;
        channel.mIterator = FindEdgeClamped(*channel.mReader, TimeToSample(from, channel.mSamplingConfiguration));
    }
}

// Keeps its iterator between calls, so rising sample numbers walk the channel once instead of
// searching it each time. On failure it may raise `nextPossible`, which lets the edge kernel skip
// edges that cannot trigger.
bool ConditionChannel::HoldsAtThroughTime(int64_t sample, const Graph::SamplingConfiguration& trigger,
                                          int64_t& nextPossible)
{
    const int64_t at = std::clamp(MapThroughTime(sample, trigger), mSamples.mBegin, mSamples.mEnd - 1);
    EdgeIterator& it = mIterator;
    if (at < it.GetSampleNumber()) {
        // Only rounding between different sample rates moves backwards.
        it = FindEdgeClamped(*mReader, at);
    }
    (void)it.AdvanceTo(at);  // at the end the run does not contain `at`
    const bool contains = it.GetSampleNumber() <= at && at < it.GetSampleNumber() + it.GetRunLength();
    if (contains && !it.IsGap() && it.Bit() == mRequired) {
        return true;
    }
    if (contains) {
        // Nothing can hold on this channel before its run ends.
        const int64_t runEnd = it.GetSampleNumber() + it.GetRunLength();
        // A failing run that ends at sample 50 of a 250 Hz channel ends at 0.2 s, trigger sample
        // 200 at 1000 Hz; one less, 199, leaves room for rounding. The maximum keeps a later bound
        // already found.
        nextPossible = std::max(nextPossible, TimeToSample(SampleToTime(runEnd, mSamplingConfiguration), trigger) - 1);
    }
    return false;
}

bool ConditionChannels::HoldThrough(int64_t begin, int64_t end, const Graph::SamplingConfiguration& trigger) const
{
    for (std::size_t i = 0; i < mCount; ++i) {
        const ConditionChannel& channel = mChannels[i];
        const int64_t first = channel.Map(begin, trigger);
        // `end` is exclusive, yet a pulse shorter than one sample of a slower channel must still
        // test one. Trigger samples 100 to 101 at 1000 Hz give first and last 25 at 250 Hz.
        const int64_t last = std::max(first, channel.Map(end, trigger) - 1);
        EdgeIterator it = FindEdgeClamped(*channel.mReader, first);
        if (it == channel.mReader->EdgeEnd() || it.IsGap() || it.Bit() != channel.mRequired) {
            return false;
        }
        // Runs of the same level split by a chunk boundary still hold.
        while (it.GetSampleNumber() + it.GetRunLength() <= last) {
            if (!it.Next()) {
                break;  // the channel's data ends here
            }
            if (it.IsGap() || it.Bit() != channel.mRequired) {
                return false;
            }
        }
    }
    return true;
}

BudgetClock::BudgetClock(std::chrono::milliseconds budget)
    : mStart(std::chrono::steady_clock::now()), mBudget(budget)
{
}

bool BudgetClock::Elapsed() const
{
    // The steady clock keeps changes of the system time from shortening or stretching the budget.
    return std::chrono::steady_clock::now() - mStart > mBudget;
}

} // namespace Varnel::TriggerDetail
