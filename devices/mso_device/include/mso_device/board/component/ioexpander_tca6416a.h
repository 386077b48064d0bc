#pragma once

// Driver of a TCA6416A 16-pin I2C IO expander, with a host cache of the
// chip's pin directions (Configuration Port registers 6 and 7, bit 1 =
// input) and output levels (Output Port registers 2 and 3). Pin p is bit
// p % 8 of port p / 8.
//
// The cache is read from the chip once, by the first LoadRegisters that
// completes; from then on it, not the chip, is the reference: every setter
// changes the cache and writes the whole register pair back (one three-byte
// write). A read that fails leaves the cache unloaded and unchanged; a write
// that fails leaves the cache holding the new values.
//
// Owned by MsoDeviceInterface; called under the device core's interface
// mutex, so it takes no lock. Calls on one expander must not overlap.

#include "mso_device/board/component/i2c_transfer.h"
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

    using Directions = std::array<Direction, IoExpander_TCA6416A_Constants::PinCount>;
    using Values = std::array<bool, IoExpander_TCA6416A_Constants::PinCount>;

    // Command bytes of the chip's registers.
    static constexpr uint8_t kInputPort0 = 0x00;
    static constexpr uint8_t kOutputPort0 = 0x02;
    static constexpr uint8_t kConfigurationPort0 = 0x06;

    // `transfer` reaches the chip (the device interface hands in its transfer
    // to the chip's address word, with the hooks that frame it). Not loaded.
    explicit IoExpander_TCA6416A(I2cTransferFunction transfer);

    // Pin setters: load the cache, change it, write the register pair. A pin
    // of 16 or more is a programming error (assertion "Pin out of range"),
    // caught before anything is read or written.
    void SetValue(uint8_t pin, bool value);
    void SetDirection(uint8_t pin, Direction direction);
    // Whole-port forms: all 16 levels (output registers), all 16 directions
    // (configuration registers).
    void SetValues(const Values& values);
    void SetDirections(const Directions& directions);

    // Fills the cache from the chip (four one-byte reads: 6, 7, 2, 3) unless
    // it is loaded already.
    void LoadRegisters();
    // Write the cache: [6, port 0, port 1] and [2, port 0, port 1]. They do
    // not load the cache themselves.
    void WriteDirections();
    void WriteValues();

    // Reads out.size() consecutive registers from `startRegister`, one
    // single-byte transfer each; bytes read before a failing transfer stay.
    void ReadRegisters(uint8_t startRegister, gsl::span<uint8_t> out);
    // Registers 0 to 7 in order; the cache is not touched.
    [[nodiscard]] std::array<uint8_t, 8> ReadAllRegisters();

    [[nodiscard]] bool IsLoaded() const { return mRegistersLoaded; }
    [[nodiscard]] const Directions& GetDirections() const { return mDirections; }
    [[nodiscard]] const Values& GetValues() const { return mValues; }

private:
    void WriteRegisterPair(uint8_t firstRegister, uint16_t bits);

    bool mRegistersLoaded = false;
    I2cTransferFunction mTransfer;
    Directions mDirections{};
    Values mValues{};
};

} // namespace Varnel
