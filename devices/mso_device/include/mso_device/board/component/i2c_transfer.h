#pragma once

// How a board component reaches its chip on one of the firmware's I2C bus
// channels: one write-then-read transfer per call. The device interface
// builds these (TransferI2cFn) and every I2C chip driver holds one.

#include <gsl/span>

#include <cstdint>
#include <functional>

namespace Varnel {

// Writes `write` to the chip, then reads `read.size()` bytes into `read`.
// Throws the command channel's errors (DeviceError family).
using I2cTransferFunction = std::function<void(gsl::span<const uint8_t> write, gsl::span<uint8_t> read)>;

// One transfer writing the register number followed by `data`, reading nothing.
void WriteI2cRegister(const I2cTransferFunction& transfer, uint8_t registerNumber,
                      gsl::span<const uint8_t> data);

} // namespace Varnel
