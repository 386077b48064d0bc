#pragma once

// The layout of the FPGA models' sample stream. Digital and analog samples
// share one parallel bus of the USB controller (16 or 32 bits wide) in a
// repeating mix cycle: per enabled digital channel some bus words (each word
// holds bus-width consecutive samples of one channel), per enabled analog
// channel some packets of converter samples. The driver's capture
// parameters, its simulated stream, the disaggregator and the rate lists of
// DeviceSettings all take the layout from DeviceCalculateMixRate, so they
// agree with what the FPGA produces.
//
// Converter/bus geometries (samples per packet, bus words per packet):
//   10-bit on 16-bit bus: 8, 5
//   12-bit on 16-bit bus: 4, 3
//   12-bit on 32-bit bus: 8, 3
//
// Pure functions; broken preconditions are assertion failures.

#include <cstdint>

namespace Varnel {

struct MixCycle {
    uint32_t mDigitalWordsPerCycle = 0;      // bus words of all digital channels
    uint32_t mAnalogWordsPerCycle = 0;       // bus words of all analog channels
    uint32_t mDigitalWordsPerChannel = 0;    // bus words per digital channel
    uint32_t mAnalogPacketsPerChannel = 0;   // packets per analog channel

    [[nodiscard]] bool operator==(const MixCycle&) const = default;
};

// Assertion failures: "At least one sample rate must be set" when both rates
// are 0; "No valid analog and gpif width combo given" for a geometry outside
// the table (checked even when the analog rate is 0). When both rates are set
// but each is below one word respectively one packet per second there is no
// cycle and every count is 0.
[[nodiscard]] MixCycle DeviceCalculateMixRate(uint32_t digitalChannelCount,
                                              uint32_t analogChannelCount,
                                              uint32_t digitalSampleRateHz,
                                              uint32_t analogSampleRateHz, uint32_t gpifWidthBits,
                                              uint32_t adcBits);

// The same, written through references.
void DeviceCalculateMixRate(uint32_t digitalChannelCount, uint32_t analogChannelCount,
                            uint32_t digitalSampleRateHz, uint32_t analogSampleRateHz,
                            uint32_t gpifWidthBits, uint32_t adcBits,
                            uint32_t& digitalWordsPerCycle, uint32_t& analogWordsPerCycle,
                            uint32_t& digitalWordsPerChannel, uint32_t& analogPacketsPerChannel);

// The samples per channel that `byteCount` bytes of whole mix cycles carry;
// with digital and analog channels both present, the duration in ticks of the
// least common multiple of the two rates ("alg problem" assertion when the
// two sides disagree). 0 when a cycle has no bytes.
[[nodiscard]] uint64_t DeviceCalculateSamplesCollected(uint32_t digitalChannelCount,
                                                       uint32_t analogChannelCount,
                                                       uint32_t digitalSampleRateHz,
                                                       uint32_t analogSampleRateHz,
                                                       uint32_t gpifWidthBits, uint32_t adcBits,
                                                       uint64_t byteCount);

} // namespace Varnel
