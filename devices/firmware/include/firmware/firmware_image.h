#pragma once

// In-memory descriptors of the two firmware image formats the devices' USB
// controllers boot from: FX3 boot images (binary; Kavro Pro models and the
// MSO) and Intel HEX text (the four older Kavro models).
//
// FX3 boot image, all values little-endian: the signature "CY", a control
// byte (not interpreted), the image type 0xB0, then section records
// {length in 32-bit words, load address, length * 4 data bytes}. A record of
// length 0 ends the list: its address is the entry address and the word
// after it the checksum (kept, not verified). Bytes after it are ignored.
//
// Sections do not own their bytes: they point into the image buffer, which
// must outlive the descriptor.

#include <gsl/span>

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel {

struct FirmwareSection {
    uint32_t address = 0;
    gsl::span<const unsigned char> data;  // a multiple of 4 bytes
};

struct FirmwareImageDescriptor {
    std::vector<FirmwareSection> sections;
    uint32_t entryAddress = 0;
    uint32_t checksum = 0;
};

struct IHexRecord {
    uint8_t byteCount = 0;
    uint16_t address = 0;
    uint32_t recordType = 0;  // 0 data, 1 end of file; others kept as they are
    std::vector<unsigned char> data;
    uint8_t checksum = 0;
};

struct IHexFirmwareImageDescriptor {
    std::vector<IHexRecord> records;  // in text order
};

// Carries no data; nothing builds or downloads it.
struct SmartMcuImageDescriptor {};

using FirmwareImage = std::variant<FirmwareImageDescriptor, IHexFirmwareImageDescriptor, SmartMcuImageDescriptor>;

// Reads a little-endian T at *position and advances it. Reading past the end
// throws DeviceError "Cannot read past end of data". Instantiated for char,
// unsigned short and unsigned int.
template <typename T>
T Read(gsl::span<const unsigned char> data, uint64_t* position);

// Parses an FX3 boot image. Images are read from files, so a malformed one
// throws DeviceError: "Bad firmware signature, must be \"CY\"",
// "Unsupported firmware image type" or "Cannot read past end of data".
[[nodiscard]] FirmwareImageDescriptor ParseFirmwareImage(gsl::span<const unsigned char> data);

// Parses Intel HEX text, records separated by "\n" ("\r\n" works too).
// Records after the end-of-file record are kept. Throws std::runtime_error
// "invalid FW image" (a record too short) or "invalid FW image, invalid
// checksum".
[[nodiscard]] IHexFirmwareImageDescriptor ParseIHexFirmwareImage(std::string_view text);

} // namespace Varnel
