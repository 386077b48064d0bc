/*
 * Drives the pins of an I2C I/O expander from a cached copy of their output values and directions.
 * The registers hold one bit per pin, so changing one pin means rewriting its neighbours; the
 * setters therefore call LoadRegisters first, change the cache and write all pins back. Once a
 * load has succeeded, the cache is taken as the device's state. ReadAllRegisters bypasses the
 * cache and goes to the device.
 */
#include "mso_device/board/component/ioexpander_tca6416a.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <utility>

namespace Varnel {

IoExpander_TCA6416A::IoExpander_TCA6416A(I2cTransferFunction transfer)
    : mTransfer(std::move(transfer))
{
    // Stands only until the first LoadRegisters replaces it with the device's own directions.
    mDirections.fill(Direction::Input);
}

void IoExpander_TCA6416A::SetValue(uint8_t pin, bool value)
{
    VARNEL_ASSERT(pin < IoExpander_TCA6416A_Constants::PinCount, "Pin out of range");
    LoadRegisters();
    mValues[pin] = value;
    WriteValues();
}

void IoExpander_TCA6416A::SetDirection(uint8_t pin, Direction direction)
{
    VARNEL_ASSERT(pin < IoExpander_TCA6416A_Constants::PinCount, "Pin out of range");
    LoadRegisters();
    mDirections[pin] = direction;
    WriteDirections();
}

void IoExpander_TCA6416A::SetValues(const Values& values)
{
    // Loading must come before the assignment, because a first load overwrites both cached arrays.
    LoadRegisters();
    mValues = values;
    WriteValues();
}

void IoExpander_TCA6416A::SetDirections(const Directions& directions)
{
    LoadRegisters();
    mDirections = directions;
    WriteDirections();
}

void IoExpander_TCA6416A::ReadRegisters(uint8_t startRegister, gsl::span<uint8_t> out)
{
    // One register per transfer, so the read does not rely on the chip stepping its register
    // number.
    for (std::size_t k = 0; k < out.size(); ++k) {
        const uint8_t registerNumber = static_cast<uint8_t>(startRegister + k);
        mTransfer(gsl::span<const uint8_t>(&registerNumber, 1), out.subspan(k, 1));
    }
    VARNEL_LOG_DEBUG(Loggers::mso, "IoExpander ReadRegisters 0x{:04X}, count {}", startRegister, out.size());
}

std::array<uint8_t, 8> IoExpander_TCA6416A::ReadAllRegisters()
{
    std::array<uint8_t, 8> registers{};
    ReadRegisters(kInputPort0, registers);
    return registers;
}

void IoExpander_TCA6416A::LoadRegisters()
{
    if (mRegistersLoaded) {
        return;
    }
    std::array<uint8_t, 2> configuration{};
    std::array<uint8_t, 2> outputs{};
    ReadRegisters(kConfigurationPort0, configuration);
    // Reads the output registers rather than the input ports, so the cache holds the driven values
    // and not the pin levels.
    ReadRegisters(kOutputPort0, outputs);
    for (uint8_t pin = 0; pin < IoExpander_TCA6416A_Constants::PinCount; ++pin) {
        const uint8_t bit = pin % 8;
        // A set configuration bit means input. Pin 10 is bit 2 of byte 1.
        mDirections[pin] = ((configuration[pin / 8] >> bit) & 1) != 0 ? Direction::Input : Direction::Output;
        mValues[pin] = ((outputs[pin / 8] >> bit) & 1) != 0;
    }
    // Set only after both reads, so a transfer that throws leaves the next call to load again.
    mRegistersLoaded = true;
}

void IoExpander_TCA6416A::WriteRegisterPair(uint8_t firstRegister, uint16_t bits)
{
    // Low byte first: pins 0 to 7 belong to firstRegister and pins 8 to 15 to the one after it.
    // Pin 10 alone gives 0x0400, sent as 0x00, 0x04.
    const std::array<uint8_t, 2> data{static_cast<uint8_t>(bits & 0xFF), static_cast<uint8_t>(bits >> 8)};
    WriteI2cRegister(mTransfer, firstRegister, data);
}

void IoExpander_TCA6416A::WriteValues()
{
    uint16_t bits = 0;
    for (uint8_t pin = 0; pin < IoExpander_TCA6416A_Constants::PinCount; ++pin) {
        bits = static_cast<uint16_t>(bits | (mValues[pin] ? (1U << pin) : 0U));
    }
    WriteRegisterPair(kOutputPort0, bits);
}

void IoExpander_TCA6416A::WriteDirections()
{
    // Any value other than Input counts as an output.
    uint16_t bits = 0;
    for (uint8_t pin = 0; pin < IoExpander_TCA6416A_Constants::PinCount; ++pin) {
        bits = static_cast<uint16_t>(bits | (mDirections[pin] == Direction::Input ? (1U << pin) : 0U));
    }
    WriteRegisterPair(kConfigurationPort0, bits);
}

} // namespace Varnel
