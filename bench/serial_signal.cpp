/*
 * Composes a serial signal as a list of run lengths in memory, then cuts the list into records and
 * writes them to the channel. The sample and byte totals are counted while composing and returned
 * to the caller. The fixed seed makes the signal repeatable with the same standard library.
 */
#include "serial_signal.h"

#include "digital_data_testing/digital_test_support.h"

#include <algorithm>
#include <random>
#include <vector>

namespace Varnel::Bench {

namespace {

constexpr int64_t kTargetSamples = 20'000'000;
constexpr int64_t kSamplesPerBit = 10;  // 1 Mbaud at 10 MS/s

} // namespace

SerialCapture WriteSerialCapture(Graph::DigitalDataCollection2& channel)
{
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> byteValue(0, 255);
    std::uniform_int_distribution<int> gap(0, 29);
    std::vector<int64_t> runs;  // from the idle high level
    SerialCapture capture;
    int level = 1;
    int64_t length = 100;  // leading idle
    // Extends the current run while the level stays the same and closes it on a change. Byte value
    // 1 gives low 10, high 10, low 70, and its stop bit then merges with the idle time after it.
    const auto add = [&](int bit, int64_t samples) {
        if (bit != level) {
            runs.push_back(length);
            length = 0;
            level = bit;
        }
        length += samples;
        capture.mSamples += samples;
    };
    capture.mSamples = length;
    while (capture.mSamples < kTargetSamples) {
        const int value = byteValue(random);
        add(0, kSamplesPerBit);
        for (int bit = 0; bit < 8; ++bit) {
            // Data bits go out lowest bit first.
            add((value >> bit) & 1, kSamplesPerBit);
        }
        add(1, kSamplesPerBit);
        const int idle = gap(random);
        if (idle > 0) {
            add(1, idle);
        }
        ++capture.mBytes;
    }
    add(1, 100);
    // Runs are stored on a level change, so the final one must be added by hand.
    runs.push_back(length);

    auto writer = channel.GetWriter();
    writer.SetSamplingConfiguration(kSerialSampling);
    auto initial = Digital::BitState::High;
    constexpr size_t kRunsPerRecord = 1 << 16;
    for (size_t at = 0; at < runs.size(); at += kRunsPerRecord) {
        const size_t end = std::min(runs.size(), at + kRunsPerRecord);
        writer.PushBack(Graph::Testing::MakeDigitalData(
            {runs.begin() + static_cast<ptrdiff_t>(at), runs.begin() + static_cast<ptrdiff_t>(end)}, initial));
        // A record with an odd number of runs ends on its starting level, so a following one has
        // to start on the other. Full records hold 65,536 runs and keep the level.
        if ((end - at) % 2 == 1) {
            initial = initial == Digital::BitState::High ? Digital::BitState::Low : Digital::BitState::High;
        }
    }
    writer.SetDone();
    return capture;
}

} // namespace Varnel::Bench
