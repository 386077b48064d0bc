#pragma once

// A scripted stand-in for a USB device, for the tests of everything that
// talks through UsbDevice (drivers, firmware download, devices manager).
//
// Every call is recorded as a UsbCall. Replies come first from the queue of
// the call's kind (QueueReply), then from the responder (SetResponder), else
// the default: writes move every byte, reads deliver zeros of the asked
// length. A reply may carry an exception to throw instead.
//
// The scrambled Write, ReseedDevice and Read run the real scrambler against a
// device-side copy of the state, as the firmware would: a Write is recorded
// with the command the device decoded, and a Read reply's plain bytes are
// scrambled on the device side and unscrambled by the host side, so the two
// states must stay in step for the driver to read back what was queued.
//
// Read streams run the real read-stream engine over a fake asynchronous
// backend: each submitted read asks the stream source (SetStreamSource) how
// it ends. Without a source every read stays pending, like a device that
// sends nothing. An endpoint named to UseStreamFeed instead completes its
// reads, in order, with the transfers FeedStream queues for it, whenever
// they come.
//
// Thread safety: the script and the call log have their own lock; the
// stream source runs on the stream's request thread.

#include "usb_device/usb_device.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace Varnel::Testing {

enum class UsbCallKind {
    Write,
    Read,
    Reseed,
    BulkRead,
    BulkWrite,
    Control,
    VendorWrite,
    VendorRead,
    ResetEndpoint,
};

struct UsbCall {
    UsbCallKind kind = UsbCallKind::Write;
    uint8_t endpoint = 0;  // 0 for control transfers
    // Write and Reseed: the command (seed) as the device decoded it; other
    // writes: the bytes sent; reads: the plain bytes delivered.
    std::vector<uint8_t> data;
    // Write, Reseed and Read: the bytes on the wire.
    std::vector<uint8_t> wire;
    bool downloadFirmware = false;
    UsbControlSetupPacket setup;  // control transfers
    uint32_t length = 0;          // the length the caller asked for
    uint64_t timeoutMs = 0;       // where the call has one
    std::string context;
};

struct UsbReply {
    // Reads: the plain bytes the device answers (cut to the asked length).
    std::vector<uint8_t> data;
    // Bytes the transfer moved; default: every byte of a write, data's
    // length (at most the asked one) for a read.
    std::optional<uint32_t> transferred;
    // Thrown instead of completing the transfer.
    std::exception_ptr error;

    template <typename E>
    static UsbReply Throw(E exception)
    {
        UsbReply reply;
        reply.error = std::make_exception_ptr(std::move(exception));
        return reply;
    }
};

// How one read of a stream ends.
struct FakeRead {
    enum class Kind {
        Complete,        // completes at once with `bytes`
        Pending,         // never completes (until the stream aborts it)
        TransferFailed,  // completes with an error
        WaitFailed,      // waiting for it fails
        Refused,         // the submission is refused
    };
    Kind kind = Kind::Pending;
    uint32_t bytes = 0;

    static FakeRead Complete(uint32_t bytes) { return {Kind::Complete, bytes}; }
    static FakeRead Pending() { return {Kind::Pending, 0}; }
};

// Decides each stream read in submission order (index from 0 over the
// stream's life); may fill the buffer.
using FakeStreamSource = std::function<FakeRead(uint64_t index, std::span<uint8_t> buffer)>;

// Counters of the fake backend, shared by all streams of one device.
struct FakeStreamCounters {
    uint64_t submitted = 0;
    uint64_t aborts = 0;
    uint64_t resets = 0;
};

class FakeUsbDevice : public UsbDevice {
public:
    static constexpr uint32_t kDefaultMaxTransferSize = 4 * 1024 * 1024;

    FakeUsbDevice(DeviceType deviceType, std::vector<UsbEndpoint> endpoints,
                  uint32_t maxTransferSize = kDefaultMaxTransferSize);
    ~FakeUsbDevice() override;

    // Sets the endpoints given to the constructor and the speed they imply;
    // throws the error set with SetInitError.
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

    [[nodiscard]] uint32_t GetMaxTransferSize() const { return mMaxTransferSize; }

    // --- Script -------------------------------------------------------------

    void QueueReply(UsbCallKind kind, UsbReply reply);
    void SetResponder(std::function<UsbReply(const UsbCall&)> responder);
    void SetInitError(std::exception_ptr error);
    void SetStreamSource(FakeStreamSource source);
    // Streams started afterwards on this endpoint take their reads from
    // FeedStream, not from the stream source.
    void UseStreamFeed(uint8_t endpointAddress);
    // Queues one transfer for the fed endpoint: the next read completes with
    // it (cut to the read's length). Any thread.
    void FeedStream(uint8_t endpointAddress, std::vector<uint8_t> transfer);
    // The host's cap on bytes in flight, as usbfs has one (0: none).
    void SetStreamInFlightLimit(uint64_t bytes);
    void SetHostController(UsbHostVendor vendor, std::string name);

    // --- Observation --------------------------------------------------------

    [[nodiscard]] std::vector<UsbCall> Calls() const;
    [[nodiscard]] std::vector<UsbCall> CallsOf(UsbCallKind kind) const;
    void ClearCalls();
    [[nodiscard]] FakeStreamCounters StreamCounters() const;
    // The device side's rolling scrambler state.
    [[nodiscard]] uint32_t DeviceScrambleState() const;

private:
    struct Shared;

    UsbReply NextReply(const UsbCall& call);
    void Record(UsbCall call);

    std::vector<UsbEndpoint> mConfiguredEndpoints;
    uint32_t mMaxTransferSize;
    std::shared_ptr<Shared> mShared;
};

} // namespace Varnel::Testing
