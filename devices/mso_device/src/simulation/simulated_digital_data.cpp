/*
 * Makes a run-length encoded square wave that changes level every 1024 samples. The level follows
 * from the sample's index, so blocks taken from one grid fit together.
 */
#include "mso_device/simulation/simulated_digital_data.h"

#include "digital/rle.h"
#include "varnel_base/assertions.h"

#include <algorithm>
#include <cmath>

namespace Varnel {

namespace {
constexpr int64_t kHalfPeriod = 1024;

// Rounds down, so the pattern continues below index 0: -1 belongs to half period -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
} // namespace

std::shared_ptr<Graph::DigitalData> GenerateSquareWave(int64_t firstSample, int64_t count, double sampleRate)
{
    VARNEL_ASSERT(count >= 1);
    const int64_t halfPeriods = FloorDiv(firstSample, kHalfPeriod);
    const bool high = (halfPeriods & 1) != 0;
    // Index 1000 with count 3000 gives runs of 24, 1024, 1024 and 928 samples.
    const int64_t firstRun = std::min(count, (halfPeriods + 1) * kHalfPeriod - firstSample);
    const int64_t runs = 1 + (count - firstRun + kHalfPeriod - 1) / kHalfPeriod;
    const uint64_t capacity = static_cast<uint64_t>(runs) * Digital::kMaxRleEntryBytes;
    // Ownership passes to the byte array, whose deleter frees it with delete[].
    auto* bytes = new uint8_t[capacity];
    int64_t length = 0;
    Digital::AppendRle(bytes, length, firstRun);
    for (int64_t left = count - firstRun; left > 0; left -= kHalfPeriod) {
        Digital::AppendRle(bytes, length, std::min(left, kHalfPeriod));
    }
    return std::make_shared<Graph::DigitalData>(Digital::MakeDigitalInternals(
        Digital::Detail::MakeByteArrayInternals(bytes, static_cast<uint64_t>(length),
                                                [](const uint8_t* p, uint64_t) { delete[] p; }),
        high ? Digital::BitState::High : Digital::BitState::Low, static_cast<int64_t>(sampleRate), 1));
}

std::shared_ptr<Graph::DigitalData> GenerateSimulatedDigitalData(Graph::GraphTime reference, Graph::GraphTime end,
                                                                 const Graph::SamplingConfiguration& sampling,
                                                                 int64_t count)
{
    VARNEL_ASSERT(count >= 1);
    const double rate = sampling.mSampleRate;
    // Each time is rounded to a sample before subtracting, so the index is a difference of whole
    // grid positions. Taking off count makes the block end at end.
    const int64_t first = std::llround((end - sampling.mSampleZeroTime) * rate) -
                          std::llround((reference - sampling.mSampleZeroTime) * rate) - count;
    return GenerateSquareWave(first, count, rate);
}

} // namespace Varnel
