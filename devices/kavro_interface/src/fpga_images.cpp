/*
 * Loads a whole FPGA bitstream file from the firmware directory into memory, or throws
 * DeviceError.
 */
#include "kavro_interface/fpga_images.h"

#include "base_device/device_error.h"
#include "firmware/firmware_download.h"

#include <fstream>
#include <iterator>

namespace Varnel {

std::vector<uint8_t> LoadFpgaImage(const std::string& fileName)
{
    const std::filesystem::path path = FirmwareDirectory() / fileName;
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (file) {
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (!file.good() && !file.eof()) {
        bytes.clear();
    }
    // An empty file counts as a failure just like one that did not open, so callers never receive
    // zero bytes.
    if (bytes.empty()) {
        throw DeviceError("FPGA image " + path.string() + " could not be read");
    }
    return bytes;
}

} // namespace Varnel
