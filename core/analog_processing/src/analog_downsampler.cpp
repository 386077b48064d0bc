/*
 * Thins a stream of 16-bit samples by keeping one in every mRatio, with no smoothing of its own.
 * mNextSampleIndex carries the distance from the start of the next chunk to the next kept sample,
 * so where the stream is cut into chunks does not change which samples survive. Both downsampling
 * methods advance that index, so each chunk goes through exactly one of them, in stream order.
 */
#include "analog_processing/analog_downsampler.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Varnel::Graph {

// Drops the fraction: 48000.7 gives 48000. The range is checked before the cast because converting
// an out-of-range double to int64 is undefined.
int64_t TruncateSampleRate(double rate, const char* what)
{
    // 2^63 is exactly representable; anything below it truncates into int64.
    if (!std::isfinite(rate) || rate < 1.0 || rate >= 9223372036854775808.0) {
        throw std::runtime_error(fmt::format("{} must be a finite number from 1 Hz to below 2^63 Hz: {}", what, rate));
    }
    return static_cast<int64_t>(rate);
}

AnalogDownsampler::AnalogDownsampler(int64_t inputSampleRate, int64_t outputSampleRate)
{
    if (outputSampleRate > inputSampleRate) {
        throw std::runtime_error("Output sample rate cannot be _greater_ than input sample rate");
    }
    // Must come before the modulo, which would otherwise divide by zero; together with the check
    // above it makes the ratio at least 1.
    if (outputSampleRate < 1) {
        throw std::runtime_error("Output sample rate must be at least 1 Hz");
    }
    const int64_t remainder = inputSampleRate % outputSampleRate;
    if (remainder != 0) {
        throw std::runtime_error("Output sample rate must be a factor of input sample rate" +
                                 std::to_string(remainder));
    }
    mRatio = inputSampleRate / outputSampleRate;
}

std::vector<int16_t> AnalogDownsampler::Downsample(const std::vector<int16_t>& chunk)
{
    const int64_t count = static_cast<int64_t>(chunk.size());
    std::vector<int16_t> result;
    if (mNextSampleIndex <= count) {
        // Rounds up. With ratio 4, index 0 and 10 samples, (10 + 3) / 4 = 3 samples are kept, at
        // 0, 4 and 8; the index becomes 12, then 2 in the next chunk.
        const int64_t n = (count - mNextSampleIndex + mRatio - 1) / mRatio;
        result.reserve(static_cast<std::size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            result.push_back(chunk[static_cast<std::size_t>(mNextSampleIndex + i * mRatio)]);
        }
        mNextSampleIndex += n * mRatio;
    }
    // Also runs when the whole chunk was skipped: index 7 and 3 samples leave 4 still to pass.
    mNextSampleIndex -= count;
    return result;
}

void AnalogDownsampler::DownsampleInPlace(std::vector<int16_t>& chunk)
{
    const int64_t count = static_cast<int64_t>(chunk.size());
    int64_t n = 0;
    if (mNextSampleIndex <= count) {
        n = (count - mNextSampleIndex + mRatio - 1) / mRatio;
        // Sample i comes from index next + i x ratio, never before i.
        for (int64_t i = 0; i < n; ++i) {
            chunk[static_cast<std::size_t>(i)] = chunk[static_cast<std::size_t>(mNextSampleIndex + i * mRatio)];
        }
        mNextSampleIndex += n * mRatio;
    }
    mNextSampleIndex -= count;
    // n is at most count, so this only shrinks the vector.
    chunk.resize(static_cast<std::size_t>(n));
}

} // namespace Varnel::Graph
