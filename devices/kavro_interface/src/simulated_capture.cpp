#include "kavro_interface/simulated_capture.h"

namespace Varnel {

SimulatedStream::~SimulatedStream() = default;

void SimulatedStream::BufferDelivered() {}

SimulationPacing SimulationPacing::ByteRate(uint64_t bytesPerSecond)
{
    return SimulationPacing(bytesPerSecond, 1, true);
}

SimulationPacing SimulationPacing::SampleRate(uint64_t samplesPerSecond, uint32_t samplesPerByte)
{
    return SimulationPacing(samplesPerSecond, samplesPerByte, false);
}

SimulationPacing::SimulationPacing(uint64_t unitsPerSecond, uint32_t unitsPerByte, bool byteRate)
    : mUnitsPerSecond(unitsPerSecond), mUnitsPerByte(unitsPerByte), mByteRate(byteRate)
{
}

std::optional<std::chrono::steady_clock::time_point> SimulationPacing::Delivered(uint64_t bytes)
{
    mUnitsDelivered += bytes * mUnitsPerByte;
    if (!mStarted) {
        mStarted = true;
        mStart = std::chrono::steady_clock::now();
        if (mByteRate) {
            return std::nullopt;
        }
    }
    if (mUnitsPerSecond == 0) {
        return std::nullopt;
    }
    const uint64_t scaled = mUnitsDelivered * 1000;
    const uint64_t ms = mByteRate ? (scaled + mUnitsPerSecond - 1) / mUnitsPerSecond : scaled / mUnitsPerSecond;
    return mStart + std::chrono::milliseconds(ms);
}

} // namespace Varnel
