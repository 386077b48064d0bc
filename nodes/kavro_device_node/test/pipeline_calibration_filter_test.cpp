/*
 * Runs the pipeline's AnalogCalibrationFilter on a short ramp cut into buffers, checking which
 * samples come out, their gain and the shifted start time, and that an invalid calibration set is
 * refused.
 */
#include "kavro_device_node/analog_calibration_filter/analog_calibration_filter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

namespace Varnel::Graph::Pipeline {
namespace {

Kavro2Device::CalibrationSet Set(int64_t impulseLength, int64_t groupDelay, double gain)
{
    Kavro2Device::CalibrationSet set;
    for (auto& section : set.mDf1SosCoefficients) {
        section.mB0 = 1.0;
    }
    // Only the first section carries the gain, so the total stays at gain instead of being
    // multiplied once per section.
    set.mDf1SosCoefficients[0].mB0 = gain;
    set.mImpulseLength = impulseLength;
    set.mGroupDelay = groupDelay;
    return set;
}

// The pipeline's filter follows the shared block and discard rule and
// calibrates through the engine (a gain of 2 doubles every sample).
TEST(PipelineCalibrationFilterTest, FiltersBlocksOfOneChannelAcrossBuffers)
{
    AnalogCalibrationFilter filter(Set(20, 4, 2.0));
    std::vector<int16_t> input(32);
    std::iota(input.begin(), input.end(), int16_t{0});
    std::vector<std::size_t> sizes;
    std::vector<int16_t> output;
    for (std::size_t offset = 0; offset < input.size(); offset += 8) {
        const auto result = filter.Filter(gsl::span<const int16_t>(input.data() + offset, 8));
        sizes.push_back(result.size());
        output.insert(output.end(), result.begin(), result.end());
    }
    // The first 20 samples, the impulse length, are dropped. After 8 and 16 samples nothing is
    // ready, after 24 there are 4, and the last buffer passes whole.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 0, 4, 8}));
    std::vector<int16_t> expected;
    for (int16_t value = 20; value < 32; ++value) {
        expected.push_back(static_cast<int16_t>(2 * value));
    }
    EXPECT_EQ(output, expected);

    const GraphTime start(5000, 0.0);
    const SamplingConfiguration adjusted = filter.AdjustSamplingConfiguration({1e6, start});
    // The first sample kept is number 20; less the group delay of 4 that is 16 samples, or 16
    // microseconds at 1 MHz.
    EXPECT_NEAR(adjusted.mSampleZeroTime - start, 16e-6, 1e-12);
}

TEST(PipelineCalibrationFilterTest, RefusesASetThatCannotBuildAFilter)
{
    // The negative impulse length is what makes this set invalid.
    EXPECT_THROW(AnalogCalibrationFilter(Set(-1, 0, 1.0)), std::invalid_argument);
}

} // namespace
} // namespace Varnel::Graph::Pipeline
