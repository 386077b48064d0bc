// The MSO device's stream intake: bulk transfers into the intake queue and
// out to the instruments, interrupt records to the mailbox or the log, async
// messages to the log.

#include "mso_device/device/mso_device.h"

#include "mso_device/instruments/mso_instrument.h"

#include "analytics_event/analytics_event.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace Varnel {

namespace {

// Incoming USB data takes three paths here. Bulk transfers are queued by HandleStreamData, which
// wakes a repeating task; that task runs ProcessStreamData, which hands the queued data to the
// instrument whose id is in the header. Interrupt transfers are parsed into a message that goes
// either to the firmware log or to the mailbox. Async transfers are checked and, if they hold
// text, logged. A failure in the bulk path ends with the intake stopped and a StateMessage posted,
// so the change of device state happens on the mailbox thread.
constexpr uint16_t kLogLineEvent = 0xFFFF;
constexpr uint8_t kAsyncText = 2;
constexpr uint8_t kAsyncBinary = 1;

// Little-endian reads from one transfer; failures throw SerializationError.
class TransferReader {
public:
    explicit TransferReader(const Buffer& buffer) : mData(buffer.data.get()), mSize(buffer.size) {}

    template <typename T>
    T Read()
    {
        // The check compares against the bytes left instead of adding to the position. mPosition
        // never passes mSize, so the subtraction cannot wrap, and a failed read leaves the
        // position where it was.
        if (mSize - mPosition < sizeof(T)) {
            throw SerializationError(fmt::format("Read: Reached end of data, position={}, size={}", mPosition, mSize));
        }
        uint64_t value = 0;
        // Assembling the value byte by byte makes the result independent of the host's byte order
        // and of alignment. The bytes 0x34 0x12 read as uint16_t give 0x34 | (0x12 << 8) = 0x1234.
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<uint64_t>(mData[mPosition + i]) << (8 * i);
        }
        mPosition += sizeof(T);
        return static_cast<T>(value);
    }

    // The next `count` bytes as a view.
    std::string_view ReadText(uint64_t count)
    {
        // The count can come straight from a length field in the transfer, so it must be compared
        // with the bytes left. An addition such as mPosition + count could overflow for a huge
        // count and pass.
        if (mSize - mPosition < count) {
            throw SerializationError(fmt::format("ReadSpan: Reached end of data, count={}, position={}, size={}",
                                                 count, mPosition, mSize));
        }
        const std::string_view text(reinterpret_cast<const char*>(mData + mPosition), count);
        mPosition += count;
        return text;
    }

    [[nodiscard]] uint64_t Position() const { return mPosition; }

private:
    // Borrowed from the Buffer given to the constructor. The buffer must outlive the reader and
    // the views that ReadText returns.
    const uint8_t* mData;
    uint64_t mSize;
    uint64_t mPosition = 0;
};

void LogFirmwareLine(uint8_t level, uint8_t thread, std::string_view text)
{
    // Levels 1 and 2 share the critical severity and differ only in their tag. Level 8 is dropped
    // without output, while values without a case, such as 0 or 6, are still logged as warnings
    // together with the number.
    switch (level) {
    case 1: VARNEL_LOG_CRITICAL(Loggers::mso__firmware, "[fw_thread {}] [FatalLog] {}", thread, text); break;
    case 2: VARNEL_LOG_CRITICAL(Loggers::mso__firmware, "[fw_thread {}] [Log] {}", thread, text); break;
    case 3: VARNEL_LOG_ERROR(Loggers::mso__firmware, "[fw_thread {}] [Log] {}", thread, text); break;
    case 4: VARNEL_LOG_WARN(Loggers::mso__firmware, "[fw_thread {}] [Log] {}", thread, text); break;
    case 5: VARNEL_LOG_INFO(Loggers::mso__firmware, "[fw_thread {}] [Log] {}", thread, text); break;
    case 7: VARNEL_LOG_DEBUG(Loggers::mso__firmware, "[fw_thread {}] [Log] {}", thread, text); break;
    case 8: break;
    default:
        VARNEL_LOG_WARN(Loggers::mso__firmware, "[fw_thread {}] [Log] Invalid log level {}. {}", thread, level, text);
    }
}

} // namespace

// The header takes 8 bytes: level, thread, a 16-bit event and a 32-bit parameter. A shorter buffer
// throws SerializationError, and one of exactly 8 bytes gives an empty payload.
MsoDevice::FirmwareInterruptMessage MsoDevice::ParseFirmwareInterruptMessage(const Buffer& buffer)
{
    TransferReader reader(buffer);
    FirmwareInterruptMessage message;
    message.level = reader.Read<uint8_t>();
    message.firmwareThread = reader.Read<uint8_t>();
    message.event = reader.Read<uint16_t>();
    message.parameter = reader.Read<uint32_t>();
    // The payload is copied because the message may wait in the mailbox after the transfer buffer
    // is gone.
    message.payload.assign(buffer.data.get() + reader.Position(), buffer.data.get() + buffer.size);
    return message;
}

void MsoDevice::HandleStreamData(Buffer buffer)
{
    // Push comes before EnableTask so that the task finds the buffer when it wakes.
    mIntake.Push(std::move(buffer));
    mProcessUsbDataTask.EnableTask();
}

void MsoDevice::ProcessStreamData(Tasks::TaskHandle& task)
{
    const auto dispatch = [this](MsoDataHeader header, SharedSpanList payload) {
        // The mutex is held through HandleData, so RemoveInstrumentInternal cannot take the port
        // out of the table in the middle of a delivery. If no port has the header's id, the
        // payload is dropped.
        std::lock_guard lock(mInstrumentsMutex);
        for (auto& port : mInstruments) {
            if (port && port->info.mId == header.mInstrumentId) {
                port->instrument->HandleData(header, std::move(payload));
                return;
            }
        }
    };
    const auto flush = [this] {
        std::lock_guard lock(mInstrumentsMutex);
        for (auto& port : mInstruments) {
            if (port) {
                port->instrument->FlushPendingData();
            }
        }
    };
    const std::optional<MsoStreamIntake::Failure> failure = mIntake.Process(task, dispatch, flush);
    if (!failure) {
        return;
    }

    VARNEL_LOG_CRITICAL(Loggers::mso, "Error while processing MSO data: {}", failure->mMessage);
    {
        // One lock covers both dumps. They have separate try blocks, so a DeviceError while
        // reading the JESD status does not prevent the register dump.
        std::lock_guard lock(mInterfaceLock);
        try {
            const FpgaJesdStatus jesd = mInterface.GetFpga().GetJesdStatus();
            VARNEL_LOG_INFO(Loggers::mso,
                            "FPGA JESD lock=0x{:x} synced=0x{:x} error=0x{:x} power_good={} init_done={} "
                            "sync_err={}, lane_0-3_pll={}, lane_4-7_pll={}, smpl_pll={}",
                            jesd.mLocked, jesd.mSynced, jesd.mError, jesd.mPowerGood, jesd.mInitDone, jesd.mSyncError,
                            jesd.mLane0To3PllLocked, jesd.mLane4To7PllLocked, jesd.mSamplePllLocked);
        } catch (const DeviceError&) {
            // The dump is best effort; the registers follow.
        }
        try {
            mInterface.GetFpga().PrintAllRegisters();
        } catch (const DeviceError&) {
            // Best effort as above.
        }
    }
    mIntake.DumpAfterFailure();
    Analytics::SendEventOptions options;
    options.shouldUploadLogs = true;
    Analytics::SendEvent("msoBadData", {{"msg", failure->mMessage}, {"deviceId", mDeviceId.mDeviceId}}, options);
    mIntake.Stop();
    // The state is posted and not applied here, because this code runs on the processing task
    // while device errors are handled on the mailbox thread.
    Post(StateMessage{failure->mState});
}

void MsoDevice::HandleInterruptData(Buffer buffer)
{
    if (buffer.size == 0) {
        return;
    }
    FirmwareInterruptMessage message;
    try {
        message = ParseFirmwareInterruptMessage(buffer);
    } catch (const SerializationError&) {
        VARNEL_LOG_WARN(Loggers::mso__firmware, "Received invalid interrupt data of length {}", buffer.size);
        return;
    }
    if (message.event != kLogLineEvent) {
        Post(std::move(message));
        return;
    }
    // For a log line the parameter is the length of the text, and values below 2 are raised to 2.
    // With parameter 5 and a payload of 8 bytes, the first five bytes are logged and the rest
    // ignored.
    const uint64_t textLength = std::max<uint64_t>(message.parameter, 2);
    // This must come before the view is made, since the view would otherwise reach past the end of
    // the payload.
    if (message.payload.size() < textLength) {
        VARNEL_LOG_WARN(Loggers::mso__firmware,
                        "Received data with size that is larger than size of buffer: parameter={}, msg_size={}",
                        message.parameter, message.payload.size());
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(message.payload.data()), textLength);
    LogFirmwareLine(message.level, message.firmwareThread, text);
}

void MsoDevice::HandleAsyncData(Buffer buffer)
{
    try {
        TransferReader reader(buffer);
        // The header is 9 bytes: token, type and length. All three are read before the first
        // check, so a transfer cut short inside the header is reported as a serialization error
        // and not as a bad token.
        const auto token = reader.Read<uint32_t>();
        const auto type = reader.Read<uint8_t>();
        const auto length = reader.Read<uint32_t>();
        if (token != kAsyncToken) {
            VARNEL_LOG_DEBUG(Loggers::mso, "Received MSO async message with invalid token: {}", token);
            return;
        }
        if (type != kAsyncText && type != kAsyncBinary) {
            VARNEL_LOG_ERROR(Loggers::mso, "Received MSO async message with invalid type: {}", type);
            return;
        }
        // The declared length is checked for both types, but only text is logged. Bytes after the
        // declared length are ignored.
        std::string_view payload = reader.ReadText(length);
        if (type == kAsyncText) {
            // Only one newline is removed: "ok\n" is logged as "ok", while "ok\n\n" keeps its
            // first newline.
            if (!payload.empty() && payload.back() == '\n') {
                payload.remove_suffix(1);
            }
            VARNEL_LOG_DEBUG(Loggers::mso__firmware, "{}", payload);
        }
    } catch (const SerializationError& error) {
        VARNEL_LOG_ERROR(Loggers::mso, "Serialization error while parsing async data: {}", error.message());
    }
}

} // namespace Varnel
