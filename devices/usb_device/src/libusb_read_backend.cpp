/*
 * Keeps one libusb transfer per slot and turns libusb's callback-driven completions into blocking
 * waits. Prepare allocates the slots, Submit hands a slot's transfer to libusb, OnComplete stores
 * the outcome from the event thread, and Wait reads it back. The inFlight flag, guarded by mMutex
 * and signalled through mCompleted, links the two sides. Prepare must come before Submit or Wait,
 * and AbortAll before the buffers go away.
 */
#include "libusb_read_backend.h"

#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <limits>

namespace Varnel {

namespace {

const char* TransferStatusText(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return "completed";
    case LIBUSB_TRANSFER_ERROR:
        return "transfer error";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "timed out";
    case LIBUSB_TRANSFER_CANCELLED:
        return "cancelled";
    case LIBUSB_TRANSFER_STALL:
        return "stall";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "no device";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "overflow";
    }
    return "unknown status";
}

} // namespace

LibUsbReadBackend::LibUsbReadBackend(std::shared_ptr<LibUsbContext> context, libusb_device_handle* handle,
                                     UsbEndpoint endpoint, uint64_t usbfsLimitBytes)
    : mContext(std::move(context)), mHandle(handle), mEndpoint(endpoint), mUsbfsLimitBytes(usbfsLimitBytes)
{
}

LibUsbReadBackend::~LibUsbReadBackend()
{
    // The stream aborted and waited for every transfer before it let go.
    for (auto& slot : mSlots) {
        // libusb forbids freeing an active transfer, so one still in flight is left alone.
        if (slot->transfer != nullptr && !slot->inFlight) {
            libusb_free_transfer(slot->transfer);
        }
    }
}

void LibUsbReadBackend::Prepare(uint32_t slotCount)
{
    std::lock_guard lock(mMutex);
    mSlots.clear();
    for (uint32_t i = 0; i < slotCount; ++i) {
        // Allocated separately because libusb receives the slot's address as user_data, and it
        // must not move when the vector grows.
        auto slot = std::make_unique<Slot>();
        slot->owner = this;
        // A failed allocation leaves a null pointer here, which Submit reports.
        slot->transfer = libusb_alloc_transfer(0);
        mSlots.push_back(std::move(slot));
    }
}

uint32_t LibUsbReadBackend::MaxReadsInFlight(uint32_t transferSize) const
{
    if (mUsbfsLimitBytes == 0 || transferSize == 0) {
        return std::numeric_limits<uint32_t>::max();
    }
    // A 16 MiB limit with 1 MiB transfers gives 16 reads; a transfer larger than the whole limit
    // still gives 1.
    return static_cast<uint32_t>(std::max<uint64_t>(1, mUsbfsLimitBytes / transferSize));
}

std::optional<std::string> LibUsbReadBackend::Submit(uint32_t slot, uint8_t* buffer, uint32_t length)
{
    // Held across the submission because the transfer may complete on the event thread before this
    // method returns. OnComplete then waits until inFlight is true; otherwise its false could be
    // overwritten and the slot would look pending for good.
    std::lock_guard lock(mMutex);
    Slot& entry = *mSlots.at(slot);
    if (entry.transfer == nullptr) {
        return std::string("libusb_alloc_transfer failed");
    }
    if (mEndpoint.Type() == UsbEndpoint::kInterrupt) {
        // The final 0 turns off libusb's own timeout, here and in the bulk case, so a read that
        // outlasts Wait stays submitted.
        libusb_fill_interrupt_transfer(entry.transfer, mHandle, mEndpoint.Address(), buffer, static_cast<int>(length),
                                       &LibUsbReadBackend::OnComplete, &entry, 0);
    } else {
        libusb_fill_bulk_transfer(entry.transfer, mHandle, mEndpoint.Address(), buffer, static_cast<int>(length),
                                  &LibUsbReadBackend::OnComplete, &entry, 0);
    }
    const int result = libusb_submit_transfer(entry.transfer);
    if (result != LIBUSB_SUCCESS) {
        return LibUsbErrorText(result);
    }
    entry.inFlight = true;
    return std::nullopt;
}

void LIBUSB_CALL LibUsbReadBackend::OnComplete(libusb_transfer* transfer)
{
    auto* slot = static_cast<Slot*>(transfer->user_data);
    LibUsbReadBackend* owner = slot->owner;
    {
        std::lock_guard lock(owner->mMutex);
        slot->inFlight = false;
        slot->status = transfer->status;
        slot->actualLength = transfer->actual_length;
    }
    owner->mCompleted.notify_all();
}

ReadStreamBackend::WaitResult LibUsbReadBackend::Wait(uint32_t slot, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mMutex);
    Slot& entry = *mSlots.at(slot);
    mCompleted.wait_for(lock, timeout, [&] { return !entry.inFlight || mInterrupted; });
    // An interrupted wait looks like a timeout, while a read that has already completed is still
    // delivered. mInterrupted is never cleared, so later waits on pending slots return at once.
    if (entry.inFlight) {
        return {WaitStatus::TimedOut, 0, "LIBUSB_ERROR_TIMEOUT"};
    }
    if (entry.status != LIBUSB_TRANSFER_COMPLETED) {
        return {WaitStatus::TransferFailed, 0, TransferStatusText(entry.status)};
    }
    return {WaitStatus::Completed, static_cast<uint32_t>(entry.actualLength), {}};
}

std::optional<std::string> LibUsbReadBackend::AbortAll()
{
    std::optional<std::string> failure;
    std::unique_lock lock(mMutex);
    for (auto& slot : mSlots) {
        if (slot->inFlight) {
            const int result = libusb_cancel_transfer(slot->transfer);
            // NOT_FOUND means the transfer has already finished or is already being cancelled, so
            // it is no failure. Only the first real failure is kept, and the loop goes on to
            // cancel the rest.
            if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_FOUND && !failure) {
                failure = LibUsbErrorText(result);
            }
        }
    }
    // Every cancelled transfer completes on the event thread; its buffer may
    // only be reused or freed after that.
    const auto allDone = [&] {
        return std::none_of(mSlots.begin(), mSlots.end(), [](const auto& slot) { return slot->inFlight; });
    };
    // The wait releases mMutex, which OnComplete needs to clear inFlight. It has no overall limit
    // and ends only when no slot is in flight.
    while (!mCompleted.wait_for(lock, std::chrono::seconds(1), allDone)) {
        VARNEL_LOG_WARN(Loggers::usb, "Waiting for cancelled transfers on endpoint 0x{:x} to complete",
                        mEndpoint.Address());
    }
    return failure;
}

void LibUsbReadBackend::Interrupt()
{
    {
        std::lock_guard lock(mMutex);
        // Changed under the mutex so that a waiter cannot miss it between testing its condition
        // and going to sleep.
        mInterrupted = true;
    }
    mCompleted.notify_all();
}

std::optional<std::string> LibUsbReadBackend::Reset()
{
    const int result = libusb_clear_halt(mHandle, mEndpoint.Address());
    if (result != LIBUSB_SUCCESS) {
        return LibUsbErrorText(result);
    }
    return std::nullopt;
}

} // namespace Varnel
