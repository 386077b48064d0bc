#pragma once

// Decimation of one analog stream by an integer ratio: keeps the samples at
// stream indices 0, ratio, 2 x ratio, ... however the stream is cut into
// chunks. A plain value owned by one node or one pipeline channel; not locked.

#include <cstdint>
#include <vector>

namespace Varnel::Graph {

// The rate in Hz as a whole number, truncated toward zero, after checking
// that it is finite, at least 1 Hz and below 2^63 Hz. Throws
// std::runtime_error "<what> must be a finite number from 1 Hz to below 2^63
// Hz: <rate>" otherwise.
[[nodiscard]] int64_t TruncateSampleRate(double rate, const char* what);

class AnalogDownsampler {
public:
    // Throws std::runtime_error "Output sample rate cannot be _greater_ than
    // input sample rate", "Output sample rate must be at least 1 Hz", or
    // "Output sample rate must be a factor of input sample rate" followed
    // directly by the remainder in decimal.
    AnalogDownsampler(int64_t inputSampleRate, int64_t outputSampleRate);

    [[nodiscard]] int64_t GetRatio() const { return mRatio; }

    // The kept samples of the next chunk, in order; may be empty.
    [[nodiscard]] std::vector<int16_t> Downsample(const std::vector<int16_t>& chunk);
    // Downsample, the kept samples moved to the front of `chunk`, which
    // keeps its buffer and shrinks to them.
    void DownsampleInPlace(std::vector<int16_t>& chunk);

private:
    int64_t mNextSampleIndex = 0;  // counted from the start of the next chunk
    int64_t mRatio = 1;
};

} // namespace Varnel::Graph
