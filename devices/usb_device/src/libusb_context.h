#pragma once

// The process's libusb context with its event thread, which completes the
// asynchronous transfers of every read stream. Shared by the open devices;
// the thread runs while one of them holds the context.

#include <libusb.h>

#include <atomic>
#include <memory>
#include <thread>

namespace Varnel {

class LibUsbContext {
public:
    // The shared context, made on first use and kept while referenced.
    // Throws UsbUnknownError when libusb cannot start.
    [[nodiscard]] static std::shared_ptr<LibUsbContext> Acquire();

    LibUsbContext();
    ~LibUsbContext();
    LibUsbContext(const LibUsbContext&) = delete;
    LibUsbContext& operator=(const LibUsbContext&) = delete;

    [[nodiscard]] libusb_context* Get() const { return mContext; }

private:
    libusb_context* mContext = nullptr;
    std::atomic<bool> mStop{false};
    std::thread mEventThread;
};

// libusb's name of an error code ("LIBUSB_ERROR_TIMEOUT").
[[nodiscard]] std::string LibUsbErrorText(int code);

} // namespace Varnel
