#pragma once

// The MSO's bulk-stream intake: received transfers queue up in an
// MsoBufferQueue, and a run of the processing task cuts the complete packets
// off the front, checks each header and hands each data packet's payload to
// a dispatch function, then calls the flush function once. No sample byte
// is copied: payloads are span lists over the received transfers.
//
// The MsoDevice owns one; the bulk stream's thread calls Push, the device's
// "MsoProcessUsbData" task calls Process (one run at a time), and the device
// calls DumpAfterFailure and Stop after a failed run. The counters are read
// from any thread.
//
// State: running -> stopped (Stop, after the first failure; never left).
// A transfer whose length is not a multiple of 4 cannot be cut into header
// words: it is kept aside, nothing after it is queued, and the next run
// fails with MsoMalformedData once the packets before it are handed on.
//
// Lock: mMutex guards the queue, the two kept packets and the refused
// transfer. It is never held while dispatch or flush run.

#include "mso_device/device/mso_buffer_queue.h"
#include "mso_device/device/mso_device_state.h"
#include "mso_device/instruments/mso_data.h"

#include "task_executor/task_handle.h"
#include "usb_device/memory_pool.h"
#include "varnel_base/shared_span.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace Varnel {

class MsoStreamIntake {
public:
    static constexpr uint16_t kMaxPacketBytes = 16384;
    static constexpr uint64_t kMaxDumpBytes = 32768;

    using Dispatch = std::function<void(MsoDataHeader header, SharedSpanList payload)>;
    using Flush = std::function<void()>;

    // Why a run stopped: the text to log and report, and the error state.
    struct Failure {
        std::string mMessage;
        MsoErrorState::MsoStateError mState;
    };

    // Queues one bulk transfer (bulk stream thread). After Stop, or after a
    // refused transfer, transfers are dropped.
    void Push(Buffer buffer);

    // One run: disables `task` under the lock before each look at the queue
    // (a Push after that point finds it disabled and the caller enables it
    // again), hands on every complete packet, then flushes. A framing
    // error, a DeviceError (or other exception) from dispatch, or a refused
    // transfer ends the run without a flush and is returned; nothing is
    // thrown. Stopped: only disables the task.
    [[nodiscard]] std::optional<Failure> Process(Tasks::TaskHandle& task, const Dispatch& dispatch,
                                                 const Flush& flush);

    // Logs the last two packets and up to kMaxDumpBytes of the queue (which
    // leave it), and the refused transfer if there is one.
    void DumpAfterFailure();
    void Stop() { mStopped.store(true, std::memory_order_release); }
    [[nodiscard]] bool IsStopped() const { return mStopped.load(std::memory_order_acquire); }

    // GPIF timeout packets count in both.
    [[nodiscard]] uint64_t PacketsReceived() const { return mPacketsReceived.load(std::memory_order_relaxed); }
    [[nodiscard]] uint64_t GpifTimeoutPacketsReceived() const
    {
        return mGpifTimeoutPacketsReceived.load(std::memory_order_relaxed);
    }

private:
    mutable std::mutex mMutex;  // guards mQueue, mPreviousPacket, mCurrentPacket, mRefusedTransfer
    MsoBufferQueue mQueue;
    // The last two packets taken off the queue, header words included.
    SharedSpanList mPreviousPacket;
    SharedSpanList mCurrentPacket;
    std::optional<Buffer> mRefusedTransfer;
    std::atomic<bool> mStopped{false};
    std::atomic<uint64_t> mPacketsReceived{0};
    std::atomic<uint64_t> mGpifTimeoutPacketsReceived{0};
};

} // namespace Varnel
