#pragma once

// What the data thread of a simulated capture runs on (see
// LogicAnalyzerDevice::StartSimulatedCapture): the model's byte stream, which
// fills one transfer buffer at a time, and the pacing that holds the
// deliveries to the capture's nominal rate.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Varnel {

// A simulated model's raw byte stream, laid out as the model's device sends
// it. Built and used on the data thread only.
class SimulatedStream {
public:
    virtual ~SimulatedStream();

    // Writes the next `size` bytes of the stream to `out`.
    virtual void Fill(uint8_t* out, std::size_t size) = 0;
    // After each buffer has reached the data callbacks; does nothing here.
    virtual void BufferDelivered();
};

// Keeps a simulated stream at its nominal rate. The clock starts at the first
// delivery; after a delivery the data thread waits until the data delivered
// so far, the buffer just delivered included, would have been recorded,
// counted in whole milliseconds. Copied into the data thread and used there.
class SimulationPacing {
public:
    // Bytes at `bytesPerSecond` (0: no waits), milliseconds rounded up, and
    // no wait after the first delivery: the first two buffers go out at once,
    // buffer n (n >= 3) no earlier than n - 1 buffers' time after the first.
    [[nodiscard]] static SimulationPacing ByteRate(uint64_t bytesPerSecond);
    // Samples at `samplesPerSecond` (0: no waits), `samplesPerByte` of them
    // in a byte, milliseconds rounded down: buffer n (n >= 2) no earlier than
    // n - 1 buffers' time after the first.
    [[nodiscard]] static SimulationPacing SampleRate(uint64_t samplesPerSecond, uint32_t samplesPerByte);

    // Counts a delivered buffer of `bytes`; the time to wait for before the
    // next one, nothing when there is no wait.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> Delivered(uint64_t bytes);

private:
    SimulationPacing(uint64_t unitsPerSecond, uint32_t unitsPerByte, bool byteRate);

    uint64_t mUnitsPerSecond;
    uint32_t mUnitsPerByte;
    // The ByteRate schedule: no wait after the first delivery, rounded up.
    bool mByteRate;
    uint64_t mUnitsDelivered = 0;
    bool mStarted = false;
    std::chrono::steady_clock::time_point mStart{};
};

} // namespace Varnel
