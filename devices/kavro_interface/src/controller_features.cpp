#include "kavro_interface/controller_features.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"

#include <fmt/format.h>

#include <array>

// A failed caller contract, with the condition text the check stands for.
#define KAVRO_CONTRACT(condition, conditionText, ...)                                       \
    do {                                                                                    \
        if (!(condition)) [[unlikely]] {                                                    \
            ::Varnel::AssertionFailed(conditionText, __PRETTY_FUNCTION__, __FILE__, __LINE__, \
                                      ::fmt::format(__VA_ARGS__));                          \
        }                                                                                   \
    } while (false)

namespace Varnel {

namespace {

void PutLittleEndian16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

uint16_t LittleEndian16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

} // namespace

Fx2DeviceFeatures::Fx2DeviceFeatures(std::shared_ptr<UsbDevice> usbDevice, UsbEndpoint commandOut,
                                     UsbEndpoint commandIn)
    : mUsbDevice(std::move(usbDevice)),
      mCommandOutEndpoint(commandOut),
      mCommandInEndpoint(commandIn) {}

Fx2DeviceFeatures::~Fx2DeviceFeatures() = default;

void Fx2DeviceFeatures::Send(std::vector<uint8_t>& command, const char* label) {
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<unsigned int>(command.size()),
                      false, label);
}

void Fx2DeviceFeatures::Receive(uint8_t* buffer, uint32_t length, const char* label) {
    mUsbDevice->Read(mCommandInEndpoint, buffer, length, label);
}

uint32_t Fx2DeviceFeatures::EepromPageSize() const {
    return 64;
}

uint32_t Fx2DeviceFeatures::EepromSizeMax() const {
    return 256;
}

void Fx2DeviceFeatures::WriteEeprom(uint16_t address, std::vector<uint8_t>& data) {
    KAVRO_CONTRACT(address < 256, "destination_address < EepromSizeMax()", "eeprom is only 256 bytes");
    std::vector<uint8_t> command{kWriteEepromCommand, kWriteGuard[0], kWriteGuard[1],
                                 static_cast<uint8_t>(address), static_cast<uint8_t>(data.size())};
    command.insert(command.end(), data.begin(), data.end());
    KAVRO_CONTRACT(command.size() <= EepromPageSize(), "buffer.size() <= EepromPageSize()",
                   "WriteEeprom cannot write this much data {}", command.size());
    Send(command, nullptr);
}

void Fx2DeviceFeatures::ReadEeprom(uint16_t address, uint8_t* buffer, uint16_t count) {
    KAVRO_CONTRACT(count <= EepromPageSize(), "num_bytes <= EepromPageSize()",
                   "ReadEeprom cannot read this much data {}", count);
    KAVRO_CONTRACT(address < EepromSizeMax(), "starting_address < EepromSizeMax()",
                   "eeprom is only {} bytes", EepromSizeMax());
    KAVRO_CONTRACT(static_cast<uint32_t>(address) + count <= EepromSizeMax(),
                   "( starting_address + num_bytes ) <= EepromSizeMax()", "eeprom is only {} bytes",
                   EepromSizeMax());
    std::vector<uint8_t> command{kReadEepromCommand, kReadGuard[0], kReadGuard[1],
                                 static_cast<uint8_t>(address), static_cast<uint8_t>(count)};
    Send(command, nullptr);
    Receive(buffer, count, nullptr);
}

void Fx2DeviceFeatures::SetVidPid(uint16_t vid, uint16_t pid) {
    std::vector<uint8_t> header{0xC0};
    PutLittleEndian16(header, vid);
    PutLittleEndian16(header, pid);
    header.insert(header.end(), {0x00, 0x00, 0x00});
    WriteEeprom(0, header);
    std::array<uint8_t, 8> readBack{};
    ReadEeprom(0, readBack.data(), static_cast<uint16_t>(readBack.size()));
    if (!std::equal(readBack.begin(), readBack.end(), header.begin())) {
        throw RecoverableException("SetVidPid failed");
    }
}

std::pair<uint16_t, uint16_t> Fx2DeviceFeatures::GetVidPid() {
    std::array<uint8_t, 8> header{};
    ReadEeprom(0, header.data(), static_cast<uint16_t>(header.size()));
    return {LittleEndian16(&header[1]), LittleEndian16(&header[3])};
}

uint8_t Fx2DeviceFeatures::ReadControllerByte() {
    std::vector<uint8_t> command{kReadControllerByteCommand};
    Send(command, nullptr);
    uint8_t reply = 0;
    Receive(&reply, 1, nullptr);
    return reply;
}

void Fx2DeviceFeatures::ResetAndReEnumerate() {
    VARNEL_FAIL("ResetAndReEnumerate not supported");
}

uint64_t Fx2DeviceFeatures::ReadSerialNumber() {
    std::array<uint8_t, 8> bytes{};
    ReadEeprom(8, bytes.data(), static_cast<uint16_t>(bytes.size()));
    uint64_t serial = 0;
    for (std::size_t i = bytes.size(); i > 0; --i) {
        serial = (serial << 8) | bytes[i - 1];
    }
    return serial;
}

void Fx2DeviceFeatures::SetIdToDevice(uint64_t id) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<uint8_t>(id >> (8 * i)));
    }
    WriteEeprom(8, bytes);
    const uint64_t readBack = ReadSerialNumber();
    if (readBack != id) {
        throw RecoverableException(fmt::format("SetIdToDevice failed, {}, {}", id, readBack));
    }
}

// Fx3DeviceFeatures

uint32_t Fx3DeviceFeatures::EepromPageSize() const {
    return 512;
}

uint32_t Fx3DeviceFeatures::EepromSizeMax() const {
    return 4096;
}

void Fx3DeviceFeatures::WriteEeprom(uint16_t address, std::vector<uint8_t>& data) {
    KAVRO_CONTRACT(address < EepromSizeMax(), "destination_address < EepromSizeMax()",
                   "eeprom is only {} bytes", EepromSizeMax());
    KAVRO_CONTRACT(address + data.size() <= EepromPageSize(),
                   "( destination_address + data.size() ) <= EepromPageSize()",
                   "eeprom is only {} bytes", EepromPageSize());
    std::vector<uint8_t> command{kWriteEepromCommand, kWriteGuard[0], kWriteGuard[1]};
    PutLittleEndian16(command, address);
    PutLittleEndian16(command, static_cast<uint16_t>(data.size()));
    command.insert(command.end(), data.begin(), data.end());
    KAVRO_CONTRACT(command.size() <= EepromPageSize(), "buffer.size() <= EepromPageSize()",
                   "WriteEeprom cannot write this much data (ep limit) {}", command.size());
    Send(command, nullptr);
    uint8_t acknowledge = 0;
    Receive(&acknowledge, 1, "Write eeprom response read");
    if (acknowledge != 1) {
        throw RecoverableException("EEPROM write was not acknowledged");
    }
}

void Fx3DeviceFeatures::ReadEeprom(uint16_t address, uint8_t* buffer, uint16_t count) {
    KAVRO_CONTRACT(count <= EepromPageSize(), "num_bytes <= EepromPageSize()",
                   "ReadEeprom cannot read this much data (ep limit) {}", count);
    KAVRO_CONTRACT(address < EepromSizeMax(), "starting_address < EepromSizeMax()",
                   "eeprom is only {} bytes", EepromSizeMax());
    KAVRO_CONTRACT(static_cast<uint32_t>(address) + count <= EepromSizeMax(),
                   "( starting_address + num_bytes ) <= EepromSizeMax()", "eeprom is only {} bytes",
                   EepromSizeMax());
    std::vector<uint8_t> command{kReadEepromCommand, kReadGuard[0], kReadGuard[1]};
    PutLittleEndian16(command, address);
    PutLittleEndian16(command, count);
    Send(command, nullptr);
    Receive(buffer, count, nullptr);
}

void Fx3DeviceFeatures::SetVidPid(uint16_t vid, uint16_t pid) {
    std::vector<uint8_t> header{0x43, 0x59, 0x05, 0xB2};
    PutLittleEndian16(header, pid);
    PutLittleEndian16(header, vid);
    WriteEeprom(0, header);
}

std::pair<uint16_t, uint16_t> Fx3DeviceFeatures::GetVidPid() {
    std::array<uint8_t, 8> header{};
    ReadEeprom(0, header.data(), static_cast<uint16_t>(header.size()));
    return {LittleEndian16(&header[6]), LittleEndian16(&header[4])};
}

void Fx3DeviceFeatures::ResetAndReEnumerate() {
    std::vector<uint8_t> command{kResetAndReEnumerateCommand};
    Send(command, nullptr);
}

} // namespace Varnel
