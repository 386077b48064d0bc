#pragma once

// The FPGA commands of the Kavro16, Kavro8 and Pro models, carried on the
// controller's command endpoints: loading the configuration bitstream in
// sections, resetting the FPGA, and reading and writing its 8-bit registers.
// ProFpgaDeviceFeatures serves the Pro models, whose firmware acknowledges
// register writes.
//
// Owned by the model driver (LogicAnalyzerDevice::mFpgaFeatures) and used
// only from the thread that initializes or configures the device; no lock.
// Commands and replies are paired on the command endpoints, so one object (or
// the controller features on the same endpoints) must not be used by two
// threads at a time. WriteRegisterBit is a read-modify-write of two commands.
//
// A null label names the transfer after the operation. Counts and sizes
// beyond a command's capacity are caller contracts (assertion failures); USB
// failures are the USB layer's DeviceError exceptions and propagate.

#include "usb_device/usb_device.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Varnel {

using RegisterWrites = std::vector<std::pair<uint8_t, uint8_t>>;  // (address, value)

class FpgaDeviceFeatures {
public:
    static constexpr uint8_t kWriteRegistersCommand = 0x80;
    static constexpr uint8_t kReadRegistersCommand = 0x81;
    static constexpr uint8_t kConfigurationDataCommand = 0x7F;
    static constexpr uint8_t kResetFpgaCommand = 0x7E;
    // Pairs one write command carries.
    static constexpr std::size_t kMaxRegistersPerWrite = 31;
    // Addresses one read command carries.
    static constexpr std::size_t kMaxRegistersPerRead = 62;

    FpgaDeviceFeatures(std::shared_ptr<UsbDevice> usbDevice, UsbEndpoint commandOut,
                       UsbEndpoint commandIn);
    virtual ~FpgaDeviceFeatures();
    FpgaDeviceFeatures(const FpgaDeviceFeatures&) = delete;
    FpgaDeviceFeatures& operator=(const FpgaDeviceFeatures&) = delete;

    virtual void WriteRegister(uint8_t address, uint8_t value, const char* label = nullptr);
    // One command; nothing is sent for an empty list; 32 or more pairs is an
    // assertion failure "too many registers for single write command".
    virtual void WriteRegisters(RegisterWrites& writes, const char* label = nullptr);
    virtual uint8_t ReadRegister(uint8_t address, const char* label = nullptr);
    // 1 to 62 addresses, else assertion failure "Invalid number of registers".
    // The values in address order.
    virtual std::vector<uint8_t> ReadRegisters(std::vector<uint8_t>& addresses,
                                               const char* label = nullptr);
    // Resets the FPGA and sends the image in sections, reporting
    // progress(false, fraction) after each full section, with the fraction
    // rising from progressStart to 1, and progress(true, 1.0) at the end.
    virtual void DownloadBitstream(std::span<const uint8_t> bitstream,
                                   std::function<void(bool, double)> progress,
                                   double progressStart);
    // Pro models: a failed reset throws RecoverableException "Failed to reset fpga".
    virtual void ResetFpga();

    // One section of configuration data, at most 62 bytes (Pro models: 509,
    // 1021 at SuperSpeed). Pro models: a refused section throws
    // RecoverableException "Failed to write configuration data".
    void WriteConfigurationData(const unsigned char* data, unsigned int length);
    // Sets (value 1) or clears (value 0) one bit (0-7) of a register.
    void WriteRegisterBit(unsigned char address, unsigned char value, unsigned char bit,
                          const char* label = nullptr);

protected:
    [[nodiscard]] bool IsProModel() const;
    void SendRegisterWrite(const RegisterWrites& writes, std::size_t begin, std::size_t count,
                           const char* label);

    std::shared_ptr<UsbDevice> mUsbDevice;
    UsbEndpoint mCommandOutEndpoint;
    UsbEndpoint mCommandInEndpoint;
};

class ProFpgaDeviceFeatures : public FpgaDeviceFeatures {
public:
    using FpgaDeviceFeatures::FpgaDeviceFeatures;

    // Acknowledged writes; a longer list goes out in commands of 31 pairs,
    // each acknowledged. A refused command throws RecoverableException
    // "Failed to write registers".
    void WriteRegisters(RegisterWrites& writes, const char* label = nullptr) override;
};

} // namespace Varnel
