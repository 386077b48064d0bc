/*
 * Measures an analog signal around a cursor time: the code at the cursor, then the width, period,
 * extremes and rise or fall time of the pulse that follows. The cursor is rounded to a sample, and
 * a chain of forward searches finds where the signal leaves the cursor's level, crosses it, swings
 * beyond the other side and crosses it again. The searches build on the samples found before them,
 * so their order is fixed. If one of these finds nothing, the answer holds the cursor's time and
 * value alone.
 */
#include "measurements/analog_point_measurement.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace Varnel::Graph {
namespace {

using Iterator = AnalogDataCollection::Reader::Iterator;

// Sample 5 at 1000 samples per second lies 5 / 1000 * 1000.0 = 5 ms after sample zero. The
// division needs a rate that the caller has already found to be finite and positive.
GraphTime TimeOfSample(int64_t sample, const SamplingConfiguration& configuration)
{
    GraphTime time = configuration.mSampleZeroTime;
    if (sample != 0) {
        time.AddMillisecondsInPlace(static_cast<double>(sample) / configuration.mSampleRate * 1000.0);
    }
    return time;
}

// Searches strictly after `from`; the band edges are 32-bit and may lie
// outside the int16 range, where no sample qualifies.
Iterator NextGreater(const Iterator& from, int32_t level, const Iterator& end)
{
    // Callers pass the cursor's code or a level above it, so only the upper int16 edge needs a
    // guard before the narrowing cast.
    if (from.AtEnd() || level >= 32767) {
        return end;
    }
    return from.FindNextGT(static_cast<int16_t>(level));
}

Iterator NextLess(const Iterator& from, int32_t level, const Iterator& end)
{
    // Here callers pass the cursor's code or a level below it, so only the lower edge can be left.
    if (from.AtEnd() || level <= -32768) {
        return end;
    }
    return from.FindNextLT(static_cast<int16_t>(level));
}

Iterator NextAtLeast(const Iterator& from, int16_t level)
{
    Iterator next = from + 1;
    // After the last sample there is no value to search from, so the end iterator is returned as
    // it is.
    if (!next.AtEnd()) {
        next.AdvanceToNextValueGE(level);
    }
    return next;
}

Iterator NextAtMost(const Iterator& from, int16_t level)
{
    Iterator next = from + 1;
    if (!next.AtEnd()) {
        next.AdvanceToNextValueLE(level);
    }
    return next;
}

MeasuredValue Value(double value)
{
    return MeasuredValue{value, 0.0};
}

} // namespace

std::shared_ptr<MeasurementData> MeasureAnalogAtCursor(const MeasurementRequestData& request,
                                                       SamplingConfiguration configuration,
                                                       AnalogDataCollection::Reader reader)
{
    auto result = std::make_shared<MeasurementData>();
    const double rate = configuration.mSampleRate;
    if (!std::isfinite(rate) || rate <= 0.0) {
        return result;
    }
    // A cursor 0.0026 s after sample zero at 1000 samples per second gives 2.6 and is measured at
    // sample 3; the reported cursor time is then that sample's 3 ms, not the requested time.
    const double position = std::round((request.mCursorTime - configuration.mSampleZeroTime) * rate);
    // 2^63: the first value that no int64 holds.
    if (!std::isfinite(position) || std::fabs(position) >= 9223372036854775808.0) {
        return result;
    }
    const int64_t cursor = static_cast<int64_t>(position);
    const GraphTime cursorTime = TimeOfSample(cursor, configuration);
    const double threshold = request.mValueSignificanceThreshold;
    // NaN is handled apart because clamp lets it through and its conversion to an integer is
    // undefined. 65535 is the widest distance between two int16 codes, so v plus or minus h fits
    // int32. A threshold of 3.7 becomes 3.
    const int32_t h = std::isnan(threshold) ? 0 : static_cast<int32_t>(std::clamp(threshold, 0.0, 65535.0));

    if (!reader.GetSampleInterval().Contains(cursor)) {
        return result;
    }
    const Iterator end = reader.End();
    const Iterator at = reader.IteratorAt(cursor);
    const int16_t v = *at;
    result->mCursorTime = cursorTime;
    result->mCursorValue = Value(v);

    const Iterator p = NextGreater(at, int32_t{v} + h, end);
    const Iterator q = NextLess(at, int32_t{v} - h, end);
    if (p.AtEnd() && q.AtEnd()) {
        return result;
    }
    // p and q cannot be the same sample, since no code is both above v + h and below v - h.
    const bool upFirst = q.AtEnd() || (!p.AtEnd() && p < q);
    const Iterator first = upFirst ? p : q;
    // With v = 100 and h = 10 going up first, the signal must exceed 110, t1 is the next sample
    // below 100, `back` the next below 90, and t2 the next above 100. The band keeps small noise
    // around the level from counting as a swing.
    const Iterator t1 = upFirst ? NextLess(first, v, end) : NextGreater(first, v, end);
    if (t1.AtEnd()) {
        return result;
    }
    const Iterator back = upFirst ? NextLess(t1, int32_t{v} - h, end) : NextGreater(t1, int32_t{v} + h, end);
    if (back.AtEnd()) {
        return result;
    }
    const Iterator t2 = upFirst ? NextGreater(back, v, end) : NextLess(back, v, end);
    if (t2.AtEnd()) {
        return result;
    }

    const SampleInterval firstPhase{cursor, t1.GetSampleNumber()};
    const SampleInterval secondPhase{t1.GetSampleNumber(), t2.GetSampleNumber()};
    int16_t high = 0;
    int16_t low = 0;
    Iterator highAt;
    Iterator lowAt;
    if (upFirst) {
        high = reader.GetMinMax(firstPhase).mMaxAdcCode;
        low = reader.GetMinMax(secondPhase).mMinAdcCode;
        // The maximum lies above the cursor's own code, so starting one sample later cannot miss
        // it.
        highAt = NextAtLeast(at, high);
        lowAt = NextAtMost(t1, low);
    } else {
        low = reader.GetMinMax(firstPhase).mMinAdcCode;
        high = reader.GetMinMax(secondPhase).mMaxAdcCode;
        lowAt = NextAtMost(at, low);
        highAt = NextAtLeast(t1, high);
    }

    // Rise (up-first) or fall (down-first) time from the cursor's level to
    // the extreme; levels truncated toward zero.
    std::optional<std::pair<Iterator, Iterator>> riseFall;
    const int16_t extreme = upFirst ? high : low;
    const double swing = upFirst ? high - v : v - low;
    const double sign = upFirst ? 1.0 : -1.0;
    const auto ten = static_cast<int32_t>(std::trunc(v + sign * 0.1 * swing));
    const auto ninety = static_cast<int32_t>(std::trunc(v + sign * 0.9 * swing));
    // For v = 100 and high = 200 the levels are 110 and 190. For v = -5 and high = -4, ten is -4.9
    // truncated to -4, which equals the extreme; no sample of the phase exceeds that, so no time
    // is reported.
    if (ten != extreme && ninety != extreme) {
        const Iterator r10 = upFirst ? NextGreater(at, ten, end) : NextLess(at, ten, end);
        if (!r10.AtEnd()) {
            const Iterator r90 = upFirst ? NextGreater(r10, ninety, end) : NextLess(r10, ninety, end);
            if (!r90.AtEnd()) {
                riseFall.emplace(r10, r90);
            }
        }
    }

    const auto timeOf = [&](const Iterator& it) { return TimeOfSample(it.GetSampleNumber(), configuration); };
    const GraphTime t1Time = timeOf(t1);
    const GraphTime t2Time = timeOf(t2);
    const double width = t1Time - cursorTime;
    const double period = t2Time - cursorTime;
    result->mMinValue = MeasuredExtreme{Value(low), timeOf(lowAt)};
    result->mMaxValue = MeasuredExtreme{Value(high), timeOf(highAt)};
    result->mWidth = WidthMeasurement{Value(width), GraphInterval{cursorTime, t1Time}};
    // A width of 2 ms in a period of 8 ms gives a frequency of 125 and a ratio of 0.25 up-first or
    // 0.75 down-first: the ratio is the share of time on the upper side in both cases.
    result->mPeriod = PeriodMeasurement{Value(period), Value(1.0 / period),
                                        Value(upFirst ? width / period : (period - width) / period),
                                        GraphInterval{cursorTime, t2Time}};
    if (riseFall) {
        const GraphTime r10Time = timeOf(riseFall->first);
        const GraphTime r90Time = timeOf(riseFall->second);
        // The two levels reported are the codes of the samples found, not the computed ten and
        // ninety.
        result->mRiseFallTime = RiseFallMeasurement{Value(r90Time - r10Time), Value(*riseFall->first),
                                                    Value(*riseFall->second), GraphInterval{r10Time, r90Time}};
    }
    return result;
}

} // namespace Varnel::Graph
