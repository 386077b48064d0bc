#include "firmware/firmware_image.h"

#include "base_device/device_error.h"
#include "varnel_base/utilities.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Varnel {

namespace {

constexpr unsigned char kImageTypeNormal = 0xB0;

} // namespace

template <typename T>
T Read(gsl::span<const unsigned char> data, uint64_t* position)
{
    if (*position + sizeof(T) > data.size()) {
        throw DeviceError("Cannot read past end of data");
    }
    using Unsigned = std::make_unsigned_t<T>;
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<Unsigned>(value | (static_cast<Unsigned>(data[*position + i]) << (8 * i)));
    }
    *position += sizeof(T);
    return static_cast<T>(value);
}

template char Read<char>(gsl::span<const unsigned char>, uint64_t*);
template unsigned short Read<unsigned short>(gsl::span<const unsigned char>, uint64_t*);
template unsigned int Read<unsigned int>(gsl::span<const unsigned char>, uint64_t*);

FirmwareImageDescriptor ParseFirmwareImage(gsl::span<const unsigned char> data)
{
    uint64_t position = 0;
    const char signature0 = Read<char>(data, &position);
    const char signature1 = Read<char>(data, &position);
    if (signature0 != 'C' || signature1 != 'Y') {
        throw DeviceError("Bad firmware signature, must be \"CY\"");
    }
    (void)Read<char>(data, &position);  // image control byte
    const auto imageType = static_cast<unsigned char>(Read<char>(data, &position));
    if (imageType != kImageTypeNormal) {
        throw DeviceError("Unsupported firmware image type");
    }
    FirmwareImageDescriptor image;
    while (true) {
        const uint64_t words = Read<unsigned int>(data, &position);
        const unsigned int address = Read<unsigned int>(data, &position);
        if (words == 0) {
            image.entryAddress = address;
            image.checksum = Read<unsigned int>(data, &position);
            return image;
        }
        const uint64_t bytes = words * 4;
        if (position + bytes > data.size()) {
            throw DeviceError("Cannot read past end of data");
        }
        image.sections.push_back({address, data.subspan(position, bytes)});
        position += bytes;
    }
}

IHexFirmwareImageDescriptor ParseIHexFirmwareImage(std::string_view text)
{
    IHexFirmwareImageDescriptor image;
    while (true) {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) {
            return image;
        }
        auto newline = text.find('\n');
        if (newline == std::string_view::npos) {
            newline = text.size() - 1;
        }
        const std::size_t length = std::min(text.size() - colon - 1, newline);
        const std::vector<uint8_t> bytes = Utilities::HexStringToBytes(text.substr(colon + 1, length));
        if (bytes.size() < 5) {
            throw std::runtime_error("invalid FW image");
        }
        IHexRecord record;
        record.byteCount = bytes[0];
        record.address = static_cast<uint16_t>(bytes[1] * 256 + bytes[2]);
        record.recordType = bytes[3];
        if (bytes.size() < static_cast<std::size_t>(record.byteCount) + 5) {
            throw std::runtime_error("invalid FW image");
        }
        record.data.assign(bytes.begin() + 4, bytes.begin() + 4 + record.byteCount);
        record.checksum = bytes[4 + record.byteCount];
        unsigned int sum = 0;
        for (const uint8_t byte : bytes) {
            sum += byte;
        }
        if (sum % 256 != 0) {
            throw std::runtime_error("invalid FW image, invalid checksum");
        }
        image.records.push_back(std::move(record));
        text.remove_prefix(std::min(newline + 1, text.size()));
    }
}

} // namespace Varnel
