#include "sample_time.h"

#include <gtest/gtest.h>

#include <vector>

namespace Varnel::Graph::Detail {
namespace {

TEST(SampleTimeTest, SecondsAfterAZeroMatchTheGraphTimeArithmetic)
{
    const std::vector<SamplingConfiguration> configurations = {
        {1000.0, GraphTime(1000, 0.0)},
        {100'000'000.0, GraphTime(1'700'000'000'000, 0.0)},
        {12'500'000.7, GraphTime(1'700'000'000'123, 0.456789)},
        {6'250'000.0, GraphTime(-5, -0.75)},
        {3.0, GraphTime(0, 0.999999999)},
        {1e-30, GraphTime(7, 0.5)},  // milliseconds beyond 64 bits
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
            }
        }
    }
}

} // namespace
} // namespace Varnel::Graph::Detail
