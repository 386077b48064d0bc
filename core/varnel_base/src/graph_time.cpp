/*
 * Keeps a point in time as whole Unix milliseconds in an int64 plus a double fraction of a
 * millisecond, so fine detail survives at large dates. Additions pass through
 * CheckedAddMilliseconds, which adds the two parts separately and then normalises; the operators
 * and in-place methods saturate where the checked ones return nullopt. ISO formatting and clock
 * conversion first split the time into a day and the nanoseconds within it. Intervals are pairs of
 * times, mapped to sample numbers and back through a zero time and a sample rate.
 */
#include "varnel_base/graph_time.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <type_traits>

namespace Varnel::Graph {

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
using Uint128 = unsigned __int128;

// A double converted to an unsigned 128-bit integer toward zero: 0 when not
// positive, saturating at the top of the range.
Uint128 ToUint128(double value) {
    // Written as a negation so that NaN, for which every comparison is false, also gives 0.
    if (!(value > 0.0)) {
        return 0;
    }
    constexpr double kTwoPow128 = 340282366920938463463374607431768211456.0;
    if (value >= kTwoPow128) {
        return ~Uint128{0};
    }
    return static_cast<Uint128>(value);
}

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr int64_t kMillisecondsPerDay = 86'400'000;
constexpr int64_t kNanosecondsPerDay = kMillisecondsPerDay * 1'000'000;

// Adds a whole number of milliseconds held in a double (an integer or an
// infinity) to `whole`. False, with `whole` unchanged, when the sum leaves
// the range of int64 or the amount is NaN: nothing out of range is cast.
bool TryAddWhole(int64_t& whole, double amount) {
    // The bounds differ because -2^63 fits in an int64 while 2^63 does not.
    if (!(amount >= -kTwoPow63 && amount < kTwoPow63)) {
        return false;
    }
    int64_t sum = 0;
    if (__builtin_add_overflow(whole, static_cast<int64_t>(amount), &sum)) {
        return false;
    }
    whole = sum;
    return true;
}

GraphTime Limit(bool latest) {
    GraphTime time;
    time.mUnixTimeMilliseconds =
        latest ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return time;
}

// Sample 480 at a rate of 48000 lies 0.01 s, and so 10 ms, after sampleZeroTime.
GraphTime SampleToTime(int64_t sample, const GraphTime& sampleZeroTime, double sampleRate) {
    if (sample == 0) {
        return sampleZeroTime;  // unchanged, not normalised
    }
    return sampleZeroTime.AddMilliseconds((static_cast<double>(sample) / sampleRate) * 1000.0);
}

} // namespace

GraphTime::GraphTime(int64_t milliseconds, double fractionalMilliseconds)
    : mUnixTimeMilliseconds(milliseconds), mFractionalMilliseconds(fractionalMilliseconds) {
    // A failed TryNormalise leaves both fields untouched, so the sign of the fraction still tells
    // which end of the range was passed.
    if (!TryNormalise()) {
        *this = Limit(mFractionalMilliseconds > 0.0);
    }
}

// Moves whole milliseconds out of the fraction and gives both parts the same sign. A NaN fraction
// counts as zero. The fields are written only at the end, so a false result changes nothing.
bool GraphTime::TryNormalise() {
    int64_t whole = mUnixTimeMilliseconds;
    double fraction = std::isnan(mFractionalMilliseconds) ? 0.0 : mFractionalMilliseconds;
    if (fraction <= -1.0 || fraction >= 1.0) {
        double carry = 0.0;
        fraction = std::modf(fraction, &carry);
        if (!TryAddWhole(whole, carry)) {
            return false;
        }
    }
    // Moving the whole part toward zero cannot leave its range.
    if (whole > 0 && fraction < 0.0) {
        // Borrows one millisecond to align the signs. For 5 ms and a fraction of -2.25, the carry
        // leaves 3 and -0.25, and this step makes that 2 and 0.75.
        fraction += 1.0;
        whole -= 1;
    } else if (whole < 0 && fraction > 0.0) {
        fraction -= 1.0;
        whole += 1;
    }
    mUnixTimeMilliseconds = whole;
    mFractionalMilliseconds = fraction;
    return true;
}

// The whole part is added as an integer, so a large date does not swallow the small digits. Adding
// 1.75 to 10 ms and 0.5 gives 11 and 1.25, which normalises to 12 and 0.25. NaN and infinities are
// refused by TryAddWhole.
std::optional<GraphTime> GraphTime::CheckedAddMilliseconds(double milliseconds) const {
    double whole = 0.0;
    const double fraction = std::modf(milliseconds, &whole);
    GraphTime sum = *this;
    if (!TryAddWhole(sum.mUnixTimeMilliseconds, whole)) {
        return std::nullopt;
    }
    sum.mFractionalMilliseconds += fraction;
    if (!sum.TryNormalise()) {
        return std::nullopt;
    }
    return sum;
}

void GraphTime::AddSaturating(double milliseconds) {
    // A NaN amount leaves the time as it was.
    if (std::isnan(milliseconds)) {
        return;
    }
    // On overflow the sign of the amount picks the limit. With an amount of zero only the stored
    // fraction can have caused the failure, so its sign decides instead.
    if (const std::optional<GraphTime> sum = CheckedAddMilliseconds(milliseconds)) {
        *this = *sum;
    } else {
        *this = Limit(milliseconds != 0.0 ? milliseconds > 0.0 : mFractionalMilliseconds > 0.0);
    }
}

std::optional<GraphTime> GraphTime::CheckedAdd(double seconds) const {
    if (std::isnan(seconds)) {
        return std::nullopt;
    }
    return CheckedAddMilliseconds(seconds * 1000.0);
}

// There are 10,000 ticks of 100 ns in a millisecond: 25,000 ticks become 2 ms and 0.5. Quotient
// and remainder share a sign in C++, so no normalising is needed.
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
    AddSaturating(seconds * 1000.0);
    return *this;
}

GraphTime& GraphTime::operator-=(double seconds) {
    AddSaturating(-seconds * 1000.0);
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
    AddSaturating(milliseconds);
    return *this;
}

GraphTime& GraphTime::SubtractMillisecondsInPlace(double milliseconds) {
    AddSaturating(-milliseconds);
    return *this;
}

// Joins both parts in one double, which for present-day times resolves only about a quarter of a
// microsecond. Use the separate fields where finer detail matters.
double GraphTime::ToSeconds() const {
    return (mFractionalMilliseconds + static_cast<double>(mUnixTimeMilliseconds)) / 1000.0;
}

// Works in whole picoseconds, which avoids the rounding of a floating-point remainder on a large
// time. 2500 ms with a period of 1 s is 2.5e12 modulo 1e12, giving 0.5 s. The product with 1e9 can
// exceed 64 bits, hence the 128-bit type.
double GraphTime::Modulo(double periodSeconds) const {
    const Uint128 time =
        static_cast<Uint128>(static_cast<uint64_t>(mUnixTimeMilliseconds)) * 1'000'000'000u +
        ToUint128(mFractionalMilliseconds * 1e9);
    const Uint128 period = ToUint128(periodSeconds * 1e12);
    // Reached for a period that is zero, negative, NaN or shorter than a picosecond; it also
    // prevents a division by zero.
    if (period == 0) {
        return 0.0;
    }
    return static_cast<double>(time % period) / 1e12;
}

GraphTime::DayAndNanoseconds GraphTime::SplitDay() const {
    // Normal form first: a whole millisecond and a fraction below one.
    const GraphTime normal(mUnixTimeMilliseconds, mFractionalMilliseconds);
    // Division truncates toward zero, so times before 1970 first get a day that is too late and a
    // negative remainder. For -1 ms that is day 0 and -1,000,000 ns, corrected below to day -1 and
    // 86,399,999,000,000 ns.
    int64_t day = normal.mUnixTimeMilliseconds / kMillisecondsPerDay;
    int64_t nanoseconds = (normal.mUnixTimeMilliseconds % kMillisecondsPerDay) * 1'000'000 +
                          static_cast<int64_t>(std::floor(normal.mFractionalMilliseconds * 1'000'000.0 + 0.5));
    // Both parts of the sum are below a day, so one step each way suffices.
    if (nanoseconds < 0) {
        nanoseconds += kNanosecondsPerDay;
        --day;
    } else if (nanoseconds >= kNanosecondsPerDay) {
        // Rounding the fraction to the nearest nanosecond can complete the day, which then becomes
        // the start of the next one.
        nanoseconds -= kNanosecondsPerDay;
        ++day;
    }
    return {day, nanoseconds};
}

std::chrono::system_clock::time_point GraphTime::ToTimePoint() const {
    using Nanoseconds = std::chrono::system_clock::duration;
    // The tick count below is scaled to nanoseconds, so a clock with another unit has to stop the
    // build.
    static_assert(std::is_same_v<Nanoseconds, std::chrono::nanoseconds>);
    const DayAndNanoseconds split = SplitDay();
    // Needs 128 bits, since an int64 of nanoseconds reaches only about 292 years either side of
    // 1970.
    const __int128 nanoseconds =
        static_cast<__int128>(split.mDay) * kNanosecondsPerDay + split.mNanosecondOfDay;
    // Whole ticks toward zero, kept within what the clock holds.
    constexpr __int128 kLatestTick = std::numeric_limits<int64_t>::max() / 100;
    const __int128 ticks = std::clamp<__int128>(nanoseconds / 100, -kLatestTick, kLatestTick);
    // The result is a multiple of 100 ns: 250 ns becomes 200 and -250 ns becomes -200.
    return std::chrono::system_clock::time_point(Nanoseconds(static_cast<int64_t>(ticks) * 100));
}

std::string GraphTime::ToIsoString() const {
    const DayAndNanoseconds split = SplitDay();
    const CivilDate date = CivilDateOfDay(split.mDay);
    const int64_t seconds = split.mNanosecondOfDay / 1'000'000'000;
    const int64_t nanoseconds = split.mNanosecondOfDay % 1'000'000'000;
    // The minus sign is printed separately so that it takes none of the four year digits: year -5
    // prints as -0005. Subtracting from an unsigned zero gives the magnitude without signed
    // overflow.
    return fmt::format("{}{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}+00:00",
                       date.mYear < 0 ? "-" : "",
                       date.mYear < 0 ? 0 - static_cast<uint64_t>(date.mYear) : static_cast<uint64_t>(date.mYear),
                       date.mMonth, date.mDay, seconds / 3600, seconds / 60 % 60, seconds % 60, nanoseconds);
}

// Prints seconds with nine decimals: 1234 ms and a fraction of 0.5 give 1.234500000. Digits below
// a nanosecond are cut off here, whereas SplitDay rounds them.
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

// Day 0 is 1970-01-01. It falls in era 4 at day 135,080, which is year 369 of the era and day 306
// counted from March. That gives month index 10, so January 1 of 369 + 1600 + 1 = 1970.
CivilDate CivilDateOfDay(int64_t day) {
    // Days are counted in 400-year eras starting on 0000-03-01, so that the
    // leap day ends a year. The era is split off before the shift to March so
    // that no step leaves int64 for any day count.
    constexpr int64_t kDaysPerEra = 146'097;
    constexpr int64_t kShiftFrom0000March = 719'468;
    // Rounds down where plain division would round toward zero, so dayOfEra0 is positive even for
    // negative days and the next division needs no correction.
    const int64_t eraOfDay = day / kDaysPerEra - (day % kDaysPerEra < 0 ? 1 : 0);
    const int64_t dayOfEra0 = day - eraOfDay * kDaysPerEra + kShiftFrom0000March;
    const int64_t era = eraOfDay + dayOfEra0 / kDaysPerEra;
    const int64_t dayOfEra = dayOfEra0 % kDaysPerEra;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last term
    // keeps the final day of the era, day 146,096, in year 399.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Five months from March span 153 days, and this line fits their pattern of 31 and 30 days.
    // Index 0 is March; 10 and 11 are January and February.
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const auto dayOfMonth = static_cast<int32_t>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const auto month = static_cast<int32_t>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February close the March-based year but belong to the next civil year.
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, dayOfMonth};
}

std::ostream& operator<<(std::ostream& stream, const GraphTime& time) {
    // Precision and flags persist on a stream, so the caller's settings are saved here and put
    // back after printing.
    const std::streamsize precision = stream.precision();
    const std::ios_base::fmtflags flags = stream.flags();
    stream.precision(17);
    stream << "GraphTime(unixMs=" << time.mUnixTimeMilliseconds << ", fractionalMs=" << std::fixed
           << time.mFractionalMilliseconds << ")";
    stream.precision(precision);
    stream.flags(flags);
    return stream;
}

// Intervals that do not meet give an empty interval at the start of the earlier one. Intervals 0
// to 5 and 5 to 9 give the single point 5.
GraphInterval Intersect(const GraphInterval& a, const GraphInterval& b) {
    if (b.mBegin > a.mEnd) {
        return {a.mBegin, a.mBegin};
    }
    if (a.mBegin > b.mEnd) {
        return {b.mBegin, b.mBegin};
    }
    return {a.mBegin < b.mBegin ? b.mBegin : a.mBegin, b.mEnd < a.mEnd ? b.mEnd : a.mEnd};
}

// Spans from the earlier start to the later end, including a gap between the two: 0 to 2 and 5 to
// 6 give 0 to 6. The result is inverted only if an input was.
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

// A missing operand sets no limit, so the other one is returned. Disjoint operands give a default
// interval, unlike the overload above, which keeps the earlier start.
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

// Rounds to the nearest sample, so small floating-point errors from SampleToTime do not shift a
// sample number on the way back.
int64_t GraphTimeToSampleNumber(const GraphTime& time, const GraphTime& sampleZeroTime,
                                double sampleRate) {
    return std::llround((time - sampleZeroTime) * sampleRate);
}

int64_t SampleAtOrAfter(const GraphTime& time, const SamplingConfiguration& config) {
    constexpr double kFar = 0x1p62;
    // The tolerance is taken off before rounding up, so a time that lies a rounding error past a
    // sample still yields that sample and not the next.
    const double sample = std::ceil(((time - config.mSampleZeroTime) - GraphTime::kToleranceSeconds) *
                                    config.mSampleRate);
    // The negated test also sends NaN to the lower limit. Both limits are well inside int64, which
    // keeps the casts defined.
    if (!(sample > -kFar)) {
        return static_cast<int64_t>(-kFar);
    }
    return static_cast<int64_t>(std::min(sample, kFar));
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::GraphTime>(Graph::GraphTime& target, SerializeData& data) {
    // Reading fills the fields directly, without TryNormalise, so a loaded time may lie outside
    // the normal form. SplitDay and ToLogString therefore normalise a copy of their own.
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
