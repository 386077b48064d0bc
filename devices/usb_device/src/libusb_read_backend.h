#pragma once

// The read-stream engine over libusb's asynchronous transfers. Completions
// arrive on the libusb event thread; a cancelled transfer is waited for until
// its completion has run, so its buffer is never freed under the kernel.

#include "libusb_context.h"
#include "usb_device/read_stream_backend.h"
#include "usb_device/usb_device.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Varnel {

class LibUsbReadBackend : public ReadStreamBackend {
public:
    // `usbfsLimitBytes`: the kernel's cap on memory in flight (0: none).
    LibUsbReadBackend(std::shared_ptr<LibUsbContext> context, libusb_device_handle* handle, UsbEndpoint endpoint,
                      uint64_t usbfsLimitBytes);
    ~LibUsbReadBackend() override;

    void Prepare(uint32_t slotCount) override;
    [[nodiscard]] uint32_t MaxReadsInFlight(uint32_t transferSize) const override;
    [[nodiscard]] std::optional<std::string> Submit(uint32_t slot, uint8_t* buffer, uint32_t length) override;
    [[nodiscard]] WaitResult Wait(uint32_t slot, std::chrono::milliseconds timeout) override;
    [[nodiscard]] std::optional<std::string> AbortAll() override;
    [[nodiscard]] std::optional<std::string> Reset() override;
    void Interrupt() override;

private:
    struct Slot {
        LibUsbReadBackend* owner = nullptr;
        libusb_transfer* transfer = nullptr;
        bool inFlight = false;   // submitted, completion not yet run
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
        int actualLength = 0;
    };

    static void LIBUSB_CALL OnComplete(libusb_transfer* transfer);

    std::shared_ptr<LibUsbContext> mContext;
    libusb_device_handle* mHandle;
    UsbEndpoint mEndpoint;
    uint64_t mUsbfsLimitBytes;

    std::mutex mMutex;  // guards the slots' state
    std::condition_variable mCompleted;
    std::vector<std::unique_ptr<Slot>> mSlots;
    bool mInterrupted = false;
};

} // namespace Varnel
