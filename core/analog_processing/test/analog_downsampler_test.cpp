/*
 * Checks that a downsampler keeps one sample in every input/output ratio, counted through the
 * whole stream and not from the start of each chunk. Two instances get the same chunks, one
 * returning a new vector and one working in the caller's buffer, and both must give the listed
 * samples. A second test pins the exact error texts for rates that are refused.
 */
#include "analog_processing/analog_downsampler.h"

#include "analog_processing_testing/analog_streams.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Varnel::Graph {
namespace {

using Testing::Ramp;

TEST(AnalogDownsamplerTest, KeepsEveryRatioThSampleAcrossChunks)
{
    struct Case {
        const char* name;
        int64_t input;
        int64_t output;
        std::vector<std::size_t> chunks;
        std::vector<std::vector<int16_t>> kept;  // by chunk, samples numbered through the stream
    };
    // Chunks of 3 at ratio 10 show the carried phase: samples 0-2 give 0, 3-5 and 6-8 give
    // nothing, and 9-11 give 10.
    const Case cases[] = {
        {"chunk of 25 at ratio 10", 1'000'000, 100'000, {25, 10}, {{0, 10, 20}, {30}}},
        {"chunks of 3 at ratio 10", 1'000'000, 100'000, {3, 3, 3, 3}, {{0}, {}, {}, {10}}},
        {"ratio 1", 1000, 1000, {3, 2}, {{0, 1, 2}, {3, 4}}},
        {"empty chunk keeps the phase", 100, 50, {3, 0, 3}, {{0, 2}, {}, {4}}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        AnalogDownsampler downsampler(testCase.input, testCase.output);
        // In place: the same samples, in the chunk's own buffer.
        AnalogDownsampler inPlace(testCase.input, testCase.output);
        // Numbering runs on from chunk to chunk, so a kept value is also its position in the
        // stream.
        int16_t next = 0;
        for (std::size_t i = 0; i < testCase.chunks.size(); ++i) {
            const auto chunk = Ramp(testCase.chunks[i], next);
            next = static_cast<int16_t>(next + testCase.chunks[i]);
            EXPECT_EQ(downsampler.Downsample(chunk), testCase.kept[i]) << "chunk " << i;
            std::vector<int16_t> buffer = chunk;
            const int16_t* memory = buffer.data();
            const std::size_t capacity = buffer.capacity();
            inPlace.DownsampleInPlace(buffer);
            EXPECT_EQ(buffer, testCase.kept[i]) << "chunk " << i;
            // The same address and capacity show that the buffer was shortened without a new
            // allocation.
            EXPECT_EQ(buffer.data(), memory);
            EXPECT_EQ(buffer.capacity(), capacity);
        }
    }
}

TEST(AnalogDownsamplerTest, RefusesRatesThatGiveNoIntegerRatio)
{
    struct Case {
        int64_t input;
        int64_t output;
        const char* text;
    };
    // In the first case 1'000'000 leaves a remainder of 100'000 when divided by 300'000, the
    // number that ends the expected text.
    const Case cases[] = {
        {1'000'000, 300'000, "Output sample rate must be a factor of input sample rate100000"},
        {1000, 2000, "Output sample rate cannot be _greater_ than input sample rate"},
        {1000, 0, "Output sample rate must be at least 1 Hz"},
        {1000, -5, "Output sample rate must be at least 1 Hz"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        try {
            AnalogDownsampler(testCase.input, testCase.output);
            // Reached only if the constructor did not throw. An exception that is not a
            // std::runtime_error passes the handler and also fails the test.
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), testCase.text);
        }
    }
}

} // namespace
} // namespace Varnel::Graph
