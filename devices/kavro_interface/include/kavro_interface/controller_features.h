#pragma once

// The vendor commands of a Kavro device's USB controller, sent on the
// device's command endpoints: reading and writing its boot EEPROM, a one-byte
// query and (FX3 only) a reset with re-enumeration. Fx2DeviceFeatures serves
// the Kavro, Kavro16, Kavro4 and Kavro8, Fx3DeviceFeatures the two Pro models.
//
// EEPROM layout: bytes 0-7 the controller's boot header (SetVidPid), bytes
// 8-15 the device's 64-bit serial number, little-endian.
//
// Owned by the model driver (LogicAnalyzerDevice::mControllerFeatures) and
// used only from the thread that initializes or configures the device:
// commands and replies are strictly paired on the command endpoints, so one
// object (or the same endpoints) must not be used by two threads at a time.
// Sizes and addresses beyond the EEPROM's geometry are caller contracts
// (assertion failures); USB failures are the USB layer's DeviceError
// exceptions and propagate.

#include "usb_device/usb_device.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Varnel {

class Fx2DeviceFeatures {
public:
    // Command bytes and the guard bytes that follow the EEPROM commands; the
    // controller firmware checks the guards before it touches the EEPROM.
    static constexpr uint8_t kWriteEepromCommand = 0x06;
    static constexpr uint8_t kReadEepromCommand = 0x07;
    static constexpr uint8_t kReadControllerByteCommand = 0x82;
    static constexpr uint8_t kResetAndReEnumerateCommand = 0x7C;
    static constexpr uint8_t kReadGuard[2] = {0x5A, 0xA5};
    static constexpr uint8_t kWriteGuard[2] = {0xC3, 0x3C};

    Fx2DeviceFeatures(std::shared_ptr<UsbDevice> usbDevice, UsbEndpoint commandOut,
                      UsbEndpoint commandIn);
    virtual ~Fx2DeviceFeatures();
    Fx2DeviceFeatures(const Fx2DeviceFeatures&) = delete;
    Fx2DeviceFeatures& operator=(const Fx2DeviceFeatures&) = delete;

    // FX2: at most 59 data bytes below address 256, no reply. FX3: within the
    // first 512 bytes, acknowledged; a refused write throws
    // RecoverableException "EEPROM write was not acknowledged".
    virtual void WriteEeprom(uint16_t address, std::vector<uint8_t>& data);
    // At most one page, inside the EEPROM.
    virtual void ReadEeprom(uint16_t address, uint8_t* buffer, uint16_t count);
    // Writes the boot header at address 0; FX2 reads it back and throws
    // RecoverableException "SetVidPid failed" when it differs.
    virtual void SetVidPid(uint16_t vid, uint16_t pid);
    // {vid, pid} from the boot header.
    virtual std::pair<uint16_t, uint16_t> GetVidPid();
    virtual uint8_t ReadControllerByte();
    // FX3 only; the controller leaves the bus and enumerates again. An
    // assertion failure on FX2.
    virtual void ResetAndReEnumerate();
    // The largest transfer one command may carry.
    [[nodiscard]] virtual uint32_t EepromPageSize() const;
    [[nodiscard]] virtual uint32_t EepromSizeMax() const;

    [[nodiscard]] uint64_t ReadSerialNumber();
    // Writes the serial number and reads it back; throws RecoverableException
    // "SetIdToDevice failed, <id>, <read>" when it differs.
    void SetIdToDevice(uint64_t id);

protected:
    void Send(std::vector<uint8_t>& command, const char* label);
    void Receive(uint8_t* buffer, uint32_t length, const char* label);

    std::shared_ptr<UsbDevice> mUsbDevice;
    UsbEndpoint mCommandOutEndpoint;
    UsbEndpoint mCommandInEndpoint;
};

class Fx3DeviceFeatures : public Fx2DeviceFeatures {
public:
    using Fx2DeviceFeatures::Fx2DeviceFeatures;

    void WriteEeprom(uint16_t address, std::vector<uint8_t>& data) override;
    void ReadEeprom(uint16_t address, uint8_t* buffer, uint16_t count) override;
    void SetVidPid(uint16_t vid, uint16_t pid) override;
    std::pair<uint16_t, uint16_t> GetVidPid() override;
    void ResetAndReEnumerate() override;
    [[nodiscard]] uint32_t EepromPageSize() const override;
    [[nodiscard]] uint32_t EepromSizeMax() const override;
};

} // namespace Varnel
