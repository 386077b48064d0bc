#include "analog_processing/calibration_filter_core.h"

#include "varnel_base/assertions.h"

#include <array>
#include <cmath>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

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
    const int64_t delay = set.mImpulseLength - set.mGroupDelay;
    if (delay == 0) {
        return configuration;
    }
    const double milliseconds = static_cast<double>(delay) / configuration.mSampleRate * 1000.0;
    configuration.mSampleZeroTime.AddMillisecondsInPlace(milliseconds);
    return configuration;
}

CalibrationFilterCore::CalibrationFilterCore(const Kavro2Device::CalibrationSet& set) : mCalibration(set)
{
    if (auto error = FindCalibrationSetError(set)) {
        throw std::invalid_argument(*error);
    }
    const auto coefficients = Coefficients(set);
    mFilter = std::make_unique<SimdIirFilter>(coefficients.data());
}

std::vector<int16_t> CalibrationFilterCore::Filter(gsl::span<const int16_t> samples)
{
    const std::size_t held = mLeftoverSamples.size();
    const std::size_t count = (held + samples.size()) / 8 * 8;
    if (count == 0) {
        mLeftoverSamples.insert(mLeftoverSamples.end(), samples.begin(), samples.end());
        return {};
    }
    const std::size_t taken = count - held;
    // The held-back samples and the head of the block make the first group of
    // 8; everything after it is filtered straight from the block.
    std::vector<int16_t> buffer(count);
    bool filtered = true;
    std::size_t direct = 0;
    if (held > 0) {
        int16_t group[8];
        std::copy(mLeftoverSamples.begin(), mLeftoverSamples.end(), group);
        std::copy(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(8 - held), group + held);
        filtered = mFilter->runFilter(group, buffer.data(), 8);
        direct = 8 - held;
    }
    if (filtered && taken > direct) {
        filtered = mFilter->runFilter(samples.data() + direct, buffer.data() + (count - (taken - direct)),
                                      taken - direct);
    }
    mLeftoverSamples.assign(samples.begin() + static_cast<std::ptrdiff_t>(taken), samples.end());
    if (!filtered) {
        throw std::runtime_error("runFilter failed. the sample data size was " + std::to_string(count));
    }

    DiscardSettling(buffer);
    return buffer;
}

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

std::size_t CalibrationFilterCore::TakeWholeGroups(std::vector<int16_t>& samples)
{
    samples.insert(samples.begin(), mLeftoverSamples.begin(), mLeftoverSamples.end());
    const std::size_t count = samples.size() / 8 * 8;
    mLeftoverSamples.assign(samples.begin() + static_cast<std::ptrdiff_t>(count), samples.end());
    samples.resize(count);
    return count;
}

void CalibrationFilterCore::DiscardSettling(std::vector<int16_t>& samples)
{
    VARNEL_ASSERT(mSamplesDiscarded <= mCalibration.mImpulseLength);
    const int64_t remaining = mCalibration.mImpulseLength - mSamplesDiscarded;
    if (remaining == 0) {
        return;
    }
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
