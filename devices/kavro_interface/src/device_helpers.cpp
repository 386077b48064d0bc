#include "kavro_interface/device_helpers.h"

#include "kavro_interface/computation_utilities.h"

#include "varnel_base/assertions.h"

namespace Varnel {

namespace {

struct PacketGeometry {
    uint32_t mSamplesPerPacket;
    uint32_t mWordsPerPacket;
};

PacketGeometry GeometryFor(uint32_t adcBits, uint32_t gpifWidthBits) {
    if (adcBits == 10 && gpifWidthBits == 16) {
        return {8, 5};
    }
    if (adcBits == 12 && gpifWidthBits == 16) {
        return {4, 3};
    }
    if (adcBits == 12 && gpifWidthBits == 32) {
        return {8, 3};
    }
    VARNEL_FAIL("No valid analog and gpif width combo given");
}

} // namespace

MixCycle DeviceCalculateMixRate(uint32_t digitalChannelCount, uint32_t analogChannelCount,
                                uint32_t digitalSampleRateHz, uint32_t analogSampleRateHz,
                                uint32_t gpifWidthBits, uint32_t adcBits) {
    if (digitalSampleRateHz == 0 && analogSampleRateHz == 0) {
        VARNEL_FAIL("At least one sample rate must be set");
    }
    const PacketGeometry geometry = GeometryFor(adcBits, gpifWidthBits);
    MixCycle cycle;
    if (analogSampleRateHz == 0) {
        cycle.mDigitalWordsPerCycle = digitalChannelCount;
        cycle.mDigitalWordsPerChannel = 1;
        return cycle;
    }
    if (digitalSampleRateHz == 0) {
        cycle.mAnalogWordsPerCycle = geometry.mWordsPerPacket * analogChannelCount;
        cycle.mAnalogPacketsPerChannel = 1;
        return cycle;
    }
    const uint32_t packetsPerSecond = analogSampleRateHz / geometry.mSamplesPerPacket;
    const uint32_t wordsPerSecond = digitalSampleRateHz / gpifWidthBits;
    const uint32_t divisor = Gcd(wordsPerSecond, packetsPerSecond);
    if (divisor == 0) {
        // Both rates below one word or packet per second: there is no cycle.
        return cycle;
    }
    cycle.mDigitalWordsPerChannel = wordsPerSecond / divisor;
    cycle.mAnalogPacketsPerChannel = packetsPerSecond / divisor;
    cycle.mDigitalWordsPerCycle = cycle.mDigitalWordsPerChannel * digitalChannelCount;
    cycle.mAnalogWordsPerCycle =
        cycle.mAnalogPacketsPerChannel * geometry.mWordsPerPacket * analogChannelCount;
    return cycle;
}

void DeviceCalculateMixRate(uint32_t digitalChannelCount, uint32_t analogChannelCount,
                            uint32_t digitalSampleRateHz, uint32_t analogSampleRateHz,
                            uint32_t gpifWidthBits, uint32_t adcBits,
                            uint32_t& digitalWordsPerCycle, uint32_t& analogWordsPerCycle,
                            uint32_t& digitalWordsPerChannel, uint32_t& analogPacketsPerChannel) {
    const MixCycle cycle = DeviceCalculateMixRate(digitalChannelCount, analogChannelCount,
                                                  digitalSampleRateHz, analogSampleRateHz,
                                                  gpifWidthBits, adcBits);
    digitalWordsPerCycle = cycle.mDigitalWordsPerCycle;
    analogWordsPerCycle = cycle.mAnalogWordsPerCycle;
    digitalWordsPerChannel = cycle.mDigitalWordsPerChannel;
    analogPacketsPerChannel = cycle.mAnalogPacketsPerChannel;
}

uint64_t DeviceCalculateSamplesCollected(uint32_t digitalChannelCount, uint32_t analogChannelCount,
                                         uint32_t digitalSampleRateHz, uint32_t analogSampleRateHz,
                                         uint32_t gpifWidthBits, uint32_t adcBits,
                                         uint64_t byteCount) {
    const MixCycle cycle = DeviceCalculateMixRate(digitalChannelCount, analogChannelCount,
                                                  digitalSampleRateHz, analogSampleRateHz,
                                                  gpifWidthBits, adcBits);
    const PacketGeometry geometry = GeometryFor(adcBits, gpifWidthBits);
    const uint32_t bytesPerCycle =
        (cycle.mDigitalWordsPerCycle + cycle.mAnalogWordsPerCycle) * (gpifWidthBits / 8);
    if (bytesPerCycle == 0) {
        return 0;
    }
    const uint64_t cycles = byteCount / bytesPerCycle;
    const uint64_t digitalSamples =
        static_cast<uint64_t>(cycle.mDigitalWordsPerChannel) * gpifWidthBits * cycles;
    const uint64_t analogSamples =
        static_cast<uint64_t>(cycle.mAnalogPacketsPerChannel) * geometry.mSamplesPerPacket * cycles;
    if (digitalSampleRateHz == 0) {
        return analogSamples;
    }
    if (analogChannelCount == 0) {
        return digitalSamples;
    }
    const uint32_t common = Lcm(digitalSampleRateHz, analogSampleRateHz);
    const uint64_t digitalTicks = static_cast<uint64_t>(common / digitalSampleRateHz) * digitalSamples;
    const uint64_t analogTicks = static_cast<uint64_t>(common / analogSampleRateHz) * analogSamples;
    VARNEL_ASSERT(digitalTicks == analogTicks, "alg problem");
    return digitalTicks;
}

} // namespace Varnel
