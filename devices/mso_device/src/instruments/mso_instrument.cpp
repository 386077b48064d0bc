/*
 * Keeps the first error an instrument reports and passes it on to the instrument and its
 * registered callbacks. Later errors are dropped, so both are notified once at most.
 */
#include "mso_device/instruments/mso_instrument.h"

#include "mso_device/instruments/mso_instrument_device.h"

#include <utility>

namespace Varnel {

MsoInstrumentDevice::~MsoInstrumentDevice() = default;

MsoInstrument::MsoInstrument()
    : mErrorCallbacks(std::make_shared<ErrorCallbacks>())
{
}

MsoInstrument::~MsoInstrument() = default;

void MsoInstrument::FlushPendingData() {}

void MsoInstrument::EndBackgroundWork() {}

void MsoInstrument::ReportError(MsoInstrumentError error)
{
    {
        std::lock_guard lock(mErrorMutex);
        mHasError.store(true, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (mError.has_value()) {
            return;
        }
        mError = error;
    }
    // Runs after the lock is released, so handlers and callbacks can call GetError without locking
    // mErrorMutex a second time.
    HandleError();
    mErrorCallbacks->InvokeCallbacks(error);
}

bool MsoInstrument::HasError() const
{
    return mHasError.load(std::memory_order_acquire);
}

std::optional<MsoInstrumentError> MsoInstrument::GetError() const
{
    std::lock_guard lock(mErrorMutex);
    return mError;
}

Graph::RegistrationHandle MsoInstrument::RegisterErrorCallback(ErrorCallback callback)
{
    return mErrorCallbacks->RegisterCallback(std::move(callback));
}

} // namespace Varnel
