/*
 * Provides the timing for simulated captures: a steady clock to read and wait on, and a pacing
 * object that turns byte counts into due times. Pacing accumulates units over its lifetime, so
 * each result is an offset from the start, not a delay since the last call.
 */
#include "kavro_interface/simulated_capture.h"

#include <algorithm>
#include <limits>

namespace Varnel {

namespace {

class SteadyClock : public SimulationClock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }

    // The caller must hold the lock. A return does not prove the deadline has passed: a
    // notification, a spurious wakeup or the one-day cap can end the wait early.
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint deadline) override
    {
        // A wait far in the future is taken a day at a time, so that no
        // deadline overflows inside the library's arithmetic.
        constexpr auto kLongestWait = std::chrono::hours(24);
        const auto now = std::chrono::steady_clock::now();
        wake.wait_until(lock, deadline - now > kLongestWait ? now + kLongestWait : deadline);
    }
};

} // namespace

SimulatedStream::~SimulatedStream() = default;

void SimulatedStream::BufferDelivered() {}

SimulationClock::~SimulationClock() = default;

std::shared_ptr<SimulationClock> SteadySimulationClock()
{
    static const std::shared_ptr<SimulationClock> clock = std::make_shared<SteadyClock>();
    return clock;
}

SimulationPacing SimulationPacing::ByteRate(uint64_t bytesPerSecond)
{
    return SimulationPacing(bytesPerSecond, 1);
}

SimulationPacing SimulationPacing::SampleRate(uint64_t samplesPerSecond, uint32_t samplesPerByte)
{
    return SimulationPacing(samplesPerSecond, samplesPerByte);
}

SimulationPacing::SimulationPacing(uint64_t unitsPerSecond, uint32_t unitsPerByte)
    : mUnitsPerSecond(unitsPerSecond), mUnitsPerByte(unitsPerByte)
{
}

std::optional<std::chrono::nanoseconds> SimulationPacing::Next(uint64_t bytes)
{
    mUnitsCounted += bytes * mUnitsPerByte;
    if (mUnitsPerSecond == 0) {
        return std::nullopt;
    }
    using Wide = unsigned __int128;
    // Rounds up, so data is never due early: one byte at 3 bytes per second gives 333,333,334 ns.
    // The product needs 128 bits, since 64 would overflow past about 18.4 billion units.
    const Wide nanoseconds =
        (Wide{mUnitsCounted} * 1'000'000'000u + mUnitsPerSecond - 1) / mUnitsPerSecond;
    constexpr Wide kLatest = std::numeric_limits<int64_t>::max();
    return std::chrono::nanoseconds(static_cast<int64_t>(std::min(nanoseconds, kLatest)));
}

} // namespace Varnel
