#pragma once

// Keeps a simulated stream at its nominal data rate: the first delivery sets
// the start, each later one waits until the time at which the bytes produced
// so far would have arrived.

#include <chrono>
#include <cstdint>
#include <optional>

namespace Varnel::Detail {

class SimulationPacing {
public:
    explicit SimulationPacing(uint64_t bytesPerSecond) : mBytesPerSecond(bytesPerSecond) {}

    // Counts `bytes` as delivered; the time to wait for before producing
    // more, nothing after the first delivery or without a rate.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> Delivered(uint64_t bytes)
    {
        mBytesProduced += bytes;
        if (!mStarted) {
            mStarted = true;
            mStart = std::chrono::steady_clock::now();
            return std::nullopt;
        }
        if (mBytesPerSecond == 0) {
            return std::nullopt;
        }
        // Whole milliseconds, a remainder counting as a full one.
        const uint64_t ms = (mBytesProduced * 1000 + mBytesPerSecond - 1) / mBytesPerSecond;
        return mStart + std::chrono::milliseconds(ms);
    }

private:
    uint64_t mBytesPerSecond;
    uint64_t mBytesProduced = 0;
    bool mStarted = false;
    std::chrono::steady_clock::time_point mStart{};
};

} // namespace Varnel::Detail
