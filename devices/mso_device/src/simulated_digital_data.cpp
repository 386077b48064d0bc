/*
 * Makes run-length encoded digital data for a simulated square wave that toggles every 1024
 * samples. The phase is counted from a reference time, so consecutive calls with adjoining ranges
 * continue the same wave.
 */
#include "mso_device/simulated_digital_data.h"

#include "digital/rle.h"
#include "varnel_base/assertions.h"

#include <cmath>

namespace Varnel {

namespace {
constexpr int64_t kHalfPeriod = 1024;

int64_t FloorDiv(int64_t a, int64_t b)
{
    // Division in C++ cuts towards zero, so -1 / 1024 is 0; the correction makes it -1, which
    // keeps periods before the reference alternating.
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
} // namespace

std::shared_ptr<Graph::DigitalData> GenerateSimulatedDigitalData(Graph::GraphTime reference, Graph::GraphTime end,
                                                                 const Graph::SamplingConfiguration& sampling,
                                                                 int64_t count)
{
    VARNEL_ASSERT(count >= 1);
    const double rate = sampling.mSampleRate;
    const int64_t first = std::llround((end - sampling.mSampleZeroTime) * rate) -
                          std::llround((reference - sampling.mSampleZeroTime) * rate) - count;
    const int64_t firstPeriod = FloorDiv(first, kHalfPeriod);
    const auto initial = (firstPeriod % 2 != 0) ? Digital::BitState::High : Digital::BitState::Low;

    // Every run is at most 1024 samples: two bytes per entry.
    const int64_t runs = count / kHalfPeriod + 2;
    auto* bytes = new uint8_t[static_cast<std::size_t>(runs * 2)];
    int64_t length = 0;
    int64_t remaining = count;
    // The first run just finishes its half period: with first 1000 and count 3000 the runs are 24,
    // 1024, 1024 and 928, which fills the 4 entries reserved.
    int64_t run = std::min(remaining, kHalfPeriod - (first - firstPeriod * kHalfPeriod));
    while (remaining > 0) {
        Digital::AppendRle(bytes, length, run);
        remaining -= run;
        run = std::min(remaining, kHalfPeriod);
    }
    // The buffer now belongs to the returned data, whose deleter frees it.
    return std::make_shared<Graph::DigitalData>(Digital::MakeDigitalInternals(
        Digital::Detail::MakeByteArrayInternals(bytes, static_cast<uint64_t>(length),
                                                [](const uint8_t* p, uint64_t) { delete[] p; }),
        initial, 1, 1));
}

} // namespace Varnel
