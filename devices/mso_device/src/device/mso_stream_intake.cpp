/*
 * Turns a stream of bulk transfers into whole packets. Push appends transfers to a queue under
 * mMutex, and Process cuts packets off its front by the length in their header word, hands the
 * payloads to dispatch and calls flush once no whole packet is left. Errors come back from Process
 * as a Failure with a message and a state; DumpAfterFailure then logs the last two packets and
 * what is still queued. The mutex is released around dispatch and flush, so Push can go on during
 * both.
 */
#include "mso_device/device/mso_stream_intake.h"

#include "base_device/device_error.h"
#include "varnel_base/print_utils.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace Varnel {

namespace {

// Least significant byte first: 0x04030201 becomes 01 02 03 04.
std::array<uint8_t, 4> WordBytes(uint32_t word)
{
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
            static_cast<uint8_t>(word >> 24)};
}

[[noreturn]] void FailFraming(const std::string& message)
{
    VARNEL_LOG_CRITICAL(Loggers::mso, "{}", message);
    throw DeviceError(message);
}

} // namespace

// After the first refused transfer later ones are dropped, so the queue ends with the bytes that
// came before it.
void MsoStreamIntake::Push(Buffer buffer)
{
    std::lock_guard lock(mMutex);
    if (IsStopped() || mRefusedTransfer) {
        return;
    }
    // Packets are whole 32-bit words; a transfer of 6 bytes, say, would shift the header position
    // of what follows.
    if (buffer.size % 4 != 0) {
        mRefusedTransfer = std::move(buffer);
        return;
    }
    mQueue.PushBack(std::move(buffer));
}

std::optional<MsoStreamIntake::Failure> MsoStreamIntake::Process(Tasks::TaskHandle& task, const Dispatch& dispatch,
                                                                  const Flush& flush)
{
    if (IsStopped()) {
        task.DisableTask();
        return std::nullopt;
    }
    try {
        std::unique_lock lock(mMutex);
        while (true) {
            // Done with mMutex held and before the size is read, so the check below sees each Push
            // that finished earlier.
            task.DisableTask();
            if (mQueue.Size() < 4) {
                break;
            }
            // Peeking leaves the header in the queue, so a packet that is still incomplete is
            // decoded afresh on a later call.
            const uint32_t word = mQueue.PeekFirst4Bytes();
            const uint64_t available = mQueue.Size();
            // Meanwhile Push can only add bytes, so available remains a lower bound as long as
            // nothing else consumes the queue.
            lock.unlock();

            const MsoDataHeader header = DecodeMsoDataHeader(word);
            const std::array<uint8_t, 4> headerBytes = WordBytes(word);
            if (header.mType == MsoDataType::Invalid) {
                VARNEL_LOG_CRITICAL(Loggers::mso, "Invalid MSO data received, first 4 bytes:");
                Utilities::PrintBytes(headerBytes, 4, false);
                throw DeviceError("Received invalid MSO data type");
            }
            if (header.mLength > available) {
                // The code after the loop reads mRefusedTransfer and expects the lock to be held.
                lock.lock();
                break;  // the rest of the packet has not arrived yet
            }
            // The length includes the 4 header bytes: 12 means a payload of 8, and 4 an empty one.
            if (header.mLength < 4 || header.mLength > kMaxPacketBytes || header.mLength % 4 != 0) {
                VARNEL_LOG_CRITICAL(Loggers::mso, "Bad packet length: {}", header.mLength);
                VARNEL_LOG_CRITICAL(Loggers::mso, "Header:");
                Utilities::PrintBytes(headerBytes, 4, false);
                throw DeviceError(fmt::format("Unexpected MSO packet length: {}", header.mLength));
            }
            mPacketsReceived.fetch_add(1, std::memory_order_relaxed);

            // A timeout packet is a bare header. It is counted and kept for the dump, but not
            // dispatched.
            if (header.mType == MsoDataType::GpifTimeout) {
                if (header.mLength != 4) {
                    FailFraming(fmt::format("Unexpected packet length for GPIF timeout packet: {}", header.mLength));
                }
                if (header.mInstrumentId != 0xFF) {
                    FailFraming(
                        fmt::format("Unexpected instrument id for GPIF timeout packet: {}", header.mInstrumentId));
                }
                mGpifTimeoutPacketsReceived.fetch_add(1, std::memory_order_relaxed);
                lock.lock();
                mPreviousPacket = std::exchange(mCurrentPacket, {});
                mCurrentPacket = mQueue.ReadIntoSharedSpanList(4);
                continue;
            }

            lock.lock();
            // Recorded before dispatch, so if dispatch throws, the dump shows the offending packet
            // as the current one.
            mPreviousPacket = std::exchange(mCurrentPacket, {});
            mCurrentPacket = mQueue.ReadIntoSharedSpanList(header.mLength);
            SharedSpanList payload = mCurrentPacket.SharedSubSpan(4, header.mLength - 4U);
            lock.unlock();
            dispatch(header, std::move(payload));
            lock.lock();
        }
        // Checked after the loop, so whole packets received ahead of the refused transfer have
        // been dispatched by now. This return skips flush.
        if (mRefusedTransfer) {
            const std::string message =
                fmt::format("Bulk transfer length is not a multiple of 4: {}", mRefusedTransfer->size);
            lock.unlock();
            VARNEL_LOG_CRITICAL(Loggers::mso, "{}", message);
            return Failure{message, {MsoErrorState::MsoMalformedData{}}};
        }
    } catch (const DeviceError& error) {
        return Failure{error.message(), MsoStateErrorFromException(error)};
    } catch (const std::exception& error) {
        return Failure{error.what(), {MsoErrorState::MsoUnknownError{}}};
    }
    // The lock went out of scope with the try block; an exception from flush leaves Process
    // instead of becoming a Failure.
    flush();
    return std::nullopt;
}

// Copies everything under the lock and prints after releasing it, so slow logging does not block
// Push. The pending bytes it prints, at most kMaxDumpBytes, are taken out of the queue.
void MsoStreamIntake::DumpAfterFailure()
{
    SharedSpanList previous;
    SharedSpanList current;
    SharedSpanList pending;
    uint64_t pendingBytes = 0;
    std::optional<Buffer> refused;
    {
        std::lock_guard lock(mMutex);
        previous = mPreviousPacket;
        current = mCurrentPacket;
        // Read before the queue is drained, so the log can give the full amount next to the part
        // that is printed.
        pendingBytes = mQueue.Size();
        pending = mQueue.ReadIntoSharedSpanList(std::min(pendingBytes, kMaxDumpBytes));
        refused = mRefusedTransfer;
    }
    if (previous.Size() != 0) {
        VARNEL_LOG_CRITICAL(Loggers::mso, "Previous packet ({} bytes):", previous.Size());
        Utilities::PrintBytes(previous, 4, false);
        VARNEL_LOG_CRITICAL(Loggers::mso, "Current packet ({} bytes):", current.Size());
        Utilities::PrintBytes(current, 4, false);
    } else {
        VARNEL_LOG_CRITICAL(Loggers::mso, "No prior packet");
    }
    VARNEL_LOG_CRITICAL(Loggers::mso, "Pending data ({} bytes out of {} total bytes):", pending.Size(), pendingBytes);
    Utilities::PrintBytes(pending, 4, false);
    if (refused) {
        VARNEL_LOG_CRITICAL(Loggers::mso, "Refused transfer ({} bytes):", refused->size);
        Utilities::PrintBytes(gsl::span<const uint8_t>(refused->data.get(), std::min(refused->size, kMaxDumpBytes)), 4,
                              false);
    }
}

} // namespace Varnel
