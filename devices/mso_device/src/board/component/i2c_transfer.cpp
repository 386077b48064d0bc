/*
 * Sends a register number and its data bytes as one write transfer with nothing read back; empty
 * data sends just the number.
 */
#include "mso_device/board/component/i2c_transfer.h"

#include <vector>

namespace Varnel {

void WriteI2cRegister(const I2cTransferFunction& transfer, uint8_t registerNumber,
                      gsl::span<const uint8_t> data)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(data.size() + 1);
    bytes.push_back(registerNumber);
    bytes.insert(bytes.end(), data.begin(), data.end());
    transfer(bytes, {});
}

} // namespace Varnel
