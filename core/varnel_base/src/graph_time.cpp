#include "varnel_base/graph_time.h"

#include <date/date.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace Varnel::Graph {

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
using Uint128 = unsigned __int128;

// A double converted to an unsigned 128-bit integer toward zero: 0 when not
// positive, saturating at the top of the range.
Uint128 ToUint128(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    constexpr double kTwoPow128 = 340282366920938463463374607431768211456.0;
    if (value >= kTwoPow128) {
        return ~Uint128{0};
    }
    return static_cast<Uint128>(value);
}

// Nanoseconds since the epoch, the fraction rounded half up. floor rather
// than truncation, so that times before the epoch round the same way.
int64_t ToNanoseconds(const GraphTime& time) {
    return time.mUnixTimeMilliseconds * 1'000'000 +
           static_cast<int64_t>(std::floor(time.mFractionalMilliseconds * 1'000'000.0 + 0.5));
}

// Adds w + f milliseconds, where `milliseconds` is split with modf.
void AddSplitMilliseconds(GraphTime& time, double milliseconds) {
    double whole = 0.0;
    const double fraction = std::modf(milliseconds, &whole);
    time.mUnixTimeMilliseconds += static_cast<int64_t>(whole);
    time.mFractionalMilliseconds += fraction;
}

GraphTime SampleToTime(int64_t sample, const GraphTime& sampleZeroTime, double sampleRate) {
    if (sample == 0) {
        return sampleZeroTime;  // unchanged, not normalised
    }
    const double offset = (static_cast<double>(sample) / sampleRate) * 1000.0;
    const auto whole = static_cast<int64_t>(offset);
    return GraphTime(sampleZeroTime.mUnixTimeMilliseconds + whole,
                     (offset - static_cast<double>(whole)) +
                         sampleZeroTime.mFractionalMilliseconds);
}

} // namespace

GraphTime::GraphTime(int64_t milliseconds, double fractionalMilliseconds)
    : mUnixTimeMilliseconds(milliseconds), mFractionalMilliseconds(fractionalMilliseconds) {
    Normalise();
}

void GraphTime::Normalise() {
    if (mFractionalMilliseconds <= -1.0 || mFractionalMilliseconds >= 1.0) {
        double whole = 0.0;
        mFractionalMilliseconds = std::modf(mFractionalMilliseconds, &whole);
        mUnixTimeMilliseconds += static_cast<int64_t>(whole);
    }
    const bool wholeNegative = std::signbit(static_cast<double>(mUnixTimeMilliseconds));
    const bool fractionNegative = std::signbit(mFractionalMilliseconds);
    if (wholeNegative != fractionNegative && mUnixTimeMilliseconds != 0 &&
        mFractionalMilliseconds != 0.0) {
        if (fractionNegative) {
            mFractionalMilliseconds += 1.0;
            mUnixTimeMilliseconds -= 1;
        } else {
            mFractionalMilliseconds -= 1.0;
            mUnixTimeMilliseconds += 1;
        }
    }
}

GraphTime GraphTime::Now() {
    const int64_t ticks =
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    GraphTime time;
    time.mUnixTimeMilliseconds = ticks / 10'000;
    time.mFractionalMilliseconds = static_cast<double>(ticks % 10'000) / 10'000.0;
    return time;
}

GraphTime GraphTime::operator+(double seconds) const {
    GraphTime result = *this;
    result += seconds;
    return result;
}

GraphTime GraphTime::operator-(double seconds) const {
    GraphTime result = *this;
    result -= seconds;
    return result;
}

GraphTime& GraphTime::operator+=(double seconds) {
    AddSplitMilliseconds(*this, seconds * 1000.0);
    Normalise();
    return *this;
}

GraphTime& GraphTime::operator-=(double seconds) {
    AddSplitMilliseconds(*this, -seconds * 1000.0);
    Normalise();
    return *this;
}

GraphTime GraphTime::AddMilliseconds(double milliseconds) const {
    GraphTime result = *this;
    result.AddMillisecondsInPlace(milliseconds);
    return result;
}

GraphTime GraphTime::SubtractMilliseconds(double milliseconds) const {
    GraphTime result = *this;
    result.SubtractMillisecondsInPlace(milliseconds);
    return result;
}

GraphTime& GraphTime::AddMillisecondsInPlace(double milliseconds) {
    AddSplitMilliseconds(*this, milliseconds);
    Normalise();
    return *this;
}

GraphTime& GraphTime::SubtractMillisecondsInPlace(double milliseconds) {
    AddSplitMilliseconds(*this, -milliseconds);
    Normalise();
    return *this;
}

double GraphTime::ToSeconds() const {
    return (mFractionalMilliseconds + static_cast<double>(mUnixTimeMilliseconds)) / 1000.0;
}

double GraphTime::Modulo(double periodSeconds) const {
    const Uint128 time =
        static_cast<Uint128>(static_cast<uint64_t>(mUnixTimeMilliseconds)) * 1'000'000'000u +
        ToUint128(mFractionalMilliseconds * 1e9);
    const Uint128 period = ToUint128(periodSeconds * 1e12);
    if (period == 0) {
        return 0.0;
    }
    return static_cast<double>(time % period) / 1e12;
}

std::chrono::system_clock::time_point GraphTime::ToTimePoint() const {
    const std::chrono::time_point<std::chrono::system_clock, Ticks> ticks(
        Ticks(ToNanoseconds(*this) / 100));
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(ticks);
}

std::string GraphTime::ToIsoString() const {
    const date::sys_time<std::chrono::nanoseconds> time(
        std::chrono::nanoseconds(ToNanoseconds(*this)));
    return date::format("%FT%T%Ez", time);
}

std::string GraphTime::ToLogString() const {
    // Taken as a normalised time, so both parts share one sign.
    const GraphTime normal(mUnixTimeMilliseconds, mFractionalMilliseconds);
    const bool negative = normal.mUnixTimeMilliseconds < 0 ||
                          (normal.mUnixTimeMilliseconds == 0 && normal.mFractionalMilliseconds < 0.0);
    // The magnitude; unsigned so that the most negative whole count has one.
    const uint64_t whole = negative ? 0u - static_cast<uint64_t>(normal.mUnixTimeMilliseconds)
                                    : static_cast<uint64_t>(normal.mUnixTimeMilliseconds);
    const double fraction = std::fabs(normal.mFractionalMilliseconds);
    const uint64_t seconds = whole / 1000;
    const auto nanoseconds =
        static_cast<int64_t>(fraction * 1'000'000.0 + static_cast<double>(whole % 1000) * 1'000'000.0);
    return fmt::format("{}{}.{:09d}", negative ? "-" : "", seconds, nanoseconds);
}

std::ostream& operator<<(std::ostream& stream, const GraphTime& time) {
    const std::streamsize precision = stream.precision();
    const std::ios_base::fmtflags flags = stream.flags();
    stream.precision(17);
    stream << "GraphTime(unixMs=" << time.mUnixTimeMilliseconds << ", fractionalMs=" << std::fixed
           << time.mFractionalMilliseconds << ")";
    stream.precision(precision);
    stream.flags(flags);
    return stream;
}

GraphInterval Intersect(const GraphInterval& a, const GraphInterval& b) {
    if (b.mBegin > a.mEnd) {
        return {a.mBegin, a.mBegin};
    }
    if (a.mBegin > b.mEnd) {
        return {b.mBegin, b.mBegin};
    }
    return {a.mBegin < b.mBegin ? b.mBegin : a.mBegin, b.mEnd < a.mEnd ? b.mEnd : a.mEnd};
}

GraphInterval Union(const GraphInterval& a, const GraphInterval& b) {
    const GraphInterval result{b.mBegin < a.mBegin ? b.mBegin : a.mBegin,
                               a.mEnd < b.mEnd ? b.mEnd : a.mEnd};
    return result.mBegin > result.mEnd ? GraphInterval{} : result;
}

namespace {

GraphInterval ZeroIfInverted(const GraphInterval& interval) {
    return interval.mBegin > interval.mEnd ? GraphInterval{} : interval;
}

} // namespace

std::optional<GraphInterval> Intersect(const std::optional<GraphInterval>& a,
                                       const std::optional<GraphInterval>& b) {
    if (a && b) {
        return ZeroIfInverted({a->mBegin < b->mBegin ? b->mBegin : a->mBegin,
                               b->mEnd < a->mEnd ? b->mEnd : a->mEnd});
    }
    if (a || b) {
        return ZeroIfInverted(a ? *a : *b);
    }
    return std::nullopt;
}

std::optional<GraphInterval> Union(const std::optional<GraphInterval>& a,
                                   const std::optional<GraphInterval>& b) {
    if (a && b) {
        return ZeroIfInverted({b->mBegin < a->mBegin ? b->mBegin : a->mBegin,
                               a->mEnd < b->mEnd ? b->mEnd : a->mEnd});
    }
    if (a || b) {
        return ZeroIfInverted(a ? *a : *b);
    }
    return std::nullopt;
}

GraphInterval SampleIntervalToGraphInterval(const SampleInterval& interval,
                                            const SamplingConfiguration& config) {
    return SampleIntervalToGraphInterval(interval, config.mSampleZeroTime, config.mSampleRate);
}

GraphInterval SampleIntervalToGraphInterval(const SampleInterval& interval,
                                            const GraphTime& sampleZeroTime, double sampleRate) {
    return {SampleToTime(interval.mBegin, sampleZeroTime, sampleRate),
            SampleToTime(interval.mEnd, sampleZeroTime, sampleRate)};
}

SampleInterval GraphIntervalToSampleInterval(const GraphInterval& interval,
                                             const SamplingConfiguration& config) {
    return GraphIntervalToSampleInterval(interval, config.mSampleZeroTime, config.mSampleRate);
}

SampleInterval GraphIntervalToSampleInterval(const GraphInterval& interval,
                                             const GraphTime& sampleZeroTime, double sampleRate) {
    return {GraphTimeToSampleNumber(interval.mBegin, sampleZeroTime, sampleRate),
            GraphTimeToSampleNumber(interval.mEnd, sampleZeroTime, sampleRate)};
}

int64_t GraphTimeToSampleNumber(const GraphTime& time, const GraphTime& sampleZeroTime,
                                double sampleRate) {
    return std::llround((time - sampleZeroTime) * sampleRate);
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::GraphTime>(Graph::GraphTime& target, SerializeData& data) {
    SerializeField(target.mUnixTimeMilliseconds, "/unixTimeMilliseconds", data);
    SerializeField(target.mFractionalMilliseconds, "/fractionalMilliseconds", data);
}

template <>
void Serialize<Graph::GraphTimeDelta>(Graph::GraphTimeDelta& target, SerializeData& data) {
    SerializeField(target.mMilliseconds, "/milliseconds", data);
    SerializeField(target.mFractionalMilliseconds, "/fractionalMilliseconds", data);
}

template <>
void Serialize<Graph::GraphInterval>(Graph::GraphInterval& target, SerializeData& data) {
    SerializeField(target.mBegin, "/begin", data);
    SerializeField(target.mEnd, "/end", data);
}

template <>
void Serialize<Graph::SamplingConfiguration>(Graph::SamplingConfiguration& target,
                                             SerializeData& data) {
    SerializeField(target.mSampleRate, "/sampleRate", data);
    SerializeField(target.mSampleZeroTime, "/sampleZeroTime", data);
}

} // namespace Varnel
