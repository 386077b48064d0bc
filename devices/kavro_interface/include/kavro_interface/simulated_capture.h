#pragma once

// What the data thread of a simulated capture runs on (see
// LogicAnalyzerDevice::StartSimulatedCapture): the model's byte stream, which
// fills one transfer buffer at a time, the clock the capture keeps to, and
// the pacing that holds each delivery until the clock has reached the end of
// the data it carries.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The time a simulated capture keeps: the steady clock
// (SteadySimulationClock), or a clock that a test moves by hand. Any thread.
class SimulationClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~SimulationClock();

    [[nodiscard]] virtual TimePoint Now() const = 0;
    // Blocks until the clock reaches `deadline` or `wake` is notified, with
    // `lock` held on entry and on return. It may return sooner: the caller
    // looks at the time and at its own state again. Whoever notifies `wake`
    // changes that state under `lock`'s mutex.
    virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                           TimePoint deadline) = 0;
};

// The steady clock, one object for the whole process.
[[nodiscard]] std::shared_ptr<SimulationClock> SteadySimulationClock();

// When each buffer of a simulated stream is due, counted from the capture's
// start: once the clock has reached the end of the data that it and the
// buffers before it carry, so that no sample goes out before its time.
// Deadlines count from the start alone: a late delivery moves none of the
// later ones (a stream that fell behind catches up, a long one keeps time).
// Copied into the data thread and used there.
class SimulationPacing {
public:
    // Bytes at `bytesPerSecond` (0: no waits).
    [[nodiscard]] static SimulationPacing ByteRate(uint64_t bytesPerSecond);
    // Samples at `samplesPerSecond` (0: no waits), `samplesPerByte` of them
    // in a byte.
    [[nodiscard]] static SimulationPacing SampleRate(uint64_t samplesPerSecond, uint32_t samplesPerByte);

    // Counts a buffer of `bytes` that follows those counted so far; how long
    // after the capture's start it is due (the time its data and the data
    // before it take, rounded up to the nanosecond), nothing when there is no
    // wait.
    [[nodiscard]] std::optional<std::chrono::nanoseconds> Next(uint64_t bytes);

private:
    SimulationPacing(uint64_t unitsPerSecond, uint32_t unitsPerByte);

    uint64_t mUnitsPerSecond;
    uint32_t mUnitsPerByte;
    uint64_t mUnitsCounted = 0;
};

} // namespace Varnel
