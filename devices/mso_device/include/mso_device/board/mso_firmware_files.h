#pragma once

// The maker's images the MSO needs from the host: the USB firmware boot
// image that a firmware update writes into the flash, and the two FPGA
// bitstreams, one per ADC sample-rate class. They are files in the drivers'
// firmware folder (FirmwareDirectory(): VARNEL_FIRMWARE_PATH, else
// "firmware" beside the program), read once per file and kept for the
// process, so the spans handed out stay valid. VARNEL_FPGA_IMAGE names a
// file that replaces both bitstreams. A file that is missing or unreadable
// fails the call that needs it with a DeviceError. Any thread.

#include "mso_device/board/component/spi_flash.h"
#include "mso_device/board/mso_part_numbers.h"

#include <gsl/span>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Varnel {

inline constexpr const char* kMsoFirmwareImageFile = "mso.img";
inline constexpr const char* kMsoFpgaImageFile_GSa_1_6 = "mso_fpga_1_6gsps.bit";
inline constexpr const char* kMsoFpgaImageFile_GSa_1_0 = "mso_fpga_1_0gsps.bit";

// The firmware image that comes with the program: name "1.0.54", version
// 1.0.54, the bytes of "mso.img". Throws DeviceError when the file cannot be
// read, does not start as an FX3 firmware boot image ("CY", a control byte
// with bit 0 clear, type 0xB0), or does not fit the flash's firmware region
// (0xF8000 bytes).
[[nodiscard]] MsoFirmwareImage GetMsoFirmwareImage();

// The FPGA bitstream source: the override of VARNEL_FPGA_IMAGE, decided by
// the first call that reads it successfully and kept from then on (a failed
// read decides nothing), else the built-in file of the image type. Bytes
// are sent as they are stored.
class MsoFpgaImages {
public:
    // Throws DeviceError "Could not open FPGA image", "Failed to read FPGA
    // image at \"{path}\": {reason}" for the override and "FPGA image {path}
    // could not be read" for a built-in file.
    [[nodiscard]] gsl::span<const uint8_t> Get(FpgaImageType type);

private:
    // Guards everything below.
    std::mutex mMutex;
    bool mOverrideDecided = false;
    std::optional<std::vector<uint8_t>> mOverride;
    std::map<std::filesystem::path, std::unique_ptr<const std::vector<uint8_t>>> mBuiltIns;
};

// The process's MsoFpgaImages.
[[nodiscard]] gsl::span<const uint8_t> GetFpgaImage(FpgaImageType type);

} // namespace Varnel
