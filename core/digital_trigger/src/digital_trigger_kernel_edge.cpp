#include "digital_trigger_kernel_edge.h"

#include "varnel_base/assertions.h"

#include <algorithm>

namespace Varnel {

using namespace TriggerDetail;

DigitalTriggerKernel_Edge::DigitalTriggerKernel_Edge(const DigitalTriggerConfiguration& config, GraphTime start)
    : mConfig(config),
      mEdgeConfig(std::get<DigitalTriggerType_Edge>(config.mType)),
      mCurrentTime(start),
      mLastTriggerTime(start - config.mHoldoffSeconds)
{
}

DigitalTriggerKernel::WorkResult DigitalTriggerKernel_Edge::DoWork(const DigitalTriggerReaders& readers,
                                                                   std::chrono::milliseconds budget)
{
    VARNEL_ASSERT(readers.size() == mConfig.mChannelConditions.size() + 1);
    const Reader& trigger = *readers.at(mConfig.mChannelSource);
    const Graph::GraphInterval interval = CommonInterval(readers);
    if (mCurrentTime < interval.mBegin) {
        mCurrentTime = interval.mBegin;
    }
    const GraphTime searchFrom = std::max(mLastTriggerTime + mConfig.mHoldoffSeconds, mCurrentTime);
    if (searchFrom >= interval.mEnd) {
        mCurrentTime = std::max(mCurrentTime, interval.mEnd);
        return {mCurrentTime, std::nullopt};
    }

    const Graph::SamplingConfiguration& sampling = trigger.GetSamplingConfiguration().value();
    const int64_t endSample = TimeToSample(interval.mEnd, sampling);
    const int64_t startSample = TimeToSample(searchFrom, sampling);
    // Right after a trigger with no holdoff the run at the start sample
    // begins with that trigger's edge, which must not be found again;
    // otherwise an edge exactly at the start sample counts.
    EdgeIterator it = mLastTriggerTime == searchFrom ? trigger.FindEdge(startSample)
                                                     : trigger.FindEdge(startSample - 1);
    if (it == trigger.EdgeEnd()) {
        it = FindEdgeClamped(trigger, startSample);
    }
    VARNEL_ASSERT(it != trigger.EdgeEnd(), "it != end");

    mConditions.Prepare(mConfig, readers, searchFrom, sampling);
    const auto edgeType = mEdgeConfig.mEdgeType;
    using EdgeType = DigitalTriggerType_Edge::DigitalEdgeType;
    BudgetClock clock(budget);
    while (true) {
        if (clock.Expired()) {
            mCurrentTime = std::max(mCurrentTime, SampleToTime(it.GetSampleNumber(), sampling));
            return {mCurrentTime, std::nullopt};
        }
        if (it.GetSampleNumber() >= endSample) {
            break;
        }
        // A run already at the wanted level began with an edge before the
        // search point, or one judged already.
        const bool gap = it.IsGap();
        if (gap || (edgeType == EdgeType::Rising && it.Bit() == Digital::BitState::High) ||
            (edgeType == EdgeType::Falling && it.Bit() == Digital::BitState::Low)) {
            (void)NextTransition(it, gap);  // at the end the next round leaves
            continue;
        }
        if (!NextTransition(it, false) || it.GetSampleNumber() >= endSample) {
            break;
        }
        if (it.IsGap()) {
            continue;  // leaving a gap is no edge
        }
        VARNEL_ASSERT((edgeType == EdgeType::Rising && it.Bit() == Digital::BitState::High) ||
                      (edgeType == EdgeType::Falling && it.Bit() == Digital::BitState::Low) ||
                      edgeType == EdgeType::Either);
        const int64_t edge = it.GetSampleNumber();
        int64_t nextPossible = edge;
        if (mConditions.HoldAt(edge, sampling, nextPossible)) {
            const GraphTime time = SampleToTime(edge, sampling);
            mCurrentTime = std::max(mCurrentTime, time);
            mLastTriggerTime = time;
            return {mCurrentTime, time};
        }
        // Edges before a failing condition channel changes cannot trigger:
        // go straight to where it changes (an edge right there counts).
        if (nextPossible >= endSample) {
            mCurrentTime = std::max(mCurrentTime, interval.mEnd);
            return {mCurrentTime, std::nullopt};
        }
        if (nextPossible > edge + 1) {
            // A few runs are walked; a longer way is looked up.
            const int64_t target = nextPossible - 1;
            for (int step = 0; step < 8 && it.GetSampleNumber() + it.GetRunLength() <= target && it.Next(); ++step) {
            }
            if (it.GetSampleNumber() > target || it.GetSampleNumber() + it.GetRunLength() <= target) {
                it = trigger.FindEdge(target);
            }
        }
    }
    mCurrentTime = std::max(mCurrentTime, std::min(interval.mEnd, SampleToTime(it.GetSampleNumber(), sampling)));
    return {mCurrentTime, std::nullopt};
}

} // namespace Varnel
