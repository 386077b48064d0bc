#pragma once

// Driver of a TCA6416A 16-pin I2C IO expander. Keeps a host image of the
// chip's output levels and pin directions, read from the chip on first use;
// afterwards every change rewrites a whole register pair from the image.
// Owned by MsoDeviceInterface; called under the device core's interface
// mutex, so it takes no lock.

#include "mso_device/component/i2c_transfer.h"
#include "varnel_base/reflected_enum.h"

#include <gsl/span>

#include <array>
#include <cstdint>

namespace Varnel {

namespace IoExpander_TCA6416A_Constants {
inline constexpr uint8_t PinCount = 16;
} // namespace IoExpander_TCA6416A_Constants

class IoExpander_TCA6416A {
public:
    VARNEL_REFLECTED_ENUM(Direction, uint32_t, Input = 0, Output = 1);

    // Chip registers: output ports 0 and 1, configuration ports 0 and 1
    // (bit 1 = input). Pins 0-7 are port 0, pins 8-15 port 1.
    static constexpr uint8_t kOutputPort0 = 0x02;
    static constexpr uint8_t kConfigurationPort0 = 0x06;

    explicit IoExpander_TCA6416A(I2cTransferFunction transfer);

    // Sets one pin's level and writes both output registers [0x02, lo, hi].
    // A pin of 16 or more is a programming error (assertion "Pin out of range").
    void SetValue(uint8_t pin, bool value);
    // Replaces all 16 levels and writes both output registers.
    void SetValues(const std::array<bool, IoExpander_TCA6416A_Constants::PinCount>& values);
    // Replaces all 16 directions and writes both configuration registers.
    void SetDirections(const std::array<Direction, IoExpander_TCA6416A_Constants::PinCount>& directions);
    // Reads out.size() consecutive registers from `startRegister`, one
    // single-byte transfer each.
    void ReadRegisters(uint8_t startRegister, gsl::span<uint8_t> out);

private:
    // Reads the image from the chip on first use.
    void LoadRegisters();
    void WriteRegisterPair(uint8_t firstRegister, uint16_t bits);
    void WriteOutputs();
    void WriteDirections();

    I2cTransferFunction mTransfer;
    bool mLoaded = false;
    std::array<bool, IoExpander_TCA6416A_Constants::PinCount> mLevels{};
    std::array<Direction, IoExpander_TCA6416A_Constants::PinCount> mDirections{};
};

} // namespace Varnel
