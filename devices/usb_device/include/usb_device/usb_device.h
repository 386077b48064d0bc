#pragma once

// The transport every real device driver talks through: one opened USB
// device with its endpoints, synchronous transfers, control transfers and
// continuous bulk read streams that run on threads of their own.
//
// UsbDevice is abstract; LibUsbDevice implements it over libusb and the
// scripted FakeUsbDevice (usb_device_testing) stands in for hardware in tests.
// The devices manager creates one per connected device (shared ownership) and
// hands it to the model's driver.
//
// Transfer operations run synchronously on the calling thread and report
// failure by throwing members of the DeviceError family. They may be called
// from any thread, but transfers on one endpoint must come from one thread at
// a time, and the scrambled Write, Read and ReseedDevice of one device from
// one thread at a time (the scrambler state has no lock).
//
// Read streams: StartReadStream, StopBulkReadStream and StopAllReadStreams
// change the stream map and are called by the device's owner one at a time.
// Each stream runs a request thread (onSpooled) and a read thread (onData,
// onDone); never stop a stream with block_until_stopped from its callbacks.

#include "usb_device/memory_pool.h"
#include "usb_device/usb_host_info.h"
#include "varnel_base/device_type.h"
#include "varnel_base/reflected_enum.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Varnel {

class ReadStreamBackend;
struct ReadStream;

class UsbEndpoint {
public:
    UsbEndpoint() = default;
    UsbEndpoint(uint8_t address, uint16_t maxPacketSize, uint32_t type)
        : mAddress(address), mMaxPacketSize(maxPacketSize), mType(type) {}

    static constexpr uint32_t kBulk = 0;
    static constexpr uint32_t kInterrupt = 1;

    [[nodiscard]] uint8_t Address() const { return mAddress; }
    [[nodiscard]] uint16_t MaxPacketSize() const { return mMaxPacketSize; }
    [[nodiscard]] uint32_t Type() const { return mType; }
    [[nodiscard]] bool In() const { return (mAddress & 0x80) != 0; }
    [[nodiscard]] bool Out() const { return !In(); }

    friend bool operator==(const UsbEndpoint&, const UsbEndpoint&) = default;

private:
    uint8_t mAddress = 0;  // bit 7 set for an IN endpoint
    uint16_t mMaxPacketSize = 0;
    uint32_t mType = 0;  // kBulk or kInterrupt
};

// The setup stage of a control transfer. The request-type byte on the bus is
// direction | requestType | recipient; wLength travels beside the packet.
struct UsbControlSetupPacket {
    uint8_t direction = 0;    // 0x00 host to device, 0x80 device to host
    uint8_t requestType = 0;  // 0x00 standard, 0x20 class, 0x40 vendor
    uint8_t recipient = 0;    // 0 device, 1 interface, 2 endpoint
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;

    [[nodiscard]] uint8_t RequestTypeByte() const
    {
        return static_cast<uint8_t>(direction | requestType | recipient);
    }
    friend bool operator==(const UsbControlSetupPacket&, const UsbControlSetupPacket&) = default;
};

VARNEL_REFLECTED_ENUM(UsbConnectionSpeed, int32_t,
                      USB_FULL_SPEED = 0,
                      USB_HIGH_SPEED = 1,
                      USB_SUPER_SPEED = 2);

struct ReadStreamStatistics {
    // Seconds the request thread waited while the pool was exhausted and there
    // was room for another read.
    double waitSeconds = 0.0;
    uint64_t transfersCompleted = 0;
    uint64_t bytesReceived = 0;
};

class UsbDevice {
public:
    VARNEL_REFLECTED_ENUM(ReadStreamError, int32_t,
                          None = 0,
                          ReadTimeout = 1,
                          ReadTimeoutWithEmptyPool = 2,
                          TransferSubmissionFailure = 3,
                          OnSpooledError = 4,
                          Unknown = 5);

    struct ReadStreamOptions {
        // Bytes per bulk transfer: greater than 0 and at most the host's limit.
        uint32_t transferSize = 0;
        // How long one wait for a transfer lasts.
        uint32_t timeoutMs = 550;
        // At most maxQueuedBytes / transferSize buffers exist at once, and
        // min(that, 128) reads are kept in flight.
        uint64_t maxQueuedBytes = 1073741824;
        // At most memoryPoolBytes / transferSize released buffers are kept.
        uint64_t memoryPoolBytes = 1073741824;
        // false: a wait that times out ends the stream with an error.
        bool retryOnTimeout = true;
        // A timeout this soon after the pool was last found empty is reported
        // as ReadTimeoutWithEmptyPool.
        uint64_t emptyPoolWindowNs = 5000000000;
        // Request thread, once, after the first reads were queued; false ends
        // the stream with OnSpooledError. May be empty.
        std::function<bool()> onSpooled;
        // Read thread, with each completed transfer in order. May be empty.
        std::function<void(Buffer)> onData;
        // Read thread, once, when the stream ends: its first error or None.
        // Must be set.
        std::function<void(ReadStreamError)> onDone;
    };

    explicit UsbDevice(DeviceType deviceType);
    // Derived classes stop all read streams before they free what the
    // streams use.
    virtual ~UsbDevice();

    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // Opens the device, fills the endpoints and the connection speed. Throws
    // UsbPermissionsError when the device cannot be opened, UsbUnknownError
    // or RecoverableException for other failures.
    virtual void Init() = 0;

    // Sends a fresh scrambler seed on the OUT endpoint and restarts the
    // scrambler state. Throws RecoverableException.
    virtual void ReseedDevice(UsbEndpoint& endpoint) = 0;

    // One scrambled command packet on an OUT endpoint. `context` (may be null)
    // goes into the failure message. Throws RecoverableException when the
    // transfer fails or is short.
    virtual void Write(UsbEndpoint& endpoint, unsigned char* data, unsigned int length,
                       bool downloadFirmware, const char* context) = 0;

    // Reads exactly `length` bytes from an IN endpoint and unscrambles them.
    // Throws RecoverableException when the transfer fails or is short.
    virtual void Read(UsbEndpoint& endpoint, unsigned char* data, unsigned int length,
                      const char* context) = 0;

    // Control transfer on the default pipe, wLength = length, timeout in ms.
    // Returns the bytes transferred (at most length). Throws UsbUnknownError
    // when the transfer fails.
    virtual unsigned int SendControlTransfer(const UsbControlSetupPacket& setup, unsigned char* data,
                                             unsigned int length, uint64_t timeout) = 0;

    // Plain bulk read, timeout in ms; may return fewer bytes than asked.
    // Throws UsbUnknownError when the transfer fails.
    virtual unsigned int BulkRead(UsbEndpoint& endpoint, unsigned char* data, unsigned int length,
                                  uint64_t timeout) = 0;

    // Plain bulk write, timeout in ms. Throws UsbUnknownError when it fails
    // and UsbTransferLengthError(length, written) when it is short.
    virtual void BulkWrite(UsbEndpoint& endpoint, unsigned char* data, unsigned int length,
                           uint64_t timeout) = 0;

    // Clears a halt on the endpoint. Throws UsbUnknownError.
    virtual void ResetEndpoint(UsbEndpoint& endpoint) = 0;

    // Starts a continuous bulk read stream on the IN endpoint and returns its
    // id (unique in the process). Throws UsbUnknownError when transferSize is
    // 0 or exceeds the host's limit.
    virtual unsigned long long StartReadStream(UsbEndpoint& endpoint, ReadStreamOptions options) = 0;

    // Vendor OUT control transfer (request type 0x40), wLength = data size.
    // Throws RecoverableException when it fails or is short.
    virtual void VendorControlWrite(const std::vector<unsigned char>& data, unsigned char request,
                                    unsigned char value, unsigned char index) = 0;

    // Vendor IN control transfer (request type 0xC0) of exactly `length` bytes.
    // Throws RecoverableException when it fails or is short.
    virtual std::vector<unsigned char> VendorControlRead(unsigned short length, unsigned char request,
                                                         unsigned char value, unsigned char index) = 0;

    [[nodiscard]] DeviceType GetDeviceType() const { return mDeviceType; }
    [[nodiscard]] std::vector<UsbEndpoint> GetEndpoints() const { return mEndpoints; }

    // The speed Init found, unless VARNEL_USB_OVERRIDE_SPEED names one
    // ("USB_FULL_SPEED", "USB_HIGH_SPEED", "USB_SUPER_SPEED"; read on every
    // call). Any other text throws std::runtime_error "No such value".
    [[nodiscard]] UsbConnectionSpeed GetUsbConnectionSpeed() const;

    // Sets the stream's stop flag; with block_until_stopped also joins its
    // read thread and forgets it. An unknown id does nothing.
    void StopBulkReadStream(unsigned long long id, bool block_until_stopped);
    void StopAllReadStreams();

    // No value for an unknown id; the counters are read one at a time.
    [[nodiscard]] std::optional<ReadStreamStatistics> GetReadStreamStatistics(unsigned long long id) const;

    // The device's memory checksum command. Fatal on Kavro and Kavro16;
    // throws RecoverableException when endpoint 0x01 or 0x81 is missing.
    unsigned char GetDeviceCrc(unsigned short address, unsigned short length);

    // The scrambler's rolling state and spare byte, for the 4-channel driver.
    uint32_t& ScrambleState() { return mScrambleState; }
    uint8_t& ScrambleByte() { return mScrambleByte; }

    // The speed that a set of endpoints implies: bulk endpoints above 64
    // bytes mean high speed, the first above 512 super speed; interrupt
    // endpoints do not count.
    [[nodiscard]] static UsbConnectionSpeed SpeedFromEndpoints(const std::vector<UsbEndpoint>& endpoints);

protected:
    // The packet that goes on the wire for a scrambled Write; advances the
    // scrambler state where the scheme does.
    [[nodiscard]] std::vector<uint8_t> BuildCommandPacket(const uint8_t* data, uint32_t length,
                                                          bool downloadFirmware);
    // Unscrambles a completely received response in place and advances the state.
    void UnscrambleResponse(uint8_t* data, uint32_t length);
    // A fresh random seed packet; the state becomes the seed and the spare
    // byte 0. Throws RecoverableException "Random not seeded" (state unchanged).
    [[nodiscard]] std::vector<uint8_t> BuildSeedPacket();

    // Throws UsbUnknownError "Transfer size exceeds host's limit. limit: {}
    // xfer size: {}", or "Transfer size must be greater than 0".
    static void CheckStreamTransferSize(uint32_t transferSize, uint32_t limit);

    // Runs a read stream over `backend` and records it; returns its id.
    // The caller has checked the transfer size.
    unsigned long long StartReadStreamOn(const UsbEndpoint& endpoint, ReadStreamOptions options,
                                         std::unique_ptr<ReadStreamBackend> backend,
                                         UsbHostVendor hostVendor, std::string hostName);

    std::vector<UsbEndpoint> mEndpoints;
    UsbConnectionSpeed mUsbConnectionSpeed = UsbConnectionSpeed::USB_FULL_SPEED;
    DeviceType mDeviceType;

private:
    std::unordered_map<uint64_t, std::unique_ptr<ReadStream>> mReadStreams;

    uint32_t mScrambleKey;
    uint32_t mScrambleState;
    uint8_t mScrambleByte = 0;
};

// One compare-and-exchange from None: the first error of a stream wins and is
// logged once ("ReadStream Error: {}"); later ones are dropped.
void SetErrorIfNotSet(std::atomic<UsbDevice::ReadStreamError>& error, UsbDevice::ReadStreamError value);

} // namespace Varnel
