#pragma once

// Driver of the TPS650864 power-management IC that feeds the board's rails
// (I2C channel 3, address 0x5E): its regulator set-up, rail switching by
// name, clearing of latched over-current flags and a status dump.
//
// The two rail-enable registers (I2C_RAIL_EN1 0xA0, I2C_RAIL_EN2 0xA1) are
// read once, on the first rail switch, and kept as images; afterwards a rail
// switch writes a register only when its image changes. Owned by
// MsoDeviceInterface; called under the device core's interface mutex, no
// lock. Transfer failures pass through unchanged.

#include "mso_device/board/component/i2c_transfer.h"
#include "varnel_base/reflected_enum.h"

#include <cstdint>
#include <optional>

namespace Varnel {

class Pmic_Tps650864 {
public:
    // The switchable rails, as flags; VTT lives in I2C_RAIL_EN2 bit 3, the
    // bucks in I2C_RAIL_EN1 bits 0-5.
    VARNEL_REFLECTED_ENUM(Buck, uint8_t,
                          BUCK1 = 1 << 0,
                          BUCK2 = 1 << 1,
                          BUCK3 = 1 << 2,
                          BUCK4 = 1 << 3,
                          BUCK5 = 1 << 4,
                          BUCK6 = 1 << 5,
                          VTT = 1 << 6,
                          ALL = 0xFF);

    static constexpr uint8_t kRailEnable1 = 0xA0;
    static constexpr uint8_t kRailEnable2 = 0xA1;
    static constexpr uint8_t kOcStatus = 0xB6;

    explicit Pmic_Tps650864(I2cTransferFunction transfer);

    // Writes the regulator set-up (34 register writes, rail enables off
    // first). Leaves the rail-enable images as they are.
    void Initialize();
    // Sets the enable bit of every rail in `bucks` (a flag set) to `enable`.
    void SetBucksEnabled(Buck bucks, bool enable);
    // Reads OC_STATUS and writes back the set flags among bits 0-2.
    void ClearOvercurrent();
    // Logs 16 registers at debug level.
    void LogStatus();
    void WriteRegister(uint8_t address, uint8_t value);
    // Reads the register into `cache` unless it holds a value already.
    void LazyLoadRegister(uint8_t address, std::optional<uint8_t>& cache);

private:
    uint8_t ReadRegister(uint8_t address);

    I2cTransferFunction mTransfer;
    std::optional<uint8_t> mRailEnable1;
    std::optional<uint8_t> mRailEnable2;
};

// When every bit of `flag` is in `bucks`: logs "{Enabling|Disabling} PMIC
// Buck: {name}" and sets bit `bit` of `image` to `enable`.
void EnableBuckIfBitfieldSet(Pmic_Tps650864::Buck flag, Pmic_Tps650864::Buck bucks, bool enable, uint8_t& image,
                             uint8_t bit);

} // namespace Varnel
