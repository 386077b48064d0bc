#include "mso_device/board/mso_firmware_files.h"

#include "base_device/device_error.h"
#include "firmware/firmware_download.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

namespace Varnel {

namespace {

constexpr uint32_t kFirmwareRegionSize = 0xF8000;

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// Files of the firmware folder, read once per path for the process.
const std::vector<uint8_t>& LoadFirmwareFolderFile(std::mutex& mutex,
                                                   std::map<std::filesystem::path,
                                                            std::unique_ptr<const std::vector<uint8_t>>>& cache,
                                                   const char* fileName, const char* what)
{
    const std::filesystem::path path = FirmwareDirectory() / fileName;
    std::lock_guard lock(mutex);
    if (const auto found = cache.find(path); found != cache.end()) {
        return *found->second;
    }
    std::optional<std::vector<uint8_t>> bytes = ReadWholeFile(path);
    if (!bytes || bytes->empty()) {
        throw DeviceError(fmt::format("{} {} could not be read", what, path.string()));
    }
    return *cache.emplace(path, std::make_unique<const std::vector<uint8_t>>(std::move(*bytes))).first->second;
}

std::vector<uint8_t> ReadOverride(const std::string& value)
{
    std::filesystem::path path;
    try {
        path = std::filesystem::absolute(value);
    } catch (const std::exception& error) {
        throw DeviceError(fmt::format("Failed to read FPGA image at \"{}\": {}", value, error.what()));
    }
    VARNEL_LOG_INFO(Loggers::mso, "Loading \"{}\"", path.string());
    // A folder or device opens like a file but has no size to read; its
    // tellg() would size the buffer.
    std::error_code statusError;
    const auto status = std::filesystem::status(path, statusError);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw DeviceError(fmt::format("Failed to read FPGA image at \"{}\": not a regular file", path.string()));
    }
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open()) {
        VARNEL_LOG_ERROR(Loggers::mso, "Could not open FPGA image \"{}\"", path.string());
        throw DeviceError("Could not open FPGA image");
    }
    try {
        file.exceptions(std::ios::failbit | std::ios::badbit);
        const std::streamoff size = file.tellg();
        file.seekg(0);
        std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
        file.read(reinterpret_cast<char*>(bytes.data()), size);
        return bytes;
    } catch (const std::exception& error) {
        throw DeviceError(fmt::format("Failed to read FPGA image at \"{}\": {}", path.string(), error.what()));
    }
}

} // namespace

MsoFirmwareImage GetMsoFirmwareImage()
{
    static std::mutex mutex;  // guards files
    static std::map<std::filesystem::path, std::unique_ptr<const std::vector<uint8_t>>> files;
    const std::vector<uint8_t>& bytes = LoadFirmwareFolderFile(mutex, files, kMsoFirmwareImageFile, "MSO firmware image");
    if (bytes.size() < 4 || bytes[0] != 'C' || bytes[1] != 'Y' || (bytes[2] & 0x01) != 0 || bytes[3] != 0xB0) {
        throw DeviceError(fmt::format("MSO firmware image {} is not a firmware boot image", kMsoFirmwareImageFile));
    }
    if (bytes.size() > kFirmwareRegionSize) {
        throw DeviceError(fmt::format("MSO firmware image {} is too large for the flash: {} bytes",
                                      kMsoFirmwareImageFile, bytes.size()));
    }
    MsoFirmwareImage image;
    image.mName = "1.0.54";
    image.mVersion = MsoFirmwareVersion{1, 0, 54};
    image.mData = gsl::span<const uint8_t>(bytes.data(), bytes.size());
    return image;
}

gsl::span<const uint8_t> MsoFpgaImages::Get(FpgaImageType type)
{
    {
        std::lock_guard lock(mMutex);
        if (!mOverrideDecided) {
            if (const std::optional<std::string> value = Utilities::GetEnvironmentVariable("VARNEL_FPGA_IMAGE")) {
                VARNEL_LOG_INFO(Loggers::mso, "Found VARNEL_FPGA_IMAGE set to \"{}\"", *value);
                mOverride = ReadOverride(*value);
            }
            mOverrideDecided = true;
        }
        if (mOverride && !mOverride->empty()) {
            return *mOverride;
        }
    }
    const char* fileName = nullptr;
    switch (type) {
    case FpgaImageType::GSa_1_6:
        fileName = kMsoFpgaImageFile_GSa_1_6;
        break;
    case FpgaImageType::GSa_1_0:
        fileName = kMsoFpgaImageFile_GSa_1_0;
        break;
    default:
        VARNEL_FAIL();
    }
    return LoadFirmwareFolderFile(mMutex, mBuiltIns, fileName, "FPGA image");
}

gsl::span<const uint8_t> GetFpgaImage(FpgaImageType type)
{
    static MsoFpgaImages images;
    return images.Get(type);
}

} // namespace Varnel
