#include "kavro_interface/fpga_features.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace Varnel {

FpgaDeviceFeatures::FpgaDeviceFeatures(std::shared_ptr<UsbDevice> usbDevice,
                                       UsbEndpoint commandOut, UsbEndpoint commandIn)
    : mUsbDevice(std::move(usbDevice)),
      mCommandOutEndpoint(commandOut),
      mCommandInEndpoint(commandIn) {}

FpgaDeviceFeatures::~FpgaDeviceFeatures() = default;

bool FpgaDeviceFeatures::IsProModel() const {
    const DeviceType type = mUsbDevice->GetDeviceType();
    return type == DeviceType::KavroPro8 || type == DeviceType::KavroPro16;
}

void FpgaDeviceFeatures::SendRegisterWrite(const RegisterWrites& writes, std::size_t begin,
                                           std::size_t count, const char* label) {
    std::vector<uint8_t> command{kWriteRegistersCommand, static_cast<uint8_t>(count)};
    for (std::size_t i = begin; i < begin + count; ++i) {
        command.push_back(writes[i].first);
        command.push_back(writes[i].second);
    }
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<unsigned int>(command.size()),
                      false, label);
}

void FpgaDeviceFeatures::WriteRegister(uint8_t address, uint8_t value, const char* label) {
    RegisterWrites writes{{address, value}};
    WriteRegisters(writes, label);
}

void FpgaDeviceFeatures::WriteRegisters(RegisterWrites& writes, const char* label) {
    if (writes.empty()) {
        return;
    }
    if (writes.size() > kMaxRegistersPerWrite) {
        AssertionFailed("num_registers < 32", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                        "too many registers for single write command");
    }
    SendRegisterWrite(writes, 0, writes.size(),
                      label != nullptr ? label : "FpgaDeviceFeatures::WriteRegisters");
}

void ProFpgaDeviceFeatures::WriteRegisters(RegisterWrites& writes, const char* label) {
    const char* name = label != nullptr ? label : "ProFpgaDeviceFeatures::WriteRegisters";
    for (std::size_t begin = 0; begin < writes.size(); begin += kMaxRegistersPerWrite) {
        const std::size_t count = std::min(kMaxRegistersPerWrite, writes.size() - begin);
        SendRegisterWrite(writes, begin, count, name);
        uint8_t response = 0;
        mUsbDevice->Read(mCommandInEndpoint, &response, 1, "write register response check");
        if (response != 0) {
            throw RecoverableException("Failed to write registers");
        }
    }
}

uint8_t FpgaDeviceFeatures::ReadRegister(uint8_t address, const char* label) {
    const char* name = label != nullptr ? label : "FpgaDeviceFeatures::ReadRegister";
    std::vector<uint8_t> command{kReadRegistersCommand, 0x01, address};
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<unsigned int>(command.size()),
                      false, name);
    uint8_t value = 0;
    mUsbDevice->Read(mCommandInEndpoint, &value, 1, name);
    return value;
}

std::vector<uint8_t> FpgaDeviceFeatures::ReadRegisters(std::vector<uint8_t>& addresses,
                                                       const char* label) {
    if (addresses.empty() || addresses.size() > kMaxRegistersPerRead) {
        VARNEL_FAIL("Invalid number of registers");
    }
    const char* name = label != nullptr ? label : "FpgaDeviceFeatures::ReadRegisters";
    std::vector<uint8_t> command{kReadRegistersCommand, static_cast<uint8_t>(addresses.size())};
    command.insert(command.end(), addresses.begin(), addresses.end());
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<unsigned int>(command.size()),
                      false, name);
    std::vector<uint8_t> values(addresses.size());
    mUsbDevice->Read(mCommandInEndpoint, values.data(), static_cast<unsigned int>(values.size()),
                     name);
    return values;
}

void FpgaDeviceFeatures::WriteRegisterBit(unsigned char address, unsigned char value,
                                          unsigned char bit, const char* label) {
    if (bit > 7) {
        VARNEL_FAIL("Invalid offset value");
    }
    const uint8_t current = ReadRegister(address, label);
    const auto mask = static_cast<uint8_t>(1U << bit);
    uint8_t updated = 0;
    if (value == 1) {
        updated = static_cast<uint8_t>(current | mask);
    } else if (value == 0) {
        updated = static_cast<uint8_t>(current & ~mask);
    } else {
        VARNEL_FAIL("Trying to write an invalid bit value to register");
    }
    WriteRegister(address, updated, label);
}

void FpgaDeviceFeatures::WriteConfigurationData(const unsigned char* data, unsigned int length) {
    const bool pro = IsProModel();
    unsigned int largest = 62;
    if (pro) {
        largest = mUsbDevice->GetUsbConnectionSpeed() == UsbConnectionSpeed::USB_SUPER_SPEED ? 1021
                                                                                              : 509;
    }
    if (length > largest) {
        VARNEL_FAIL("WriteConfigurationData does not support lengths larger than 62/509");
    }
    std::vector<uint8_t> command{kConfigurationDataCommand, static_cast<uint8_t>(length & 0xFF)};
    if (pro) {
        command.push_back(static_cast<uint8_t>(length >> 8));
    }
    command.insert(command.end(), data, data + length);
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<unsigned int>(command.size()),
                      true, "FpgaDeviceFeatures::WriteConfigurationData");
    if (pro) {
        uint8_t response = 0;
        mUsbDevice->Read(mCommandInEndpoint, &response, 1, "WriteConfigurationData response");
        if (response != 0) {
            throw RecoverableException("Failed to write configuration data");
        }
    }
}

void FpgaDeviceFeatures::ResetFpga() {
    std::vector<uint8_t> command{kResetFpgaCommand};
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), 1, false, "FpgaDeviceFeatures::ResetFpga");
    if (IsProModel()) {
        uint8_t response = 0;
        mUsbDevice->Read(mCommandInEndpoint, &response, 1, "ResetFpga response");
        if (response != 0) {
            throw RecoverableException("Failed to reset fpga");
        }
    }
}

void FpgaDeviceFeatures::DownloadBitstream(std::span<const uint8_t> bitstream,
                                           std::function<void(bool, double)> progress,
                                           double progressStart) {
    const auto start = std::chrono::steady_clock::now();
    ResetFpga();
    std::size_t section = 62;
    if (IsProModel()) {
        section = mUsbDevice->GetUsbConnectionSpeed() == UsbConnectionSpeed::USB_SUPER_SPEED ? 1020
                                                                                              : 508;
    }
    const std::size_t total = bitstream.size();
    std::size_t remaining = total;
    std::size_t offset = 0;
    uint64_t count = 0;
    while (remaining > section) {
        WriteConfigurationData(bitstream.data() + offset, static_cast<unsigned int>(section));
        offset += section;
        remaining -= section;
        if (progress) {
            const double sent = 1.0 - static_cast<double>(remaining) / static_cast<double>(total);
            progress(false, sent * (1.0 - progressStart) + progressStart);
        }
        ++count;
    }
    if (remaining > 0) {
        WriteConfigurationData(bitstream.data() + offset, static_cast<unsigned int>(remaining));
    }
    if (progress) {
        progress(true, 1.0);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    VARNEL_LOG_INFO(LoggerHandle{}, "Bitstream download took {:f} seconds, over {} sections.",
                    seconds, count);
}

} // namespace Varnel
