#pragma once

#include "varnel_base/graph_time.h"

#include <cmath>
#include <cstdint>

namespace Varnel::Graph::Detail {

// (time of `sample`) - `zero` in seconds, the same double as
// (configuration.mSampleZeroTime + sample / rate) - zero computed through
// GraphTime: the same steps (split into whole and fractional milliseconds,
// normalise, subtract) done inline, for the writers' per-transition times.
inline double SampleSecondsAfter(const SamplingConfiguration& configuration, int64_t sample, const GraphTime& zero)
{
    const double milliseconds = static_cast<double>(sample) / configuration.mSampleRate * 1000.0;
    if (!(std::fabs(milliseconds) < 9.0e18)) {
        return (configuration.mSampleZeroTime + static_cast<double>(sample) / configuration.mSampleRate) - zero;
    }
    // modf: the whole part truncated, the rest exact.
    const auto whole = static_cast<int64_t>(milliseconds);
    int64_t timeWhole = configuration.mSampleZeroTime.mUnixTimeMilliseconds + whole;
    double timeFraction =
        configuration.mSampleZeroTime.mFractionalMilliseconds + (milliseconds - static_cast<double>(whole));
    if (timeFraction <= -1.0 || timeFraction >= 1.0) {
        const auto carry = static_cast<int64_t>(timeFraction);
        timeFraction -= static_cast<double>(carry);
        timeWhole += carry;
    }
    const bool wholeNegative = std::signbit(static_cast<double>(timeWhole));
    const bool fractionNegative = std::signbit(timeFraction);
    if (wholeNegative != fractionNegative && timeWhole != 0 && timeFraction != 0.0) {
        if (fractionNegative) {
            timeFraction += 1.0;
            timeWhole -= 1;
        } else {
            timeFraction -= 1.0;
            timeWhole += 1;
        }
    }
    return ((timeFraction - zero.mFractionalMilliseconds) +
            GraphTime::WholeMillisecondsBetween(timeWhole, zero.mUnixTimeMilliseconds)) /
           1000.0;
}

} // namespace Varnel::Graph::Detail
