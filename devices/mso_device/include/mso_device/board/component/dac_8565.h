#pragma once

// The board's four-channel offset DAC (16 bits over -2.5 V to +2.5 V). The
// driver turns a channel's voltage into one 24-bit word, the channel select
// in bits 17-16 above the 16-bit offset-binary code, and hands it to its
// write function (the device interface sends it through the FPGA's SPI
// master with the DAC's chip select). Owned by MsoDeviceInterface; called
// under the device core's interface mutex, no lock.

#include <cstdint>
#include <functional>

namespace Varnel {

// The signed code of a voltage: (v + 2.5) / 5 x 65535 - 32768, clamped to
// the 16-bit range and truncated toward zero; NaN gives 0.
[[nodiscard]] int16_t QuantizeDac8565Voltage(double volts);

class Dac_8565 {
public:
    using WriteFunction = std::function<void(uint32_t word)>;

    static constexpr uint8_t kChannelCount = 4;

    explicit Dac_8565(WriteFunction write);

    // The word that sets `channel` (0 to 3, an assertion) to `volts`.
    [[nodiscard]] static uint32_t ChannelWord(uint8_t channel, double volts);
    // Sends ChannelWord once. Transfer failures pass through.
    void SetChannelVoltage(uint8_t channel, double volts);

private:
    WriteFunction mWrite;
};

} // namespace Varnel
