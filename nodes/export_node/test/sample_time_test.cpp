#include "sample_time.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <vector>

namespace Varnel::Graph::Detail {
namespace {

TEST(SampleTimeTest, TimesAndSecondsAfterAZeroMatchTheGraphTimeArithmetic)
{
    const std::vector<SamplingConfiguration> configurations = {
        {1000.0, GraphTime(1000, 0.0)},
        {100'000'000.0, GraphTime(1'700'000'000'000, 0.0)},
        {12'500'000.7, GraphTime(1'700'000'000'123, 0.456789)},
        {6'250'000.0, GraphTime(-5, -0.75)},
        {3.0, GraphTime(0, 0.999999999)},
        {1e-30, GraphTime(7, 0.5)},  // milliseconds beyond 64 bits
        {1e-3, GraphTime(std::numeric_limits<int64_t>::max() - 5, 0.5)},  // sums that saturate
    };
    const std::vector<GraphTime> zeros = {GraphTime(1000, 0.0), GraphTime(1'700'000'000'000, 0.25),
                                          GraphTime(-3, -0.5), GraphTime()};
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (const SamplingConfiguration& configuration : configurations) {
        for (const GraphTime& zero : zeros) {
            for (int i = 0; i < 5000; ++i) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const int64_t sample = static_cast<int64_t>(state >> (20 + i % 40)) * (i % 3 == 0 ? -1 : 1);
                const double expected =
                    (configuration.mSampleZeroTime + static_cast<double>(sample) / configuration.mSampleRate) - zero;
                const double actual = SampleSecondsAfter(configuration, sample, zero);
                if (!(actual == expected || (std::isnan(actual) && std::isnan(expected)))) {
                    ADD_FAILURE() << "sample " << sample << " at " << configuration.mSampleRate << " Hz: " << actual
                                  << " != " << expected;
                    return;
                }
                // The time itself, part for part.
                const GraphTime time = configuration.mSampleZeroTime + static_cast<double>(sample) / configuration.mSampleRate;
                const GraphTime at = SampleTimeAt(configuration, sample);
                if (at.mUnixTimeMilliseconds != time.mUnixTimeMilliseconds ||
                    std::bit_cast<uint64_t>(at.mFractionalMilliseconds) != std::bit_cast<uint64_t>(time.mFractionalMilliseconds)) {
                    ADD_FAILURE() << "sample " << sample << " at " << configuration.mSampleRate << " Hz: " << at
                                  << " != " << time;
                    return;
                }
            }
        }
    }
}

} // namespace
} // namespace Varnel::Graph::Detail
