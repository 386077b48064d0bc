#pragma once

// The FPGA configuration images of the models with an FPGA. They are files
// in the firmware folder (FirmwareDirectory: VARNEL_FIRMWARE_PATH, else
// "firmware" beside the program), sent to the device as they are. Each load
// reads the file again.

#include <cstdint>
#include <string>
#include <vector>

namespace Varnel {

// The Kavro16's two threshold images.
inline constexpr const char* kKavro16LowVoltageImage = "kavro16_low_voltage.bit";
inline constexpr const char* kKavro16HighVoltageImage = "kavro16_high_voltage.bit";

// The image's bytes. Throws DeviceError "FPGA image <path> could not be
// read" for a missing, unreadable or empty file.
[[nodiscard]] std::vector<uint8_t> LoadFpgaImage(const std::string& fileName);

} // namespace Varnel
