#pragma once

// The host's handle on one logic-analyzer smart cable: its register space,
// threshold setting, LED colour and flash pages (with the manufacturing page
// that holds the cable's identity record), reached through the smart-cable
// register protocol of MsoDeviceInterface.
//
// A short-lived value built over a device interface it does not own and a
// port number; it keeps no other state. Callers hold the device core's
// interface lock for the whole use, so operations on one cable never
// interleave. Every failure is an exception: DeviceError with the texts
// below, MsoSerializationError for the identity record, and the errors of the
// register protocol and the firmware unchanged. Waits use the device
// interface's poll clock.
//
// Cable registers (32 bits each):
//   0x0008 threshold DAC code (single-ended) or channel configuration bits
//          (differential); 0x0009 and 0x000B LED colour;
//   0x2007 erase parameter and busy indicator (0 when idle);
//   0x2008 erase command (write) and erase result (read, 0 = success);
//   0x2B04 manufacturing page index; 0x2FF1.. flash page command;
//   0x2FF3 flash page status (read) and commit command (write);
//   0x3000-0x31FF the 2048-byte flash page buffer (a wrapping window).

#include "mso_device/board/mso_device_interface.h"
#include "mso_device/board/mso_device_metadata.h"
#include "mso_device/records/digital_probe_configuration.h"

#include <gsl/span>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Varnel {

namespace MsoSmartCableRegisters {
inline constexpr SCRegister kThreshold = 0x0008;
inline constexpr SCRegister kLedColorA = 0x0009;
inline constexpr SCRegister kLedColorB = 0x000B;
inline constexpr SCRegister kEraseParameter = 0x2007;
inline constexpr SCRegister kEraseCommand = 0x2008;
inline constexpr SCRegister kManufacturingPageIndex = 0x2B04;
inline constexpr SCRegister kFlashPageCommand = 0x2FF1;
inline constexpr SCRegister kFlashPageStatus = 0x2FF3;
inline constexpr SCRegister kFlashPageBuffer = 0x3000;
} // namespace MsoSmartCableRegisters

// Bits of the flash page status register.
namespace MsoSmartCableFlashStatus {
inline constexpr uint32_t kBusy = 1U << 0;
inline constexpr uint32_t kEraseError = 1U << 16;
inline constexpr uint32_t kCommitError = 1U << 17;
inline constexpr uint32_t kInvalidPageIndex = 1U << 19;
} // namespace MsoSmartCableFlashStatus

// Bits of the third flash page command word.
namespace MsoSmartCableFlashCommand {
inline constexpr uint32_t kCommit = 1U << 0;
inline constexpr uint32_t kFullPage = 1U << 1;
inline constexpr uint32_t kNoErase = 1U << 3;
} // namespace MsoSmartCableFlashCommand

// The cable versions the logic-analyzer instrument works with: 0.5.0 and 0.6.0.
[[nodiscard]] const std::vector<MsoFirmwareVersion>& SupportedSmartCableVersions();
// None for a supported version, else "Unsupported Logic Analyzer Version:
// {}.{}.{}".
[[nodiscard]] std::optional<std::string> SmartCableVersionError(MsoFirmwareVersion version);
// The LED colour (red, green, blue) of the cable on port 0 to 4; another
// port is a programming error (assertion).
[[nodiscard]] std::array<uint8_t, 3> SmartCablePortLedColor(uint8_t port);

// One differential channel's selector pair: hysteresis first, threshold second.
using DiffDigitalProbeSelectors = std::pair<DiffDigitalProbeHysteresis, DiffDigitalProbeThreshold>;

class MsoLogicAnalyzerDeviceInterface {
public:
    static constexpr uint32_t FlashPageSize = 2048;
    static constexpr uint32_t kStatusPollAttempts = 25;
    static constexpr std::chrono::milliseconds kStatusPollInterval{2};
    static constexpr std::chrono::seconds kEraseTimeout{5};
    static constexpr uint32_t kMaxManufacturingPageIndex = 5120;
    static constexpr uint32_t kFallbackManufacturingPageIndex = 255;
    // The guard the cable firmware requires in bits 31-16 of an erase command.
    static constexpr uint32_t kEraseGuard = 0x5AA5;
    static constexpr double kDacFullScaleVolts = 3.3;
    static constexpr uint32_t kDacMaxCode = 4095;
    // Cable variants below this one divide the threshold before their DAC.
    static constexpr uint32_t kDirectDacVariant = 3;
    static constexpr double kDividedDacScale = 0.198813056379822;

    // `device` must outlive the value; port 0 to 4.
    MsoLogicAnalyzerDeviceInterface(MsoDeviceInterface* device, uint8_t port);

    [[nodiscard]] uint8_t GetPort() const { return mPort; }

    uint32_t ReadRegister(SCRegister reg);
    void WriteRegister(SCRegister reg, uint32_t value);
    // Consecutive registers from `reg`; a last partial register is zero-padded.
    void WriteRegisters(SCRegister reg, gsl::span<const uint8_t> bytes);

    // Threshold of a single-ended probe: variants below 3 scale the voltage
    // by 0.1988; the result is clamped to 0..3.3 V and written as a 12-bit
    // code.
    void DigitalProbe_SetDacVoltage(uint32_t variant, double volts);
    // Differential probe, channel 0 first: bit i is channel i's threshold
    // selector, bit 4 + i its hysteresis selector.
    void DiffDigitalProbe_SetConfiguration(const std::array<DiffDigitalProbeSelectors, 4>& channels);
    // Writes red | green << 8 | blue << 16 to 0x000B, then 0x0009.
    void SetLedColor(const std::array<uint8_t, 3>& rgb);

    // 0x2B04 when it reads at most 5120, else 255 when 0x2FF1 reads 255.
    // Throws DeviceError "Invalid mfg page index, you may need to update the
    // LA firmware: {} != {}" otherwise.
    uint32_t GetManufacturingPageIndex();

    // Precondition (assertion): size <= 2048. Throws DeviceError "Invalid
    // flash page index" and "Timed out waiting for LA flash cache read".
    std::vector<uint8_t> ReadFlashPage(uint32_t page, uint32_t size);
    std::vector<uint8_t> ReadManufacturingFlashPage(uint32_t size);
    void WaitForFlashCacheRead();

    // Throws DeviceError "Invalid erase page number {:#X}" (a page above
    // 255) or "Invalid erase page count {:#X}" (0) before any write, and
    // "Flash page erase: error {:#X}" when the cable reports a failure.
    void ErasePages(uint32_t page, uint32_t count);
    // Throws DeviceError "Timed out waiting for LA flash page erase" after 5 s.
    void WaitForEraseDone();

    // With `erase_page` a short page is padded with 0xFF to a full page;
    // without it the length must be a multiple of 4 (assertion) and the page
    // is committed without erasing. Throws DeviceError "Invalid page size
    // {:#X}" above 2048 bytes, "Flash page erase error {:#X}", "Flash page
    // commit error {:#X}", "Invalid flash page index {}, status {:#X}" and
    // "Timed out waiting for LA flash cache commit".
    void WriteFlashPage(uint32_t page, gsl::span<const uint8_t> data, bool erase_page, bool flag2);
    // Writes the manufacturing page and reads it back; a difference throws
    // DeviceError "Manufacturing flash page verification failed".
    void EraseAndWriteManufacturingFlashPage(gsl::span<const uint8_t> data);

    // The identity record of the manufacturing page; a record that does not
    // parse throws MsoSerializationError "Failed to serialize metadata: {}".
    MsoLaSmartCableMetadata ReadMetadata();
    void WriteMetadata(const MsoLaSmartCableMetadata& metadata);

private:
    MsoDeviceInterface* mDevice;
    uint8_t mPort;
};

} // namespace Varnel
