#pragma once

#include "varnel_base/graph_time.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Varnel::Graph::Detail {

// The two normalised parts of configuration.mSampleZeroTime + sample / rate
// as GraphTime's addition makes them (split into whole and fractional
// milliseconds, normalise), done inline for the writers' per-row and
// per-transition times. False, with the parts unset, where GraphTime's own
// arithmetic must decide (sums near the ends of its range).
// SampleMillisecondsToParts takes the milliseconds (sample / rate * 1000)
// already computed.
inline bool SampleMillisecondsToParts(const GraphTime& sampleZeroTime, double milliseconds, int64_t& whole,
                                      double& fraction)
{
    if (!(std::fabs(milliseconds) < 9.0e18)) {
        return false;
    }
    // modf: the whole part truncated, the rest exact.
    const auto wholeMilliseconds = static_cast<int64_t>(milliseconds);
    int64_t timeWhole = 0;
    if (__builtin_add_overflow(sampleZeroTime.mUnixTimeMilliseconds, wholeMilliseconds, &timeWhole)) {
        return false;
    }
    double timeFraction =
        sampleZeroTime.mFractionalMilliseconds + (milliseconds - static_cast<double>(wholeMilliseconds));
    if (std::fabs(timeFraction) >= 1.0e15) {
        return false;  // a zero time far from normal form
    }
    if (timeFraction <= -1.0 || timeFraction >= 1.0) {
        const auto carry = static_cast<int64_t>(timeFraction);
        timeFraction -= static_cast<double>(carry);
        if (__builtin_add_overflow(timeWhole, carry, &timeWhole)) {
            return false;
        }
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
    whole = timeWhole;
    fraction = timeFraction;
    return true;
}

inline bool SampleTimeParts(const SamplingConfiguration& configuration, int64_t sample, int64_t& whole,
                            double& fraction)
{
    const double milliseconds = static_cast<double>(sample) / configuration.mSampleRate * 1000.0;
    return SampleMillisecondsToParts(configuration.mSampleZeroTime, milliseconds, whole, fraction);
}

// The time of `sample`: the same GraphTime as configuration.mSampleZeroTime +
// sample / rate.
inline GraphTime SampleTimeAt(const SamplingConfiguration& configuration, int64_t sample)
{
    GraphTime time;
    if (std::isnan(configuration.mSampleZeroTime.mFractionalMilliseconds) ||
        !SampleTimeParts(configuration, sample, time.mUnixTimeMilliseconds, time.mFractionalMilliseconds)) {
        return configuration.mSampleZeroTime + static_cast<double>(sample) / configuration.mSampleRate;
    }
    return time;
}

// (time of `sample`) - `zero` in seconds, the same double as
// (configuration.mSampleZeroTime + sample / rate) - zero computed through
// GraphTime.
inline double SampleSecondsAfter(const SamplingConfiguration& configuration, int64_t sample, const GraphTime& zero)
{
    int64_t timeWhole = 0;
    double timeFraction = 0.0;
    if (!SampleTimeParts(configuration, sample, timeWhole, timeFraction)) {
        return (configuration.mSampleZeroTime + static_cast<double>(sample) / configuration.mSampleRate) - zero;
    }
    return ((timeFraction - zero.mFractionalMilliseconds) +
            GraphTime::WholeMillisecondsBetween(timeWhole, zero.mUnixTimeMilliseconds)) /
           1000.0;
}

// SampleSecondsAfter of `count` samples, written at `out` as doubles in
// memory order: the same values, with the two divisions of a batch of
// samples done together (sample_time.cpp).
void WriteSecondsAfter(const SamplingConfiguration& configuration, const int64_t* samples, size_t count,
                       const GraphTime& zero, char* out);

// The first sample whose time is not before `time` (GraphTime's
// comparison: a sample within its tolerance before counts). A digital
// export's range that ends at `time` holds every sample before it, and so
// every change before it, however close to it.
inline int64_t FirstSampleNotBefore(const SamplingConfiguration& configuration, const GraphTime& time)
{
    const auto at = [&configuration](int64_t sample) {
        return configuration.mSampleZeroTime + static_cast<double>(sample) / configuration.mSampleRate;
    };
    int64_t sample = GraphTimeToSampleNumber(time, configuration.mSampleZeroTime, configuration.mSampleRate);
    while (at(sample) < time) {
        ++sample;
    }
    while (!(at(sample - 1) < time)) {
        --sample;
    }
    return sample;
}

} // namespace Varnel::Graph::Detail
