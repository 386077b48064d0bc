/*
 * Turns the channels' data intervals into the interval a view may show, and that interval into
 * bounds on the left edge and the time scale. The node calls CalculateDisplayableInterval first
 * and feeds the outcome to CalculateViewLimits. No state is kept here, so the caller carries the
 * previous interval from one frame to the next.
 */
#include "rendering_manager_node/rendering_manager.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Varnel::Graph {

ViewLimitConfiguration GetViewLimitConfiguration(const FrameConfiguration& configuration)
{
    return ViewLimitConfiguration{configuration.mPanLimitMode,
                                  configuration.mZoomLimitMode,
                                  configuration.mMinFsrSeconds,
                                  configuration.mMaxFsrSeconds,
                                  configuration.mMinAllowedDataWhenDataLimited,
                                  configuration.mReservedFsrWhenDataLimited};
}

ViewLimits CalculateViewLimits(ViewLimitConfiguration configuration, double timeScale, GraphInterval interval)
{
    const double duration = interval.mEnd - interval.mBegin;
    // The share of the view that data must cover. Data shorter than that share lowers it: 1 s of
    // data in a 10 s view gives min(0.4, 0.1) = 0.1. A time scale of zero divides to infinity, so
    // the configured share stays.
    double fraction = configuration.mMinAllowedDataWhenDataLimited;
    if (duration > 0) {
        fraction = std::min(fraction, duration / timeScale);
    }

    ViewLimits limits;
    switch (configuration.mPanLimitMode) {
    case ViewLimitMode::DataLimited:
        if (duration != 0) {
            // For data from 0 to 10 s, a 4 s view and a share of 0.4, the left edge may run from
            // -2.4 s to 8.4 s, which keeps 1.6 s of data in view at either end.
            limits.mMinLeftEdgeTime = interval.mBegin - (1.0 - fraction) * timeScale;
            limits.mMaxLeftEdgeTime = interval.mEnd - fraction * timeScale;
            break;
        }
        // Without any data span there is nothing to hold the view to, so the unlimited bounds
        // apply.
        [[fallthrough]];
    case ViewLimitMode::Unlimited:
        limits.mMinLeftEdgeTime = GraphTime(-kMaxLeftEdgeMilliseconds, 0.0);
        limits.mMaxLeftEdgeTime = GraphTime(kMaxLeftEdgeMilliseconds, 0.0);
        break;
    default:
        VARNEL_ASSERT(false);
    }

    limits.mMinTimeScaleSeconds = configuration.mMinFsrSeconds;
    switch (configuration.mZoomLimitMode) {
    case ViewLimitMode::DataLimited:
        if (duration != 0) {
            // With 1000 s of data and a share of 0.4 the view may span 2500 s. Where the share was
            // lowered above, the quotient is the current time scale itself.
            limits.mMaxTimeScaleSeconds = std::max(configuration.mReservedFsrWhenDataLimited, duration / fraction);
            break;
        }
        [[fallthrough]];
    case ViewLimitMode::Unlimited:
        limits.mMaxTimeScaleSeconds = configuration.mMaxFsrSeconds;
        break;
    default:
        VARNEL_ASSERT(false);
    }
    return limits;
}

std::optional<GraphInterval> CalculateDisplayableInterval(ChannelDataIntervals intervals,
                                                          const FrameConfiguration& configuration,
                                                          GraphInterval previous)
{
    GraphTime latestEnd;
    if (!intervals.empty()) {
        latestEnd = std::max_element(intervals.begin(), intervals.end(), [](const auto& a, const auto& b) {
                        return a.second.mEnd < b.second.mEnd;
                    })->second.mEnd;
    }
    // Starts at the largest time, so that the end stays as it is when no channel limits it.
    GraphTime limitEnd(std::numeric_limits<int64_t>::max(), 0.0);
    const auto& capturing = configuration.mCapturingChannels;
    std::optional<GraphInterval> result;
    for (const auto& [key, interval] : intervals) {
        // Analyzer entries count as soon as anything is capturing; other entries need their own id
        // in the list.
        const bool counts = key.mKind == ChannelDataKind::Analyzer
                                ? !capturing.empty()
                                : std::any_of(capturing.begin(), capturing.end(),
                                              [&key](const DataId& id) { return id.mValue == key.mId; });
        // With a wait of 5 s, an analyzer 6 s behind the newest end no longer holds the view back,
        // while one 3 s behind still does.
        const bool limits = counts && !(key.mKind == ChannelDataKind::Analyzer &&
                                         latestEnd - interval.mEnd >= configuration.mMaxWaitSecondsForDataOnAllChannels);
        result = Union(result, std::optional<GraphInterval>(interval));
        if (limits && interval.mEnd < limitEnd) {
            limitEnd = interval.mEnd;
        }
    }
    if (result) {
        if (limitEnd < result->mEnd) {
            result->mEnd = limitEnd;
        }
        // Applied last, so it wins over the limit: a limit of 7 s after a previous end of 8 s
        // gives 8 s, and the end never moves backwards.
        if (result->mEnd < previous.mEnd) {
            result->mEnd = previous.mEnd;
        }
    }
    return result;
}

bool IsLeftEdgeInRange(const GraphTime& leftEdge)
{
    const double milliseconds =
        static_cast<double>(leftEdge.mUnixTimeMilliseconds) + leftEdge.mFractionalMilliseconds;
    return std::isfinite(milliseconds) && std::fabs(milliseconds) <= static_cast<double>(kMaxLeftEdgeMilliseconds);
}

// Zero passes; RenderParams starts with that time scale.
bool IsTimeScaleInRange(double timeScaleSeconds)
{
    return std::isfinite(timeScaleSeconds) && timeScaleSeconds >= 0.0 && timeScaleSeconds <= kMaxTimeScaleSeconds;
}

} // namespace Varnel::Graph
