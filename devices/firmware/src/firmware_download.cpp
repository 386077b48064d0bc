#include "firmware/firmware_download.h"

#include "base_device/device_error.h"
#include "usb_device/usb_device.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Varnel {

namespace {

constexpr uint8_t kBootLoaderRequest = 0xA0;
constexpr uint64_t kTransferTimeoutMs = 200;
constexpr std::size_t kFx3ChunkBytes = 4096;
constexpr uint16_t kFx2CpuControl = 0xE600;
constexpr uint16_t kFx2Register = 0xE680;

bool UsesFx3(DeviceType type)
{
    return type == DeviceType::KavroPro8 || type == DeviceType::KavroPro16 || type == DeviceType::Mso;
}

const char* BuiltInFileName(DeviceType type)
{
    switch (type) {
    case DeviceType::Kavro:
        return "kavro.hex";
    case DeviceType::Kavro16:
        return "kavro16.hex";
    case DeviceType::Kavro4:
        return "kavro4.hex";
    case DeviceType::Kavro8:
        return "kavro8.hex";
    case DeviceType::KavroPro8:
        return "kavro_pro8.img";
    case DeviceType::KavroPro16:
        return "kavro_pro16.img";
    default:
        return nullptr;
    }
}

// Empty when the file cannot be opened or read.
std::vector<unsigned char> ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return {};
    }
    return bytes;
}

// Built-in images, read once and kept for the process: FX3 descriptors point
// into these bytes.
struct BuiltInImage {
    std::vector<unsigned char> bytes;
    FirmwareImage image;
};

const FirmwareImage& LoadBuiltIn(DeviceType type, const char* fileName)
{
    static std::mutex mutex;  // guards images
    static std::map<DeviceType, std::unique_ptr<BuiltInImage>> images;
    std::lock_guard lock(mutex);
    if (const auto found = images.find(type); found != images.end()) {
        return found->second->image;
    }
    const auto path = FirmwareDirectory() / fileName;
    auto loaded = std::make_unique<BuiltInImage>();
    loaded->bytes = ReadWholeFile(path);
    if (loaded->bytes.empty()) {
        throw DeviceError(fmt::format("firmware image {} failed to load", path.string()));
    }
    if (UsesFx3(type)) {
        loaded->image = ParseFirmwareImage(loaded->bytes);
    } else {
        loaded->image = ParseIHexFirmwareImage(
            std::string_view(reinterpret_cast<const char*>(loaded->bytes.data()), loaded->bytes.size()));
    }
    return images.emplace(type, std::move(loaded)).first->second->image;
}

UsbControlSetupPacket BootLoaderRequest(uint16_t value, uint16_t index)
{
    UsbControlSetupPacket setup;
    setup.direction = 0x00;
    setup.requestType = 0x40;
    setup.recipient = 0;
    setup.request = kBootLoaderRequest;
    setup.value = value;
    setup.index = index;
    return setup;
}

void SendChecked(UsbDevice& device, uint16_t value, uint16_t index, unsigned char* data, unsigned int length)
{
    const unsigned int sent = device.SendControlTransfer(BootLoaderRequest(value, index), data, length,
                                                         kTransferTimeoutMs);
    if (sent != length) {
        throw UsbTransferLengthError(length, sent);
    }
}

void WriteFx2Byte(UsbDevice& device, uint16_t address, unsigned char value)
{
    SendChecked(device, address, 0, &value, 1);
}

void DownloadFx3(UsbDevice& device, const FirmwareImage& image)
{
    VARNEL_ASSERT(std::holds_alternative<FirmwareImageDescriptor>(image));
    const auto& descriptor = std::get<FirmwareImageDescriptor>(image);
    std::array<unsigned char, kFx3ChunkBytes> buffer{};
    for (const auto& section : descriptor.sections) {
        for (std::size_t offset = 0; offset < section.data.size(); offset += kFx3ChunkBytes) {
            const std::size_t length = std::min(kFx3ChunkBytes, section.data.size() - offset);
            std::copy_n(section.data.begin() + static_cast<std::ptrdiff_t>(offset), length, buffer.begin());
            const uint32_t address = section.address + static_cast<uint32_t>(offset);
            SendChecked(device, static_cast<uint16_t>(address & 0xFFFF), static_cast<uint16_t>(address >> 16),
                        buffer.data(), static_cast<unsigned int>(length));
        }
    }
    (void)device.SendControlTransfer(BootLoaderRequest(static_cast<uint16_t>(descriptor.entryAddress & 0xFFFF),
                                                       static_cast<uint16_t>(descriptor.entryAddress >> 16)),
                                     nullptr, 0, kTransferTimeoutMs);
}

void DownloadFx2(UsbDevice& device, const FirmwareImage& image)
{
    VARNEL_ASSERT(std::holds_alternative<IHexFirmwareImageDescriptor>(image));
    const auto& descriptor = std::get<IHexFirmwareImageDescriptor>(image);
    WriteFx2Byte(device, kFx2CpuControl, 0x01);
    for (const auto& record : descriptor.records) {
        if (record.recordType == 1) {
            break;
        }
        std::vector<unsigned char> data = record.data;
        SendChecked(device, record.address, 0, data.data(), static_cast<unsigned int>(data.size()));
    }
    WriteFx2Byte(device, kFx2Register, 0x00);
    WriteFx2Byte(device, kFx2CpuControl, 0x00);
}

} // namespace

CustomFirmwareSource::~CustomFirmwareSource() = default;

std::filesystem::path FirmwareDirectory()
{
    if (const auto configured = Utilities::GetEnvironmentVariable("VARNEL_FIRMWARE_PATH")) {
        return *configured;
    }
    return std::filesystem::path(Utilities::GetRunningProcessPath()).parent_path() / "firmware";
}

bool IsFirmwareDownloaded(UsbDevice& device, const std::function<bool(UsbDevice&)>& isDeviceResponsive)
{
    VARNEL_LOG_INFO(Loggers::usb, "IsFirmwareDownloaded");
    const auto endpoints = device.GetEndpoints();
    VARNEL_LOG_INFO(Loggers::usb, "{} endpoints", endpoints.size());
    if (endpoints.empty()) {
        return false;
    }
    return isDeviceResponsive(device);
}

FirmwareImage GetFirmwareForDeviceType(DeviceType type)
{
    const char* fileName = BuiltInFileName(type);
    if (fileName == nullptr) {
        VARNEL_FAIL("firmware not available for device");
    }
    return LoadBuiltIn(type, fileName);
}

void DownloadFirmware(DependencyInjector& injector, UsbDevice& device)
{
    const DeviceType type = device.GetDeviceType();
    VARNEL_ASSERT(type != DeviceType::Mso, "Cannot download MSO firmware");
    std::optional<std::string> customPath;
    if (type == DeviceType::KavroPro8 || type == DeviceType::KavroPro16) {
        if (injector.Has<CustomFirmwareSource>()) {
            customPath = injector.Get<CustomFirmwareSource>()->customFx3FirmwarePath;
        }
    }
    if (customPath) {
        VARNEL_LOG_INFO(Loggers::usb, "Loading custom firmware image to FX3: {}", *customPath);
        // The sections point into these bytes: they live until the download ends.
        const std::vector<unsigned char> bytes = ReadWholeFile(*customPath);
        if (bytes.empty()) {
            throw std::invalid_argument(fmt::format("custom firmware image path {} failed to load", *customPath));
        }
        DownloadFirmware(device, ParseFirmwareImage(bytes));
        return;
    }
    DownloadFirmware(device, GetFirmwareForDeviceType(type));
}

void DownloadFirmware(UsbDevice& device, const FirmwareImage& image)
{
    const auto start = std::chrono::steady_clock::now();
    if (UsesFx3(device.GetDeviceType())) {
        DownloadFx3(device, image);
    } else {
        DownloadFx2(device, image);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    VARNEL_LOG_INFO(Loggers::usb, "Firmware download took {:f} seconds.", elapsed.count());
}

} // namespace Varnel
