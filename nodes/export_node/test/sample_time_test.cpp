#include "sample_time.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace Varnel::Graph::Detail {
namespace {

const std::vector<SamplingConfiguration> kConfigurations = {
    {1000.0, GraphTime(1000, 0.0)},
    {100'000'000.0, GraphTime(1'700'000'000'000, 0.0)},
    {12'500'000.7, GraphTime(1'700'000'000'123, 0.456789)},
    {6'250'000.0, GraphTime(-5, -0.75)},
    {3.0, GraphTime(0, 0.999999999)},
    {1e-30, GraphTime(7, 0.5)},  // milliseconds beyond 64 bits
    {1e-3, GraphTime(std::numeric_limits<int64_t>::max() - 5, 0.5)},  // sums that saturate
};
const std::vector<GraphTime> kZeros = {GraphTime(1000, 0.0), GraphTime(1'700'000'000'000, 0.25),
                                      GraphTime(-3, -0.5), GraphTime()};

TEST(SampleTimeTest, TimesAndSecondsAfterAZeroMatchTheGraphTimeArithmetic)
{
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (const SamplingConfiguration& configuration : kConfigurations) {
        for (const GraphTime& zero : kZeros) {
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

// The batch conversion of the binary files (eight at a time where the
// processor allows) gives the very bits of the one-by-one conversion: batch
// sizes around the lane width, negative samples, and batches in which some
// samples lie beyond the range the batch path takes.
TEST(SampleTimeTest, BatchesMatchOneByOne)
{
    uint64_t state = 0x2545F4914F6CDD1Du;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (const SamplingConfiguration& configuration : kConfigurations) {
        for (const GraphTime& zero : kZeros) {
            for (const size_t count : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{513}, size_t{1500}}) {
                for (const bool farSamples : {false, true}) {
                    SCOPED_TRACE(testing::Message() << configuration.mSampleRate << " Hz, zero " << zero << ", "
                                                    << count << " samples" << (farSamples ? ", some far" : ""));
                    std::vector<int64_t> samples(count);
                    for (size_t i = 0; i < count; ++i) {
                        const int shift = farSamples && i % 5 == 0 ? 1 : 30 + static_cast<int>(i % 25);
                        samples[i] = static_cast<int64_t>(next() >> shift) * (i % 3 == 0 ? -1 : 1);
                    }
                    std::vector<double> batch(count);
                    WriteSecondsAfter(configuration, samples.data(), count, zero, reinterpret_cast<char*>(batch.data()));
                    for (size_t i = 0; i < count; ++i) {
                        const double single = SampleSecondsAfter(configuration, samples[i], zero);
                        if (std::bit_cast<uint64_t>(batch[i]) != std::bit_cast<uint64_t>(single)) {
                            ADD_FAILURE() << "sample " << samples[i] << ": " << batch[i] << " != " << single;
                            break;
                        }
                    }
                }
            }
        }
    }
}

// The batch path divides without a division instruction where the processor
// allows: its quotients must still be the rounded ones. Random rates of every
// size a device or file gives, with samples of every magnitude, against the
// one-by-one conversion.
TEST(SampleTimeTest, BatchesOfRandomRatesMatchOneByOne)
{
    uint64_t state = 0xD1B54A32D192ED03u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int r = 0; r < 400; ++r) {
        // A mantissa of 52 random bits, between 2^-20 and 2^44.
        const double rate = std::ldexp(1.0 + static_cast<double>(next() >> 12) * 0x1p-52, r % 64 - 20);
        const SamplingConfiguration configuration{rate, GraphTime(1'700'000'000'000 + r, 0.3 * (r % 4))};
        // Seconds after the sample-zero time itself as well: small sums,
        // whose last bit depends on every carry between the parts.
        const GraphTime zero = r % 2 == 0 ? configuration.mSampleZeroTime : GraphTime(1'700'000'000'000, 0.125);
        std::vector<int64_t> samples(1024);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<int64_t>(next() >> (11 + i % 50));
        }
        std::vector<double> batch(samples.size());
        WriteSecondsAfter(configuration, samples.data(), samples.size(), zero, reinterpret_cast<char*>(batch.data()));
        for (size_t i = 0; i < samples.size(); ++i) {
            const double single = SampleSecondsAfter(configuration, samples[i], zero);
            if (std::bit_cast<uint64_t>(batch[i]) != std::bit_cast<uint64_t>(single)) {
                ADD_FAILURE() << "sample " << samples[i] << " at " << rate << " Hz: " << batch[i] << " != " << single;
                return;
            }
        }
    }
}

} // namespace
} // namespace Varnel::Graph::Detail
