#pragma once

// The UsbDevice of a real device, over libusb: opens the device that a path
// names, claims its first interface, learns its bulk and interrupt
// endpoints, finds the host controller above it (sysfs), and carries out the
// synchronous transfers and the read streams (libusb's asynchronous
// transfers, completed on the shared libusb event thread).
//
// Device paths are those of the devices manager's enumeration:
// "usb-<bus>-<port>[.<port>...]-..." (the rest is not read here).
//
// The object holds no lock: Init and destruction run on the owner's thread
// while no other thread uses the device; transfers on one endpoint come from
// one thread at a time. Failure messages keep the texts the drivers and
// clients know from the original transport.

#include "usb_device/usb_device.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Varnel {

class LibUsbDevice : public UsbDevice {
public:
    LibUsbDevice(std::string devicePath, DeviceType deviceType);
    // Stops every read stream, then releases the interface and the device.
    ~LibUsbDevice() override;

    // Throws UsbPermissionsError when the device cannot be found or opened,
    // UsbUnknownError when its interface cannot be claimed or described.
    void Init() override;
    void ReseedDevice(UsbEndpoint& endpoint) override;
    void Write(UsbEndpoint& endpoint, unsigned char* data, unsigned int length, bool downloadFirmware,
               const char* context) override;
    void Read(UsbEndpoint& endpoint, unsigned char* data, unsigned int length, const char* context) override;
    unsigned int SendControlTransfer(const UsbControlSetupPacket& setup, unsigned char* data, unsigned int length,
                                     uint64_t timeout) override;
    unsigned int BulkRead(UsbEndpoint& endpoint, unsigned char* data, unsigned int length,
                          uint64_t timeout) override;
    void BulkWrite(UsbEndpoint& endpoint, unsigned char* data, unsigned int length, uint64_t timeout) override;
    void ResetEndpoint(UsbEndpoint& endpoint) override;
    unsigned long long StartReadStream(UsbEndpoint& endpoint, ReadStreamOptions options) override;
    void VendorControlWrite(const std::vector<unsigned char>& data, unsigned char request, unsigned char value,
                            unsigned char index) override;
    std::vector<unsigned char> VendorControlRead(unsigned short length, unsigned char request, unsigned char value,
                                                 unsigned char index) override;

    // The largest transfer the host takes (bounded by the usbfs memory
    // limit); 0 until Init, and for a device of type Unknown.
    [[nodiscard]] uint32_t GetMaxTransferSize() const { return mMaxTransferSize; }

    // Asks the device for its device descriptor; false with the reason in
    // *error (when not null) when it does not answer.
    bool TestConnection(std::string* error);

    // Finds the host controller above the device in sysfs; false (outputs
    // untouched) when it cannot.
    bool GetHostControllerName(UsbHostVendor& vendor, std::string& name);

    [[nodiscard]] UsbHostVendor GetHostControllerVendor() const { return mHostControllerVendor; }
    [[nodiscard]] const std::string& GetHostControllerDescription() const { return mHostControllerName; }

    // "<bus>-<port>[.<port>...]" of a device path, as sysfs names the device.
    [[nodiscard]] static std::optional<std::string> LocationFromPath(const std::string& devicePath);

private:
    struct Handle;

    Handle& OpenHandle();
    // Bulk or interrupt transfer by the endpoint's type; returns libusb's result.
    int PipeTransfer(const UsbEndpoint& endpoint, unsigned char* data, unsigned int length, int* transferred,
                     uint64_t timeoutMs);

    std::string mDevicePath;
    std::unique_ptr<Handle> mHandle;
    uint32_t mMaxTransferSize = 0;
    UsbHostVendor mHostControllerVendor = UsbHostVendor::UnknownOther;
    std::string mHostControllerName;
    // The default pipe keeps the last control transfer's timeout for the
    // vendor transfers, which set none of their own (0: no timeout).
    uint64_t mControlTimeoutMs = 0;
};

// The host controller above a device's sysfs folder: the PCI USB controller
// among its ancestors, described by vendor and device name from `pciIds`
// (the PCI id database; ids in hexadecimal when it lacks them), else the
// product text of the root hub. False when no ancestor is a host controller.
bool FindHostControllerInSysfs(const std::filesystem::path& deviceFolder, const std::filesystem::path& pciIds,
                               UsbHostVendor& vendor, std::string& name);

} // namespace Varnel
