/*
 * Runs a sample stream through the calibration filter in whole groups of 8, whatever the length of
 * the blocks it arrives in. Samples that do not fill a group wait in mLeftoverSamples, never more
 * than 7, and go in front of the next block. The first mImpulseLength filtered samples of a stream
 * are dropped, counted in mSamplesDiscarded, and AdjustSamplingConfiguration moves the time of
 * sample zero to match. The filter state, the leftovers and that count all advance with each
 * block, so the blocks of one stream must come in order through one core. The pair methods do the
 * same for two streams at once.
 */
#include "analog_processing/calibration_filter_core.h"

#include "varnel_base/assertions.h"

#include <array>
#include <cmath>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

// Flattens the sections into the b0, b1, b2, a1, a2 order that SimdIirFilter takes. Each section
// fills five places, so five sections fill the array; the third one starts at element 10.
std::array<double, SimdStatic2By3IirFilter::kCoefficientCount> Coefficients(
    const Kavro2Device::CalibrationSet& set)
{
    std::array<double, SimdStatic2By3IirFilter::kCoefficientCount> result{};
    std::size_t i = 0;
    for (const Kavro2Device::BiquadSection& section : set.mDf1SosCoefficients) {
        result[i++] = section.mB0;
        result[i++] = section.mB1;
        result[i++] = section.mB2;
        result[i++] = section.mA1;
        result[i++] = section.mA2;
    }
    return result;
}

} // namespace

// Reports the first problem found, or nullopt when there is none. The lengths must not be negative
// because they are later used as sample counts and cast to unsigned.
std::optional<std::string> FindCalibrationSetError(const Kavro2Device::CalibrationSet& set)
{
    if (set.mImpulseLength < 0) {
        return "Calibration set has a negative impulse length: " + std::to_string(set.mImpulseLength);
    }
    if (set.mGroupDelay < 0) {
        return "Calibration set has a negative group delay: " + std::to_string(set.mGroupDelay);
    }
    for (double coefficient : Coefficients(set)) {
        if (!std::isfinite(coefficient)) {
            return std::string("Calibration set has a filter coefficient that is not a finite number");
        }
    }
    return std::nullopt;
}

SamplingConfiguration AdjustSamplingConfigurationFor(const Kavro2Device::CalibrationSet& set,
                                                     SamplingConfiguration configuration)
{
    // The first sample kept is filter output number mImpulseLength, and the filter delays its
    // signal by mGroupDelay samples, so that output belongs to the input this many samples after
    // the original zero.
    const int64_t delay = set.mImpulseLength - set.mGroupDelay;
    if (delay == 0) {
        return configuration;
    }
    // The cast keeps the division in floating point. A length of 100, a group delay of 20 and a
    // rate of 50000 Hz give 80 / 50000 * 1000 = 1.6 ms.
    const double milliseconds = static_cast<double>(delay) / configuration.mSampleRate * 1000.0;
    configuration.mSampleZeroTime.AddMillisecondsInPlace(milliseconds);
    return configuration;
}

CalibrationFilterCore::CalibrationFilterCore(const Kavro2Device::CalibrationSet& set) : mCalibration(set)
{
    // Checked before the filter is built, so NaN and infinite coefficients never reach the table
    // build.
    if (auto error = FindCalibrationSetError(set)) {
        throw std::invalid_argument(*error);
    }
    const auto coefficients = Coefficients(set);
    mFilter = std::make_unique<SimdIirFilter>(coefficients.data());
}

// How many samples can be filtered once `count` more arrive, leftovers included. With 3 held back
// and 14 new ones, 17 / 8 * 8 = 16.
std::size_t CalibrationFilterCore::WholeGroupCount(std::size_t count) const
{
    return (mLeftoverSamples.size() + count) / 8 * 8;
}

// Fills `group` with the leftovers and as many new samples as complete it, and returns how many
// new ones that took. With nothing held back it returns 0 and leaves `group` unset. `samples` must
// have at least 8 - held elements, which holds whenever WholeGroupCount is not zero.
std::size_t CalibrationFilterCore::GatherFirstGroup(gsl::span<const int16_t> samples, int16_t* group) const
{
    const std::size_t held = mLeftoverSamples.size();
    if (held == 0) {
        return 0;
    }
    std::copy(mLeftoverSamples.begin(), mLeftoverSamples.end(), group);
    std::copy(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(8 - held), group + held);
    return 8 - held;
}

// `count` is the nonzero WholeGroupCount for `samples`; a zero count with leftovers would wrap the
// subtraction below. `output` needs room for `count` samples and must not overlap `samples`,
// because the first group's 8 results are written before the rest of the block is read.
void CalibrationFilterCore::FilterGroups(gsl::span<const int16_t> samples, std::size_t count, int16_t* output)
{
    const std::size_t taken = count - mLeftoverSamples.size();
    // The held-back samples and the head of the block make the first group of
    // 8; everything after it is filtered straight from the block.
    int16_t group[8];
    const std::size_t direct = GatherFirstGroup(samples, group);
    bool filtered = direct == 0 || mFilter->runFilter(group, output, 8);
    if (filtered && taken > direct) {
        // With 3 held back and 22 new samples, count is 24, taken 21 and direct 5: the first group
        // fills output 0 to 7, and the other 16 samples go to output 24 - 16 = 8 onward.
        filtered = mFilter->runFilter(samples.data() + direct, output + (count - (taken - direct)), taken - direct);
    }
    // Replaced only after GatherFirstGroup has read the old leftovers. This happens before the
    // throw, so a refused block still counts as consumed.
    mLeftoverSamples.assign(samples.begin() + static_cast<std::ptrdiff_t>(taken), samples.end());
    if (!filtered) {
        throw std::runtime_error("runFilter failed. the sample data size was " + std::to_string(count));
    }
}

// Returns the filtered samples that are past settling, which may be none even when whole groups
// were filtered.
std::vector<int16_t> CalibrationFilterCore::Filter(gsl::span<const int16_t> samples)
{
    const std::size_t count = WholeGroupCount(samples.size());
    if (count == 0) {
        mLeftoverSamples.insert(mLeftoverSamples.end(), samples.begin(), samples.end());
        return {};
    }
    std::vector<int16_t> buffer(count);
    FilterGroups(samples, count, buffer.data());
    DiscardSettling(buffer);
    return buffer;
}

// Tells how many samples the next FilterInto of `count` samples will write. It depends on the
// leftovers and the settling progress, so it must be asked before that call. With 24 samples in
// whole groups and 12 still to discard, the answer is 12.
std::size_t CalibrationFilterCore::OutputCount(std::size_t count) const
{
    const std::size_t whole = WholeGroupCount(count);
    const auto settling = static_cast<std::size_t>(mCalibration.mImpulseLength - mSamplesDiscarded);
    return whole > settling ? whole - settling : 0;
}

// `output` needs room for OutputCount samples only. While the stream is settling that is less than
// the filter produces, which is why the results cannot be written there directly.
void CalibrationFilterCore::FilterInto(gsl::span<const int16_t> samples, int16_t* output)
{
    if (mSamplesDiscarded < mCalibration.mImpulseLength) {
        // Only the first blocks of a stream: the settling samples are dropped
        // from a buffer of their own.
        const std::vector<int16_t> calibrated = Filter(samples);
        std::copy(calibrated.begin(), calibrated.end(), output);
        return;
    }
    const std::size_t count = WholeGroupCount(samples.size());
    if (count == 0) {
        mLeftoverSamples.insert(mLeftoverSamples.end(), samples.begin(), samples.end());
        return;
    }
    FilterGroups(samples, count, output);
}

// Equal block sizes and equal leftovers make both streams split into the same groups, so one count
// and one set of offsets serve both.
bool CalibrationFilterCore::CanFilterPair(const CalibrationFilterCore& first, std::size_t firstCount,
                                          const CalibrationFilterCore& second, std::size_t secondCount)
{
    return &first != &second && firstCount == secondCount &&
           first.mLeftoverSamples.size() == second.mLeftoverSamples.size() && first.mFilter->IsUsable() &&
           second.mFilter->IsUsable();
}

void CalibrationFilterCore::FilterGroupsPair(CalibrationFilterCore& first, gsl::span<const int16_t> firstSamples,
                                             int16_t* firstOutput, CalibrationFilterCore& second,
                                             gsl::span<const int16_t> secondSamples, int16_t* secondOutput,
                                             std::size_t count)
{
    const std::size_t taken = count - first.mLeftoverSamples.size();
    int16_t firstGroup[8];
    int16_t secondGroup[8];
    const std::size_t direct = first.GatherFirstGroup(firstSamples, firstGroup);
    // The return value is the same as `direct`, since both cores hold back the same number of
    // samples.
    second.GatherFirstGroup(secondSamples, secondGroup);
    // Both engines run and every count is a multiple of 8: nothing to refuse.
    bool filtered = direct == 0 || SimdIirFilter::runFilterPair(*first.mFilter, firstGroup, firstOutput,
                                                                *second.mFilter, secondGroup, secondOutput, 8);
    if (taken > direct) {
        const std::size_t at = count - (taken - direct);
        filtered = filtered && SimdIirFilter::runFilterPair(*first.mFilter, firstSamples.data() + direct,
                                                            firstOutput + at, *second.mFilter,
                                                            secondSamples.data() + direct, secondOutput + at,
                                                            taken - direct);
    }
    VARNEL_ASSERT(filtered, "a usable pair refused whole groups");
    first.mLeftoverSamples.assign(firstSamples.begin() + static_cast<std::ptrdiff_t>(taken), firstSamples.end());
    second.mLeftoverSamples.assign(secondSamples.begin() + static_cast<std::ptrdiff_t>(taken), secondSamples.end());
}

void CalibrationFilterCore::FilterIntoPair(CalibrationFilterCore& first, gsl::span<const int16_t> firstSamples,
                                           int16_t* firstOutput, CalibrationFilterCore& second,
                                           gsl::span<const int16_t> secondSamples, int16_t* secondOutput)
{
    VARNEL_ASSERT(CanFilterPair(first, firstSamples.size(), second, secondSamples.size()),
                  "a pair of blocks the engines cannot take together");
    const std::size_t count = first.WholeGroupCount(firstSamples.size());
    if (count == 0) {
        first.mLeftoverSamples.insert(first.mLeftoverSamples.end(), firstSamples.begin(), firstSamples.end());
        second.mLeftoverSamples.insert(second.mLeftoverSamples.end(), secondSamples.begin(), secondSamples.end());
        return;
    }
    // One unsettled stream is enough to send both through buffers; DiscardSettling then leaves the
    // settled one's samples as they are.
    const bool settled = first.mSamplesDiscarded == first.mCalibration.mImpulseLength &&
                         second.mSamplesDiscarded == second.mCalibration.mImpulseLength;
    if (settled) {
        FilterGroupsPair(first, firstSamples, firstOutput, second, secondSamples, secondOutput, count);
        return;
    }
    // Only the first blocks of the streams: the settling samples are dropped
    // from buffers of their own.
    std::vector<int16_t> firstCalibrated(count);
    std::vector<int16_t> secondCalibrated(count);
    FilterGroupsPair(first, firstSamples, firstCalibrated.data(), second, secondSamples, secondCalibrated.data(),
                     count);
    first.DiscardSettling(firstCalibrated);
    second.DiscardSettling(secondCalibrated);
    std::copy(firstCalibrated.begin(), firstCalibrated.end(), firstOutput);
    std::copy(secondCalibrated.begin(), secondCalibrated.end(), secondOutput);
}

// Replaces `samples` with its filtered form, which may be shorter, empty, or up to 7 samples
// longer than the input because of the leftovers.
void CalibrationFilterCore::FilterInPlace(std::vector<int16_t>& samples)
{
    if (samples.capacity() - samples.size() < mLeftoverSamples.size()) {
        // No room in front: a new buffer of the exact size (a grown one
        // would take twice the room).
        samples = Filter(samples);
        return;
    }
    const std::size_t count = TakeWholeGroups(samples);
    if (count == 0) {
        return;
    }
    if (!mFilter->runFilter(samples.data(), samples.data(), count)) {
        // The leftovers have already moved on by now, so the vector is emptied rather than left
        // holding unfiltered samples.
        samples.clear();
        throw std::runtime_error("runFilter failed. the sample data size was " + std::to_string(count));
    }
    DiscardSettling(samples);
}

void CalibrationFilterCore::FilterInPlacePair(CalibrationFilterCore& first, std::vector<int16_t>& firstSamples,
                                              CalibrationFilterCore& second, std::vector<int16_t>& secondSamples)
{
    VARNEL_ASSERT(&first != &second, "a pair of streams needs two cores");
    const std::size_t held = first.mLeftoverSamples.size();
    // The spare capacity is compared with the leftovers so that putting them in front does not
    // reallocate either vector. When any condition fails, the streams are filtered one after the
    // other, and FilterInPlace deals with missing room by itself.
    const bool together = firstSamples.size() == secondSamples.size() && second.mLeftoverSamples.size() == held &&
                          firstSamples.capacity() - firstSamples.size() >= held &&
                          secondSamples.capacity() - secondSamples.size() >= held && first.mFilter->IsUsable() &&
                          second.mFilter->IsUsable();
    if (!together) {
        first.FilterInPlace(firstSamples);
        second.FilterInPlace(secondSamples);
        return;
    }
    const std::size_t count = first.TakeWholeGroups(firstSamples);
    second.TakeWholeGroups(secondSamples);
    if (count == 0) {
        return;
    }
    // Both engines run and the count is a multiple of 8: nothing to refuse.
    const bool filtered = SimdIirFilter::runFilterPair(*first.mFilter, firstSamples.data(), firstSamples.data(),
                                                       *second.mFilter, secondSamples.data(), secondSamples.data(),
                                                       count);
    VARNEL_ASSERT(filtered, "a usable pair refused whole groups");
    first.DiscardSettling(firstSamples);
    second.DiscardSettling(secondSamples);
}

// Puts the leftovers in front of `samples` and moves the new incomplete tail out into
// mLeftoverSamples. With 3 held back and 14 new samples, 16 stay and 1 is held. When no group is
// complete, everything moves to the leftovers and `samples` ends up empty.
std::size_t CalibrationFilterCore::TakeWholeGroups(std::vector<int16_t>& samples)
{
    samples.insert(samples.begin(), mLeftoverSamples.begin(), mLeftoverSamples.end());
    const std::size_t count = samples.size() / 8 * 8;
    // The tail must be saved before the resize below cuts it off.
    mLeftoverSamples.assign(samples.begin() + static_cast<std::ptrdiff_t>(count), samples.end());
    samples.resize(count);
    return count;
}

// Takes the samples still owed to settling off the front. With an impulse length of 20 and blocks
// of 16, the first block is dropped whole, the second loses 4 and keeps 12, and later ones pass
// untouched.
void CalibrationFilterCore::DiscardSettling(std::vector<int16_t>& samples)
{
    VARNEL_ASSERT(mSamplesDiscarded <= mCalibration.mImpulseLength);
    const int64_t remaining = mCalibration.mImpulseLength - mSamplesDiscarded;
    if (remaining == 0) {
        return;
    }
    // A block that exactly matches what remains ends here too, emptied, with the count at
    // mImpulseLength.
    if (static_cast<int64_t>(samples.size()) <= remaining) {
        mSamplesDiscarded += static_cast<int64_t>(samples.size());
        samples.clear();
        return;
    }
    mSamplesDiscarded = mCalibration.mImpulseLength;
    samples.erase(samples.begin(), samples.begin() + remaining);
}

SamplingConfiguration CalibrationFilterCore::AdjustSamplingConfiguration(SamplingConfiguration configuration) const
{
    return AdjustSamplingConfigurationFor(mCalibration, configuration);
}

} // namespace Varnel::Graph
