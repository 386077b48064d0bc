#include "libusb_context.h"

#include "base_device/device_error.h"
#include "varnel_base/utilities.h"

#include <fmt/core.h>

#include <mutex>
#include <string>

namespace Varnel {

std::shared_ptr<LibUsbContext> LibUsbContext::Acquire()
{
    static std::mutex mutex;  // guards shared
    static std::weak_ptr<LibUsbContext> shared;
    std::lock_guard lock(mutex);
    auto context = shared.lock();
    if (!context) {
        context = std::make_shared<LibUsbContext>();
        shared = context;
    }
    return context;
}

LibUsbContext::LibUsbContext()
{
    const int result = libusb_init(&mContext);
    if (result != LIBUSB_SUCCESS) {
        mContext = nullptr;
        throw UsbUnknownError(fmt::format("libusb_init failed; {}", LibUsbErrorText(result)));
    }
    mEventThread = std::thread([this] {
        Utilities::SetCurrentThreadName("UsbEvents");
        timeval slice{0, 100000};
        while (!mStop.load(std::memory_order_acquire)) {
            libusb_handle_events_timeout_completed(mContext, &slice, nullptr);
        }
    });
}

LibUsbContext::~LibUsbContext()
{
    mStop.store(true, std::memory_order_release);
    libusb_interrupt_event_handler(mContext);
    mEventThread.join();
    libusb_exit(mContext);
}

std::string LibUsbErrorText(int code)
{
    return fmt::format("{} ({})", libusb_error_name(code), libusb_strerror(code));
}

} // namespace Varnel
