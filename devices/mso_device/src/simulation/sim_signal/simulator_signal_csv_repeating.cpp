/*
 * Plays a voltage curve read from a file of time,voltage lines as a signal that repeats without
 * end, makes ADC codes from it and finds triggers on it. Loading parses the points, checks them
 * and then derives a table in integer ticks; a failure at either of the first two stages leaves
 * the signal empty. Code generation works on the tick table, the trigger search on the points in
 * seconds as they were read. For both, the last point's time is the period, and its voltage is
 * also the value at time 0 when the file has no point there.
 */
#include "mso_device/simulation/sim_signal/simulator_signal_csv_repeating.h"

#include "simulation/sim_signal/code_rounding.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <ios>
#include <stdexcept>
#include <utility>

namespace Varnel {

namespace {

using Ticks = uint64_t;

// A multiple of 8, so a full block goes through the vector loop of FillLinearCodes without a
// scalar rest.
constexpr std::size_t kFillBlock = 4096;

// Periods below 2^22 s keep every tick count, and a count plus one period,
// below 2^63.
constexpr double kMaxPeriodSeconds = 4194304.0;

// Truncates, which keeps ascending times in order but can put two close times on the same tick.
// The argument must not be negative and must stay below the period limit, or the conversion to
// unsigned is out of range.
Ticks ToTicks(double seconds)
{
    return static_cast<Ticks>(seconds * SimulatorSignalCsvRepeating::kTicksPerSecond);
}

using Wide = unsigned __int128;

// Samples of one grid stretch: within one, a sample's offset is the
// stretch's first offset plus its index times the step, in doubles. Stretches
// are blocks of this many grid samples, cut where the period repeats; they
// depend only on the grid, so a sample's code does not depend on where a
// call starts.
constexpr int64_t kStretchSamples = 16384;
// Grid samples beyond this are not made (a stretch's end stays far inside
// int64_t).
constexpr int64_t kLastGridSample = int64_t{1} << 62;

// The grid's step, 2^40 / rate ticks, exactly: mWhole + mRemainder /
// mDivisor, from the rate's double M x 2^e (2^40 / rate = 2^(40 - e) / M).
struct GridStep {
    uint64_t mWhole = 0;
    uint64_t mRemainder = 0;
    uint64_t mDivisor = 1;
    // The step rounded to a double, used for distances inside one stretch; the exact fraction
    // serves to place the stretch itself.
    double mTicks = 0.0;
};

// For a rate of 1e9, frexp gives exponent 30 and the divisor loses 32 zero bits, leaving 1953125
// and a shift of 31. 2^31 / 1953125 is 1099 with remainder 999273, a step of 1099.511627776 ticks.
std::optional<GridStep> GridStepOf(double sampleRate)
{
    // Written as a negated range so that NaN is refused too. At the lowest rate the step is 2^60
    // ticks, which still fits mWhole; at the upper end it stays above one tick.
    if (!(sampleRate >= 0x1p-20 && sampleRate < 0x1p40)) {
        return std::nullopt;
    }
    int exponent = 0;
    const double mantissa = std::frexp(sampleRate, &exponent);  // rate = mantissa x 2^exponent
    // Exact: a double's mantissa has 53 bits, so the scaled value is a whole number.
    auto divisor = static_cast<uint64_t>(std::ldexp(mantissa, 53));
    int shift = 93 - exponent;  // 2^40 / rate = 2^shift / divisor
    // Moving the factors of two into the shift keeps the fraction the same and the numerator
    // within 128 bits. A power-of-two rate ends with divisor 1 and remainder 0.
    const int zeros = __builtin_ctzll(divisor);
    divisor >>= zeros;
    shift -= zeros;
    const Wide numerator = Wide{1} << shift;  // shift lies in [0, 113] for the rates above
    GridStep step;
    step.mWhole = static_cast<uint64_t>(numerator / divisor);
    step.mRemainder = static_cast<uint64_t>(numerator % divisor);
    step.mDivisor = divisor;
    step.mTicks = static_cast<double>(step.mWhole) +
                  static_cast<double>(step.mRemainder) / static_cast<double>(step.mDivisor);
    return step;
}

// The offsets of a grid's samples: sample n lies at origin + n x step ticks.
class GridOffsets {
public:
    GridOffsets(const GridStep& step, Ticks origin, Ticks period) : mStep(step), mOrigin(origin), mPeriod(period) {}

    // Ticks from the period's start at the grid's origin to sample n, not
    // reduced by the period, whole part.
    [[nodiscard]] Wide Whole(int64_t n) const
    {
        const auto index = static_cast<Wide>(n);
        // Whole and fractional steps are multiplied separately, so the result is the exact floor
        // for any index. With indices up to about 2^62, a whole step of at most 2^60 and a
        // remainder below 2^53, the products fit 128 bits.
        return mOrigin + index * mStep.mWhole + index * mStep.mRemainder / mStep.mDivisor;
    }
    // The same, within the period, with its fraction.
    [[nodiscard]] double Within(int64_t n) const
    {
        const auto index = static_cast<Wide>(n);
        const auto fraction = static_cast<uint64_t>(index * mStep.mRemainder % mStep.mDivisor);
        // Reduced by the period as an integer before the conversion, so a late sample keeps the
        // precision of an early one.
        return static_cast<double>(static_cast<uint64_t>(Whole(n) % mPeriod)) +
               static_cast<double>(fraction) / static_cast<double>(mStep.mDivisor);
    }
    // The repetition of the period that sample n lies in.
    [[nodiscard]] Wide Repetition(int64_t n) const { return Whole(n) / mPeriod; }
    // The first sample in [low, high] in repetition `repetition`, which
    // sample high lies in, by bisection (repetitions never fall).
    [[nodiscard]] int64_t FirstIn(Wide repetition, int64_t low, int64_t high) const
    {
        while (low < high) {
            const int64_t middle = low + (high - low) / 2;
            // Tests for a repetition reached or passed. When the period is shorter than a step, a
            // repetition may hold no sample, and the result is then the first sample behind it.
            if (Repetition(middle) < repetition) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }

private:
    GridStep mStep;
    Wide mOrigin;
    Ticks mPeriod;
};

} // namespace

SimulatorSignalCsvRepeating::SimulatorSignalCsvRepeating(const MsoDeviceConstants& constants)
    : SimulatorSignal(constants)
{
}

// Returns true only once the points are checked and the tick table is built. A failed load also
// drops the points of an earlier file. The line number in the message counts from 0.
bool SimulatorSignalCsvRepeating::LoadFile(std::filesystem::path path)
{
    int line = 0;
    try {
        if (std::optional<std::string> error = ParseFile(path, line)) {
            VARNEL_LOG_ERROR(Loggers::mso__scope, "failed loading CSV file at {}:{}: {}", path.string(), line, *error);
            Clear();
            return false;
        }
    } catch (const std::ios_base::failure& failure) {
        VARNEL_LOG_ERROR(Loggers::mso__scope, "IO failed loading CSV file at {}: {}", path.string(), failure.what());
        Clear();
        return false;
    }
    if (std::optional<std::string> problem = CheckPoints()) {
        VARNEL_LOG_ERROR(Loggers::mso__scope, "failed loading CSV file at {}: {}", path.string(), *problem);
        Clear();
        return false;
    }
    BuildTickTable();
    return true;
}

// Appends points to the members as it reads, so after an error the lines before it are still
// stored and the caller has to clear them. Returns the error text, or nothing on success; line is
// kept up to date for the message.
std::optional<std::string> SimulatorSignalCsvRepeating::ParseFile(const std::filesystem::path& path, int& line)
{
    mSampleTimes.clear();
    mSampleVoltages.clear();
    std::ifstream stream;
    // Only a low-level read error throws. Malformed numbers and the end of the file set other
    // bits, which the loop tests itself; a file that cannot be opened shows up as a failed read of
    // the first time.
    stream.exceptions(std::ios::badbit);
    stream.open(path, std::ios::in | std::ios::binary);
    line = 0;
    while (!stream.eof()) {
        double time = 0.0;
        stream >> time;
        // Comes before the test for failure because reading past trailing white space sets both
        // bits, and that is a normal end.
        if (stream.eof()) {
            // Nothing but white space left, or a time without its comma.
            break;
        }
        if (stream.fail()) {
            return "expected floating point time value";
        }
        if (stream.get() != ',') {
            return "expected comma";
        }
        float voltage = 0.0F;
        stream >> voltage;
        // Here failure alone decides: a number that ends with the file sets the end bit but is
        // valid, and its point must still be stored.
        if (stream.fail()) {
            return "expected floating point voltage value";
        }
        mSampleTimes.push_back(time);
        mSampleVoltages.push_back(voltage);
        if (stream.eof()) {
            break;
        }
        const int next = stream.get();
        if (next == '\r') {
            if (stream.get() != '\n') {
                return "expected newline after CR";
            }
        } else if (next == std::ifstream::traits_type::eof()) {
            break;
        } else if (next != '\n') {
            return "expected EOL";
        }
        ++line;
    }
    return std::nullopt;
}

// Establishes what the tick table, the interpolation and the searches take for granted. Returns
// the first problem found.
std::optional<std::string> SimulatorSignalCsvRepeating::CheckPoints() const
{
    if (mSampleTimes.empty()) {
        return "no points";
    }
    if (mSampleTimes.front() < 0.0) {
        return "negative time";
    }
    for (std::size_t i = 1; i < mSampleTimes.size(); ++i) {
        // Equal neighbours pass: they describe a vertical step in the voltage.
        if (mSampleTimes[i] < mSampleTimes[i - 1]) {
            return "times are not ascending";
        }
    }
    const double period = mSampleTimes.back();
    if (!(period > 0.0)) {
        return "last time is not above 0";
    }
    if (period >= kMaxPeriodSeconds) {
        return "period is too long";
    }
    // Counts the extra entry that BuildTickTable puts at tick 0 when the file does not start
    // there.
    const std::size_t entries = mSampleTimes.size() + (mSampleTimes.front() == 0.0 ? 0 : 1);
    // Also ensures a period of at least one tick, by which the grid offsets are divided.
    if (ToTicks(period) < entries) {
        return "period holds fewer ticks than points";
    }
    return std::nullopt;
}

// Expects points that passed CheckPoints. The table starts at tick 0 and ends at the period:
// points at 0.25 s with 1 V and 1 s with 3 V become 3 V at tick 0, 1 V at 2^38 and 3 V at 2^40, so
// the curve joins up where it repeats.
void SimulatorSignalCsvRepeating::BuildTickTable()
{
    mPeriod = mSampleTimes.back();
    mTickTimes.clear();
    mTickVoltages.clear();
    if (mSampleTimes.front() != 0.0) {
        mTickTimes.push_back(0);
        mTickVoltages.push_back(mSampleVoltages.back());
    }
    for (std::size_t i = 0; i < mSampleTimes.size(); ++i) {
        mTickTimes.push_back(ToTicks(mSampleTimes[i]));
        mTickVoltages.push_back(mSampleVoltages[i]);
    }
}

void SimulatorSignalCsvRepeating::Clear()
{
    mSampleTimes.clear();
    mSampleVoltages.clear();
    mTickTimes.clear();
    mTickVoltages.clear();
    // Keeps the modulus in OffsetOf above 0 while no points are loaded.
    mPeriod = 1.0;
}

// Splits the samples into stretches and each stretch into runs that lie on one segment of the
// curve, then fills a run as a straight line. Everything a code is computed from hangs on the
// origin, the rate and the sample's index, so overlapping calls on one grid agree. Without points,
// or with a count, index or rate out of range, the result is empty.
std::shared_ptr<const std::vector<int16_t>> SimulatorSignalCsvRepeating::MakeGridCodes(
    const LinearTransform& adcToVoltage, Graph::GraphTime origin, int64_t firstSample, int64_t sampleCount,
    double sampleRate, CodeBufferPool* pool) const
{
    const std::optional<GridStep> step = GridStepOf(sampleRate);
    // The limit is compared by subtraction because adding the first index and the count could
    // overflow.
    if (sampleCount < 1 || mTickTimes.empty() || !step || firstSample < 0 || sampleCount > kLastGridSample ||
        firstSample > kLastGridSample - sampleCount) {
        return std::make_shared<const std::vector<int16_t>>();
    }
    const Ticks period = mTickTimes.back();
    // An offset just below the period can truncate to the period's own tick; the remainder folds
    // it back to 0.
    const GridOffsets offsets(*step, ToTicks(OffsetOf(origin)) % period, period);

    // Each segment's voltage in code units: code = offset + slope x (t - T0).
    const LinearTransform voltageToCode = adcToVoltage.Inverse();
    // At least one, since the checked points give a table with tick 0 and a period above it.
    const std::size_t segments = mTickTimes.size() - 1;
    std::vector<double> tickTimes(mTickTimes.begin(), mTickTimes.end());
    std::vector<double> codeAtStart(segments);
    std::vector<double> codePerTick(segments);
    for (std::size_t k = 0; k < segments; ++k) {
        const Ticks t0 = mTickTimes[k];
        const Ticks t1 = mTickTimes[k + 1];
        const double v0 = mTickVoltages[k];
        const double v1 = mTickVoltages[k + 1];
        // Two points on one tick would divide by 0 below. The segment has no length, so it is held
        // flat at the later voltage.
        if (t1 == t0) {
            codeAtStart[k] = voltageToCode.Apply(v1);
            codePerTick[k] = 0.0;
        } else {
            codeAtStart[k] = voltageToCode.Apply(v0);
            // Only the scale applies to a voltage difference; the transform's offset cancels out.
            codePerTick[k] = voltageToCode.mScale * (v1 - v0) / static_cast<double>(t1 - t0);
        }
    }

    const double low = mDeviceConstants.mMinAdcCode;
    const double high = mDeviceConstants.mMaxAdcCode;
    auto codes = CodeBuffer(pool, sampleCount);
    // Codes are made in a small buffer and appended: the vector is written
    // once, not zeroed first.
    std::array<int16_t, kFillBlock> block;
    const int64_t end = firstSample + sampleCount;
    int64_t n = firstSample;
    while (n < end) {
        // The stretch of sample n: its block, cut where the period repeats.
        const int64_t blockStart = n - n % kStretchSamples;
        // Sample 20000, for example, lies in the block from 16384 to 32767, whichever sample the
        // call began with.
        const int64_t blockLast = blockStart + kStretchSamples - 1;
        const Wide repetition = offsets.Repetition(n);
        const int64_t stretchStart = offsets.Repetition(blockStart) == repetition
                                         ? blockStart
                                         : offsets.FirstIn(repetition, blockStart, n);
        const int64_t stretchEnd = offsets.Repetition(blockLast) == repetition
                                       ? blockLast + 1
                                       : offsets.FirstIn(repetition + 1, n, blockLast);
        const int64_t stop = std::min(stretchEnd, end);
        // Taken exactly at the stretch's start, so rounding in the distances below is limited to
        // one block.
        const double first = offsets.Within(stretchStart);

        // Runs of samples in one segment: sample i of the stretch lies at
        // first + i x step and belongs to the first k with that <= tick[k + 1].
        const auto at = [&](int64_t i) { return first + static_cast<double>(i) * step->mTicks; };
        int64_t i = n - stretchStart;
        const int64_t iEnd = stop - stretchStart;
        // The last tick is left out of the search, so a sample behind the final inner tick gets
        // the last segment even if rounding puts it on or past the period.
        std::size_t k = static_cast<std::size_t>(
            std::lower_bound(tickTimes.begin() + 1, tickTimes.end() - 1, at(i)) - (tickTimes.begin() + 1));
        while (i < iEnd) {
            int64_t last = iEnd - 1;
            // The last segment has no limit to test and takes the rest of the stretch.
            if (k + 1 < segments) {
                const double limit = tickTimes[k + 1];
                // Passes over segments too short to hold a sample at this rate.
                if (at(i) > limit) {
                    ++k;
                    continue;
                }
                // A first guess by division, which can be off by rounding; the two loops below
                // settle it with the same at() that defines membership. With first 100, step 30
                // and limit 200 the guess is 3: sample 3 lies at 190, sample 4 at 220.
                const double estimate = std::floor((limit - first) / step->mTicks);
                int64_t inSegment = estimate < static_cast<double>(iEnd) ? static_cast<int64_t>(estimate) : iEnd;
                // Sample i is known to lie in this segment, so the run has at least one sample and
                // the loop moves forward.
                inSegment = std::max(inSegment, i);
                while (inSegment + 1 < iEnd && at(inSegment + 1) <= limit) {
                    ++inSegment;
                }
                while (inSegment > i && at(inSegment) > limit) {
                    --inSegment;
                }
                last = std::min(last, inSegment);
            }
            // The segment's line extended to sample 0 of the stretch, which may lie outside the
            // segment. The fill can then use indices within the stretch, and a code does not
            // change with the start of the run or block.
            const double start = codeAtStart[k] + codePerTick[k] * (first - tickTimes[k]);
            const double slope = codePerTick[k] * step->mTicks;
            for (int64_t done = i; done <= last;) {
                const int64_t count = std::min<int64_t>(last + 1 - done, kFillBlock);
                SimSignal::FillLinearCodes(block.data(), count, start, slope, done, low, high);
                codes->insert(codes->end(), block.data(), block.data() + count);
                done += count;
            }
            i = last + 1;
        }
        n = stop;
    }
    return codes;
}

double SimulatorSignalCsvRepeating::OffsetOf(Graph::GraphTime time) const
{
    const double offset = time.Modulo(mPeriod);
    // Rounding in the modulo can yield the period itself, which FirstPointAfter does not accept.
    return offset < mPeriod ? offset : 0.0;
}

// The point is strictly later than the offset, so among points at equal times those at the offset
// are passed. The offset must be below the last time, as OffsetOf ensures.
std::size_t SimulatorSignalCsvRepeating::FirstPointAfter(double offset) const
{
    const auto next_sample_time_it = std::upper_bound(mSampleTimes.begin(), mSampleTimes.end(), offset);
    VARNEL_ASSERT(next_sample_time_it != mSampleTimes.end());
    return static_cast<std::size_t>(next_sample_time_it - mSampleTimes.begin());
}

// Interpolates linearly; before the first point the line starts from the last voltage at time 0.
// With points at 1 s, 2 V and 3 s, 6 V, offset 2.5 gives f = 0.75 and 5 V, offset 0.5 gives 4 V.
float SimulatorSignalCsvRepeating::VoltageAt(double offset) const
{
    const std::size_t k = FirstPointAfter(offset);
    if (k == 0) {
        const auto f = static_cast<float>(offset / mSampleTimes[0]);
        return mSampleVoltages.back() * (1.0F - f) + mSampleVoltages[0] * f;
    }
    const auto f = static_cast<float>(1.0 - (mSampleTimes[k] - offset) / (mSampleTimes[k] - mSampleTimes[k - 1]));
    return mSampleVoltages[k - 1] * (1.0F - f) + mSampleVoltages[k] * f;
}

// Testing the points is enough, because a straight line between two points goes beyond neither of
// them. The search runs from start to the last point and then once through the points before
// start, marked as wrapped. A start one past the last point is allowed and goes straight to the
// second part.
std::optional<SimulatorSignalCsvRepeating::Found> SimulatorSignalCsvRepeating::Search(std::size_t start,
                                                                                      Beyond beyond,
                                                                                      float level) const
{
    const auto matches = [&](std::size_t i) {
        return beyond == Beyond::AtOrAbove ? mSampleVoltages[i] >= level : mSampleVoltages[i] <= level;
    };
    for (std::size_t i = start; i < mSampleVoltages.size(); ++i) {
        if (matches(i)) {
            return Found{i, false};
        }
    }
    for (std::size_t i = 0; i < start; ++i) {
        if (matches(i)) {
            return Found{i, true};
        }
    }
    return std::nullopt;
}

// Solves the line that ends at the found point for the level. Between 1 s, 2 V and 3 s, 6 V, level
// 5 gives f = 0.75 and a crossing at 2.5 s.
Graph::GraphTime SimulatorSignalCsvRepeating::CrossingTime(const Found& found, float level, Graph::GraphTime start,
                                                           double startOffset) const
{
    const std::size_t k = found.mIndex;
    const float after = mSampleVoltages[k];
    double crossing = 0.0;
    if (k == 0) {
        const float f = 1.0F - (after - level) / (after - mSampleVoltages.back());
        crossing = f * mSampleTimes[0];
    } else {
        const float f = 1.0F - (after - level) / (after - mSampleVoltages[k - 1]);
        crossing = (1.0 - f) * mSampleTimes[k - 1] + f * mSampleTimes[k];
    }
    // A wrapped point lies in the next repetition: with period 3, start offset 2.75 and crossing
    // 2.5, it comes 0.25 + 2.5 = 2.75 s after start.
    if (found.mWrapped) {
        return start + (mPeriod - startOffset + crossing);
    }
    return start + (crossing - startOffset);
}

// Finds when the signal is far enough on the side a trigger must come from: at or below the lower
// level for Rising, at or above the upper for Falling, either for Either. Threshold 1 V with
// hysteresis 0.25 V gives levels 0.75 V and 1.25 V. Returns nothing if that does not happen within
// the interval.
std::optional<Graph::GraphTime> SimulatorSignalCsvRepeating::FindHysteresisArming(
    const TriggerConfiguration& trigger, const AnalogChannelConfiguration& channel,
    Graph::GraphInterval interval) const
{
    if (mSampleTimes.empty()) {
        return std::nullopt;
    }
    if (trigger.mHysteresis == 0.0) {
        return interval.mBegin;
    }
    double span = 1.0;
    if (const auto* scale = std::get_if<AfeConfig_VoltageScale>(&channel.mAfeConfig)) {
        span = scale->mMaxVoltageScale - scale->mMinVoltageScale;
    }
    // Limits the hysteresis to between 0 and the channel's span; a negative value or NaN becomes
    // 0.
    double hysteresis = trigger.mHysteresis > 0.0 ? trigger.mHysteresis : 0.0;
    hysteresis = hysteresis < span ? hysteresis : span;
    const auto lower = static_cast<float>(trigger.mThreshold - hysteresis);
    const auto upper = static_cast<float>(trigger.mThreshold + hysteresis);

    const double offset = OffsetOf(interval.mBegin);
    const float voltage = VoltageAt(offset);
    const std::size_t start = FirstPointAfter(offset);
    std::optional<Graph::GraphTime> arming;
    switch (TriggerDirectionOf(trigger.mType)) {
    case SimulatorTriggerDirection::Rising:
        if (voltage <= lower) {
            return interval.mBegin;
        }
        if (const auto found = Search(start, Beyond::AtOrBelow, lower)) {
            arming = CrossingTime(*found, lower, interval.mBegin, offset);
        }
        break;
    case SimulatorTriggerDirection::Falling:
        if (voltage >= upper) {
            return interval.mBegin;
        }
        if (const auto found = Search(start, Beyond::AtOrAbove, upper)) {
            arming = CrossingTime(*found, upper, interval.mBegin, offset);
        }
        break;
    case SimulatorTriggerDirection::Either:
        if (voltage <= lower || voltage >= upper) {
            return interval.mBegin;
        }
        if (const auto found = Search(start, Beyond::AtOrAbove, upper)) {
            arming = CrossingTime(*found, upper, interval.mBegin, offset);
        }
        // Both levels can be reached, so the earlier crossing wins.
        if (const auto found = Search(start, Beyond::AtOrBelow, lower)) {
            const Graph::GraphTime crossing = CrossingTime(*found, lower, interval.mBegin, offset);
            if (!arming.has_value() || crossing < *arming) {
                arming = crossing;
            }
        }
        break;
    }
    if (!arming.has_value() || *arming > interval.mEnd) {
        return std::nullopt;
    }
    return arming;
}

// Waits for arming if the state is not armed, moves the start of the interval there, and then
// looks for the threshold. The state carries arming over to the next call: if no trigger is found
// after arming, it stays armed and that call goes on without waiting again.
std::optional<Graph::GraphTime> SimulatorSignalCsvRepeating::FindTrigger(const TriggerConfiguration& trigger,
                                                                         const AnalogChannelConfiguration& channel,
                                                                         Graph::GraphInterval interval,
                                                                         SimulatorSignalTriggerState& state) const
{
    if (mSampleTimes.empty()) {
        return std::nullopt;
    }
    if (!state.mArmed) {
        const std::optional<Graph::GraphTime> arming = FindHysteresisArming(trigger, channel, interval);
        if (!arming.has_value()) {
            return std::nullopt;
        }
        state.mArmed = true;
        interval.mBegin = *arming;
    }

    const double offset = OffsetOf(interval.mBegin);
    const float voltage = VoltageAt(offset);
    // Brought to the precision of the stored voltages, with which it is compared.
    const auto threshold = static_cast<float>(trigger.mThreshold);
    const std::size_t start = FirstPointAfter(offset);
    // A search for the far side that first waits for the near side. The
    // second step starts after the turning point: a point exactly on the
    // threshold satisfies both steps, and taking it would place the trigger
    // on the crossing of the other direction.
    const auto twoStep = [&](Beyond first, Beyond second) -> std::optional<Found> {
        const std::optional<Found> turn = Search(start, first, threshold);
        if (!turn.has_value()) {
            return std::nullopt;
        }
        std::optional<Found> found = Search(turn->mIndex + 1, second, threshold);
        if (found.has_value()) {
            // If the turning point was already in the next repetition, so is what follows it, even
            // when the second search did not wrap.
            found->mWrapped = found->mWrapped || turn->mWrapped;
        }
        return found;
    };

    std::optional<Found> found;
    switch (TriggerDirectionOf(trigger.mType)) {
    case SimulatorTriggerDirection::Rising:
        // Starting above the threshold, the signal has to come down before it can rise through it.
        found = voltage > threshold ? twoStep(Beyond::AtOrBelow, Beyond::AtOrAbove)
                                    : Search(start, Beyond::AtOrAbove, threshold);
        break;
    case SimulatorTriggerDirection::Falling:
        found = voltage < threshold ? twoStep(Beyond::AtOrAbove, Beyond::AtOrBelow)
                                    : Search(start, Beyond::AtOrBelow, threshold);
        break;
    case SimulatorTriggerDirection::Either:
        // Whichever side the signal starts on, reaching the other side is a crossing, so one
        // search will do.
        found = voltage < threshold ? Search(start, Beyond::AtOrAbove, threshold)
                                    : Search(start, Beyond::AtOrBelow, threshold);
        break;
    }
    if (!found.has_value()) {
        return std::nullopt;
    }
    const Graph::GraphTime triggerTime = CrossingTime(*found, threshold, interval.mBegin, offset);
    if (triggerTime > interval.mEnd) {
        return std::nullopt;
    }
    // Armed only if the signal moves far enough from the threshold again in what is left of the
    // interval; otherwise the next call has to wait for arming first.
    state.mArmed = FindHysteresisArming(trigger, channel, Graph::GraphInterval{triggerTime, interval.mEnd}).has_value();
    return triggerTime;
}

} // namespace Varnel
