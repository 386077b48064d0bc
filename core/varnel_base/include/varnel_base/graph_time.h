#pragma once

// The time axis of the system (wall-clock time since 1970-01-01T00:00:00 UTC)
// and the sample axis beside it. All types are small values without shared
// state, usable from any thread.

#include "varnel_base/serialize_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace Varnel::Graph {

// A point in time: whole milliseconds since the epoch plus a fraction of a
// millisecond, exact to far below a nanosecond for centuries around the epoch.
//
// Normalised form (kept by the two-part constructor and every addition or
// subtraction): |fraction| < 1, and whole and fraction never have opposite
// signs when both are non-zero (4.7 ms before the epoch is {-4, -0.7}).
// A time read from JSON keeps its two parts exactly as read.
//
// Two times whose difference is at most kToleranceSeconds are the same time;
// every comparison uses this tolerance.
//
// The range is that of the whole part, about 292 million years either side of
// the epoch. Additions saturate: a sum beyond the range (an infinite amount
// included) gives {INT64_MAX, 0} or {INT64_MIN, 0}, the ends of the range to
// the millisecond, and a NaN amount leaves the time as it is. CheckedAdd
// refuses such sums instead. Normalising counts a NaN fraction as zero.
class GraphTime {
public:
    static constexpr double kToleranceSeconds = 1e-15;

    GraphTime() = default;
    GraphTime(int64_t milliseconds, double fractionalMilliseconds);

    // The current wall-clock time, at 100-ns resolution.
    [[nodiscard]] static GraphTime Now();

    // this - other, in seconds.
    [[nodiscard]] double operator-(const GraphTime& other) const {
        return ((mFractionalMilliseconds - other.mFractionalMilliseconds) +
                WholeMillisecondsBetween(mUnixTimeMilliseconds, other.mUnixTimeMilliseconds)) /
               1000.0;
    }

    // a - b as a double: exact 64-bit subtraction where it fits, else the
    // difference of the two doubles (times far outside any capture).
    [[nodiscard]] static double WholeMillisecondsBetween(int64_t a, int64_t b) {
        int64_t difference = 0;
        if (__builtin_sub_overflow(a, b, &difference)) {
            return static_cast<double>(a) - static_cast<double>(b);
        }
        return static_cast<double>(difference);
    }

    // this + seconds, or nothing when the sum lies outside the range or
    // seconds is NaN.
    [[nodiscard]] std::optional<GraphTime> CheckedAdd(double seconds) const;

    [[nodiscard]] GraphTime operator+(double seconds) const;
    [[nodiscard]] GraphTime operator-(double seconds) const;
    GraphTime& operator+=(double seconds);
    GraphTime& operator-=(double seconds);

    [[nodiscard]] GraphTime AddMilliseconds(double milliseconds) const;
    [[nodiscard]] GraphTime SubtractMilliseconds(double milliseconds) const;
    GraphTime& AddMillisecondsInPlace(double milliseconds);
    GraphTime& SubtractMillisecondsInPlace(double milliseconds);

    [[nodiscard]] bool operator==(const GraphTime& other) const {
        return std::fabs(*this - other) <= kToleranceSeconds;
    }
    [[nodiscard]] bool operator!=(const GraphTime& other) const { return !(*this == other); }
    [[nodiscard]] bool operator<(const GraphTime& other) const {
        return (*this - other) < -kToleranceSeconds;
    }
    [[nodiscard]] bool operator<=(const GraphTime& other) const {
        return (*this - other) <= kToleranceSeconds;
    }
    [[nodiscard]] bool operator>(const GraphTime& other) const {
        return (*this - other) > kToleranceSeconds;
    }
    [[nodiscard]] bool operator>=(const GraphTime& other) const {
        return (*this - other) >= -kToleranceSeconds;
    }

    // Seconds since the epoch as one double.
    [[nodiscard]] double ToSeconds() const;

    // The position within a repeating period, in seconds, in [0, period),
    // computed exactly in integer picoseconds. 0.0 for a period that is not
    // positive. Meant for times at or after the epoch.
    [[nodiscard]] double Modulo(double periodSeconds) const;

    // The time at 100-ns resolution (nanoseconds rounded, then truncated to
    // whole ticks). The clock covers about 1677 to 2262; times outside give
    // its earliest or latest whole tick.
    [[nodiscard]] std::chrono::system_clock::time_point ToTimePoint() const;

    // ISO-8601 text with nanoseconds and UTC offset:
    // "1970-01-01T00:00:00.000000000+00:00". Years before 0 take a "-" and
    // years past 9999 more digits.
    [[nodiscard]] std::string ToIsoString() const;

    // The day of the time (days since 1970-01-01, negative before) and the
    // nanoseconds into it, the fraction of a millisecond rounded half up as
    // in ToIsoString. Exact over the whole range.
    struct DayAndNanoseconds {
        int64_t mDay = 0;
        int64_t mNanosecondOfDay = 0;  // 0 to 86'399'999'999'999
    };
    [[nodiscard]] DayAndNanoseconds SplitDay() const;

    // The log form: seconds since the epoch with nine decimals ("1.500250000");
    // a time before the epoch is written with a leading "-".
    [[nodiscard]] std::string ToLogString() const;

    // Whole milliseconds since the epoch.
    int64_t mUnixTimeMilliseconds = 0;
    // The fraction of a millisecond.
    double mFractionalMilliseconds = 0.0;

private:
    // The normal form of the parts; false, with the parts unchanged, when the
    // whole part would leave its range.
    bool TryNormalise();
    // this + milliseconds in normal form, or nothing as CheckedAdd.
    [[nodiscard]] std::optional<GraphTime> CheckedAddMilliseconds(double milliseconds) const;
    void AddSaturating(double milliseconds);
};

// The proleptic Gregorian date of a day count (days since 1970-01-01).
struct CivilDate {
    int64_t mYear = 1970;
    int32_t mMonth = 1;  // 1 to 12
    int32_t mDay = 1;    // 1 to 31
};
[[nodiscard]] CivilDate CivilDateOfDay(int64_t day);

// Debug text: "GraphTime(unixMs=12, fractionalMs=0.25000000000000000)".
std::ostream& operator<<(std::ostream& stream, const GraphTime& time);

// A duration in the two-part form of GraphTime.
struct GraphTimeDelta {
    int64_t mMilliseconds = 0;
    double mFractionalMilliseconds = 0.0;
};

struct GraphInterval {
    GraphTime mBegin;
    GraphTime mEnd;

    [[nodiscard]] bool operator==(const GraphInterval& other) const {
        return mBegin == other.mBegin && mEnd == other.mEnd;
    }
    [[nodiscard]] bool operator!=(const GraphInterval& other) const { return !(*this == other); }
};

// The overlap of a and b; intervals that only touch give a zero-length
// interval at the touching point; disjoint ones an empty interval at
// a.mBegin (b entirely after a) or b.mBegin (b entirely before a).
[[nodiscard]] GraphInterval Intersect(const GraphInterval& a, const GraphInterval& b);
// The span of both; the zero interval when the result would be inverted.
[[nodiscard]] GraphInterval Union(const GraphInterval& a, const GraphInterval& b);
// Optional forms: an inverted result is the zero interval; one missing
// interval gives the other; both missing give none.
[[nodiscard]] std::optional<GraphInterval> Intersect(const std::optional<GraphInterval>& a,
                                                     const std::optional<GraphInterval>& b);
[[nodiscard]] std::optional<GraphInterval> Union(const std::optional<GraphInterval>& a,
                                                 const std::optional<GraphInterval>& b);

// The half-open range [mBegin, mEnd) of sample numbers.
struct SampleInterval {
    int64_t mBegin = 0;
    int64_t mEnd = 0;

    [[nodiscard]] int64_t Length() const { return mEnd - mBegin; }
    [[nodiscard]] bool Contains(int64_t sample) const { return mBegin <= sample && sample < mEnd; }
    [[nodiscard]] bool Contains(const SampleInterval& other) const {
        return other.mBegin >= mBegin && other.mEnd <= mEnd;
    }
    [[nodiscard]] bool operator==(const SampleInterval& other) const = default;
};

// Sample number s lies at mSampleZeroTime + s / mSampleRate seconds.
struct SamplingConfiguration {
    double mSampleRate = 0.0;
    GraphTime mSampleZeroTime;

    // Rates compare exactly, times within the tolerance.
    [[nodiscard]] bool operator==(const SamplingConfiguration& other) const {
        return mSampleRate == other.mSampleRate && mSampleZeroTime == other.mSampleZeroTime;
    }
    [[nodiscard]] bool operator!=(const SamplingConfiguration& other) const {
        return !(*this == other);
    }
    [[nodiscard]] bool IsValid() const { return mSampleRate != 0.0; }
};

// Conversions between the axes. Callers keep the rate positive and finite.
// Times to sample numbers round to the nearest sample, halves away from zero.
[[nodiscard]] GraphInterval SampleIntervalToGraphInterval(const SampleInterval& interval,
                                                          const SamplingConfiguration& config);
[[nodiscard]] GraphInterval SampleIntervalToGraphInterval(const SampleInterval& interval,
                                                          const GraphTime& sampleZeroTime,
                                                          double sampleRate);
[[nodiscard]] SampleInterval GraphIntervalToSampleInterval(const GraphInterval& interval,
                                                           const SamplingConfiguration& config);
[[nodiscard]] SampleInterval GraphIntervalToSampleInterval(const GraphInterval& interval,
                                                           const GraphTime& sampleZeroTime,
                                                           double sampleRate);
[[nodiscard]] int64_t GraphTimeToSampleNumber(const GraphTime& time,
                                              const GraphTime& sampleZeroTime, double sampleRate);
// The first sample at or after `time` (a sample within the tolerance before
// it counts). Times far outside any recording give a sample number far
// outside it as well (at most 2^62 away from zero).
[[nodiscard]] int64_t SampleAtOrAfter(const GraphTime& time, const SamplingConfiguration& config);

} // namespace Varnel::Graph

namespace Varnel {
template <> void Serialize<Graph::GraphTime>(Graph::GraphTime& target, SerializeData& data);
template <> void Serialize<Graph::GraphTimeDelta>(Graph::GraphTimeDelta& target,
                                                  SerializeData& data);
template <> void Serialize<Graph::GraphInterval>(Graph::GraphInterval& target, SerializeData& data);
template <> void Serialize<Graph::SamplingConfiguration>(Graph::SamplingConfiguration& target,
                                                         SerializeData& data);
} // namespace Varnel

namespace Varnel::Detail {
// Only "{}" is accepted; anything else throws fmt::format_error "invalid format".
constexpr auto ParseEmptyFormat(fmt::format_parse_context& context) {
    auto position = context.begin();
    if (position != context.end() && *position != '}') {
        throw fmt::format_error("invalid format");
    }
    return position;
}
} // namespace Varnel::Detail

template <>
struct fmt::formatter<Varnel::Graph::GraphTime> {
    constexpr auto parse(fmt::format_parse_context& context) {
        return Varnel::Detail::ParseEmptyFormat(context);
    }
    template <typename FormatContext>
    auto format(const Varnel::Graph::GraphTime& time, FormatContext& context) const {
        const std::string text = time.ToLogString();
        return std::copy(text.begin(), text.end(), context.out());
    }
};

// An empty optional prints "NullOpt".
template <>
struct fmt::formatter<std::optional<Varnel::Graph::GraphTime>> {
    constexpr auto parse(fmt::format_parse_context& context) {
        return Varnel::Detail::ParseEmptyFormat(context);
    }
    template <typename FormatContext>
    auto format(const std::optional<Varnel::Graph::GraphTime>& time,
                FormatContext& context) const {
        const std::string text = time ? time->ToLogString() : std::string("NullOpt");
        return std::copy(text.begin(), text.end(), context.out());
    }
};
