/*
 * Answers USB calls from a script and logs them. Each synchronous transfer fills in a UsbCall,
 * asks NextReply for the outcome and records the call before it throws or returns, so a failed
 * transfer is in the log too. The script, the log and the device-side scrambler state sit in one
 * Shared block behind one mutex, which is released before a responder or the stream engine runs. A
 * stream gets a FakeBackend or a FeedBackend instead, each holding its own references to the
 * counters or feed it uses. Stream settings must be made before StartReadStream, while FeedStream
 * also works on running streams.
 */
#include "usb_device_testing/fake_usb_device.h"

#include "usb_device/read_stream_backend.h"
#include "usb_device/scrambler.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"

#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <map>
#include <set>

namespace Varnel::Testing {

namespace {

// Counters of the fake engine, shared by the device and its streams' backends.
struct CounterBox {
    std::mutex mutex;  // guards counters
    FakeStreamCounters counters;

    // Runs `update` with the mutex held, so the callback must not call Update on the same box. The
    // backends call this before they take their own lock, which keeps the two locks from nesting.
    template <typename F>
    void Update(F update)
    {
        std::lock_guard lock(mutex);
        update(counters);
    }
};

} // namespace

namespace {

// Transfers queued by FeedStream for the endpoints that take their reads
// from it, shared by the device and its fed streams' backends.
struct StreamFeed {
    std::mutex mutex;  // guards transfers
    // One condition variable serves all fed endpoints, so a wake-up says only that something
    // changed and each waiter has to recheck its own queue.
    std::condition_variable fed;
    // Keyed by endpoint address, oldest transfer at the front. FeedBackend::Wait keeps a reference
    // to its queue while it sleeps; that works because inserting other keys into a std::map does
    // not move existing entries.
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> transfers;
};

} // namespace

// The counters and feed pointers are set once here and not replaced, which is why StreamCounters
// and FeedStream can follow them without this mutex. What they point to is guarded by its own.
struct FakeUsbDevice::Shared {
    mutable std::mutex mutex;  // guards every member below
    std::map<UsbCallKind, std::deque<UsbReply>> queued;
    std::function<UsbReply(const UsbCall&)> responder;
    std::exception_ptr initError;
    FakeStreamSource streamSource;
    uint64_t inFlightLimitBytes = 0;
    UsbHostVendor hostVendor = UsbHostVendor::UnknownOther;
    std::string hostName = "Unknown";
    std::vector<UsbCall> calls;
    std::shared_ptr<CounterBox> counters = std::make_shared<CounterBox>();
    uint32_t deviceScrambleState = Scrambler::StartValue();
    std::set<uint8_t> fedEndpoints;
    std::shared_ptr<StreamFeed> feed = std::make_shared<StreamFeed>();
};

namespace {

// The fake asynchronous engine: a read's outcome is decided when it is
// submitted; pending reads finish only when aborted.
class FakeBackend : public ReadStreamBackend {
public:
    FakeBackend(FakeStreamSource source, std::shared_ptr<CounterBox> counters, uint64_t inFlightLimitBytes)
        : mSource(std::move(source)), mCounters(std::move(counters)), mInFlightLimitBytes(inFlightLimitBytes) {}

    // Sizes the slot table and forgets earlier reads. It has to come before Submit, which indexes
    // the table unchecked, and must not overlap a Wait, which keeps a reference into the vector
    // while it sleeps.
    void Prepare(uint32_t slotCount) override
    {
        std::lock_guard lock(mMutex);
        mSlots.assign(slotCount, Slot{});
    }

    uint32_t MaxReadsInFlight(uint32_t transferSize) const override
    {
        if (mInFlightLimitBytes == 0) {
            return UINT32_MAX;
        }
        // At least one read is allowed even if the cap is below one transfer: a cap of 1000 gives
        // 3 reads of 300 bytes, while reads of 4000 bytes divide to 0 and are raised to 1.
        return static_cast<uint32_t>(std::max<uint64_t>(1, mInFlightLimitBytes / transferSize));
    }

    std::optional<std::string> Submit(uint32_t slot, uint8_t* buffer, uint32_t length) override
    {
        // The source runs before mMutex is taken, so a slow one does not hold up AbortAll or
        // Interrupt. The index moves on for a refused read too: if read 2 is refused, the next
        // submission is asked as read 3.
        const FakeRead read = mSource ? mSource(mIndex++, {buffer, length}) : FakeRead::Pending();
        if (read.kind == FakeRead::Kind::Refused) {
            return std::string("Error(19) No such device");
        }
        mCounters->Update([](FakeStreamCounters& counters) { ++counters.submitted; });
        std::lock_guard lock(mMutex);
        // The source has already filled the buffer, so Wait only reports the result. The count is
        // cut to the buffer: 600 bytes claimed for a 512-byte read become 512.
        mSlots[slot] = Slot{true, read.kind, std::min(read.bytes, length)};
        return std::nullopt;
    }

    // Reports the outcome stored by Submit. Only a pending read sleeps, until AbortAll changes its
    // kind, Interrupt is called or the timeout passes; the other kinds return at once.
    WaitResult Wait(uint32_t slot, std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(mMutex);
        Slot& entry = mSlots[slot];
        VARNEL_ASSERT(entry.outstanding, "Waiting for a read that was not submitted");
        if (entry.kind == FakeRead::Kind::Pending) {
            // mInterrupted is not cleared again, so after Interrupt every wait for a pending read
            // comes back as TimedOut without sleeping.
            mChanged.wait_for(lock, timeout, [&] { return entry.kind != FakeRead::Kind::Pending || mInterrupted; });
        }
        switch (entry.kind) {
        case FakeRead::Kind::Pending:
            return {WaitStatus::TimedOut, 0, {}};
        // The read stays outstanding here, unlike in the two cases below: waiting for it again is
        // allowed and fails the same way until AbortAll clears the slot.
        case FakeRead::Kind::WaitFailed:
            return {WaitStatus::WaitFailed, 0, "Error(5) Input/output error"};
        case FakeRead::Kind::TransferFailed:
            entry.outstanding = false;
            return {WaitStatus::TransferFailed, 0, "Error(32) Broken pipe"};
        // Only Complete gets here, because Submit returns on Refused before it stores a slot.
        default:
            entry.outstanding = false;
            return {WaitStatus::Completed, entry.bytes, {}};
        }
    }

    std::optional<std::string> AbortAll() override
    {
        mCounters->Update([](FakeStreamCounters& counters) { ++counters.aborts; });
        std::lock_guard lock(mMutex);
        for (Slot& slot : mSlots) {
            if (slot.outstanding && slot.kind == FakeRead::Kind::Pending) {
                // A Wait asleep on this slot is already past its assertion. The new kind satisfies
                // its predicate, so it returns TransferFailed instead of running into its timeout.
                slot.kind = FakeRead::Kind::TransferFailed;
            }
            // A new Wait on the slot now asserts until Submit uses the slot again.
            slot.outstanding = false;
        }
        mChanged.notify_all();
        return std::nullopt;
    }

    void Interrupt() override
    {
        {
            std::lock_guard lock(mMutex);
            // Set under the mutex the waiter holds while it checks its predicate. Otherwise the
            // change could fall between that check and the sleep, and the notification would be
            // lost.
            mInterrupted = true;
        }
        mChanged.notify_all();
    }

    // Only counts the call; the slots and the interrupted flag keep their values.
    std::optional<std::string> Reset() override
    {
        mCounters->Update([](FakeStreamCounters& counters) { ++counters.resets; });
        return std::nullopt;
    }

private:
    struct Slot {
        bool outstanding = false;
        FakeRead::Kind kind = FakeRead::Kind::Pending;
        uint32_t bytes = 0;
    };

    FakeStreamSource mSource;
    std::shared_ptr<CounterBox> mCounters;
    uint64_t mInFlightLimitBytes;
    uint64_t mIndex = 0;  // request thread only
    std::mutex mMutex;    // guards mSlots and mInterrupted
    std::condition_variable mChanged;
    std::vector<Slot> mSlots;
    bool mInterrupted = false;
};

// The engine of a fed endpoint: a read stays outstanding until FeedStream
// queues a transfer; the head read takes the oldest one.
class FeedBackend : public ReadStreamBackend {
public:
    FeedBackend(std::shared_ptr<StreamFeed> feed, uint8_t endpoint, std::shared_ptr<CounterBox> counters)
        : mFeed(std::move(feed)), mEndpoint(endpoint), mCounters(std::move(counters)) {}

    void Prepare(uint32_t slotCount) override
    {
        std::lock_guard lock(mFeed->mutex);
        mSlots.assign(slotCount, Slot{});
    }

    // The cap from SetStreamInFlightLimit does not apply to fed streams.
    uint32_t MaxReadsInFlight(uint32_t) const override { return UINT32_MAX; }

    std::optional<std::string> Submit(uint32_t slot, uint8_t* buffer, uint32_t length) override
    {
        mCounters->Update([](FakeStreamCounters& counters) { ++counters.submitted; });
        std::lock_guard lock(mFeed->mutex);
        // Only notes where the bytes shall go. The buffer must stay valid until the read completes
        // or is aborted, since Wait writes into it.
        mSlots[slot] = Slot{true, buffer, length};
        return std::nullopt;
    }

    // Gives the oldest queued transfer to whichever slot is waited for. The order of the waits,
    // not of the submissions, therefore pairs reads with transfers, and the data stay in sequence
    // only if reads are waited for in the order they were submitted.
    WaitResult Wait(uint32_t slot, std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(mFeed->mutex);
        Slot& entry = mSlots[slot];
        VARNEL_ASSERT(entry.outstanding, "Waiting for a read that was not submitted");
        auto& queue = mFeed->transfers[mEndpoint];
        mFeed->fed.wait_for(lock, timeout, [&] { return !queue.empty() || mInterrupted; });
        // An interrupt wins over a queued transfer. As on a timeout, the transfer stays in the
        // queue and the read stays outstanding, so no data are lost.
        if (queue.empty() || mInterrupted) {
            return {WaitStatus::TimedOut, 0, {}};
        }
        const std::vector<uint8_t> transfer = std::move(queue.front());
        queue.pop_front();
        // The whole transfer has left the queue, so what does not fit is dropped: 600 bytes fed to
        // a 512-byte read deliver 512, and the other 88 do not reach the next read.
        const auto bytes = static_cast<uint32_t>(std::min<std::size_t>(transfer.size(), entry.length));
        // An empty transfer completes the read with 0 bytes. The check keeps memcpy away from the
        // null pointer an empty vector may return.
        if (bytes > 0) {
            std::memcpy(entry.buffer, transfer.data(), bytes);
        }
        entry.outstanding = false;
        return {WaitStatus::Completed, bytes, {}};
    }

    // Leaves the queued transfers alone, so a later stream on the same endpoint receives them.
    std::optional<std::string> AbortAll() override
    {
        mCounters->Update([](FakeStreamCounters& counters) { ++counters.aborts; });
        std::lock_guard lock(mFeed->mutex);
        for (Slot& slot : mSlots) {
            slot.outstanding = false;
        }
        return std::nullopt;
    }

    void Interrupt() override
    {
        {
            std::lock_guard lock(mFeed->mutex);
            mInterrupted = true;
        }
        mFeed->fed.notify_all();
    }

    std::optional<std::string> Reset() override
    {
        mCounters->Update([](FakeStreamCounters& counters) { ++counters.resets; });
        return std::nullopt;
    }

private:
    struct Slot {
        bool outstanding = false;
        uint8_t* buffer = nullptr;
        uint32_t length = 0;
    };

    std::shared_ptr<StreamFeed> mFeed;
    uint8_t mEndpoint;
    std::shared_ptr<CounterBox> mCounters;
    // Guarded by the feed's mutex.
    std::vector<Slot> mSlots;
    // Guarded by the feed's mutex as well, because the wait on `fed` checks this flag and the
    // queue together.
    bool mInterrupted = false;
};

// Building a std::string from a null pointer is undefined, so a missing context becomes an empty
// text.
std::string ContextText(const char* context) { return context == nullptr ? std::string() : std::string(context); }

} // namespace

FakeUsbDevice::FakeUsbDevice(DeviceType deviceType, std::vector<UsbEndpoint> endpoints, uint32_t maxTransferSize)
    : UsbDevice(deviceType), mConfiguredEndpoints(std::move(endpoints)), mMaxTransferSize(maxTransferSize),
      mShared(std::make_shared<Shared>())
{
}

// Stops the streams while this class's members still exist; they are gone by the time the base
// destructor runs.
FakeUsbDevice::~FakeUsbDevice() { StopAllReadStreams(); }

// The init error is not used up: every Init throws it until SetInitError stores a null pointer. On
// that path the endpoints and the speed keep their former values.
void FakeUsbDevice::Init()
{
    std::exception_ptr error;
    {
        std::lock_guard lock(mShared->mutex);
        error = mShared->initError;
    }
    if (error) {
        std::rethrow_exception(error);
    }
    mEndpoints = mConfiguredEndpoints;
    mUsbConnectionSpeed = SpeedFromEndpoints(mEndpoints);
}

// Takes one queued reply of the call's kind, else asks the responder. Callers record afterwards,
// so a responder does not find the current call in Calls(). It sees the call as filled so far: for
// a Write the wire bytes, but not yet the decoded command.
UsbReply FakeUsbDevice::NextReply(const UsbCall& call)
{
    std::function<UsbReply(const UsbCall&)> responder;
    {
        std::lock_guard lock(mShared->mutex);
        auto& queue = mShared->queued[call.kind];
        if (!queue.empty()) {
            UsbReply reply = std::move(queue.front());
            queue.pop_front();
            return reply;
        }
        // Copied here and called after the lock is released, so the responder may itself use
        // QueueReply, Calls and the like, which take the same mutex.
        responder = mShared->responder;
    }
    if (responder) {
        return responder(call);
    }
    // An empty reply has no error, no data and no count; each caller then applies its own default.
    return {};
}

void FakeUsbDevice::Record(UsbCall call)
{
    std::lock_guard lock(mShared->mutex);
    mShared->calls.push_back(std::move(call));
}

void FakeUsbDevice::ReseedDevice(UsbEndpoint& endpoint)
{
    VARNEL_ASSERT(endpoint.Out(), "Attempt to write to an IN endpoint.");
    const std::vector<uint8_t> packet = BuildSeedPacket();
    UsbCall call;
    call.kind = UsbCallKind::Reseed;
    call.endpoint = endpoint.Address();
    call.wire = packet;
    call.length = static_cast<uint32_t>(packet.size());
    call.timeoutMs = 1000;
    const UsbReply reply = NextReply(call);
    if (reply.error) {
        // A scripted error stands for a packet the device did not get: nothing is decoded, and the
        // log entry has the wire bytes but empty data.
        Record(std::move(call));
        std::rethrow_exception(reply.error);
    }
    {
        std::lock_guard lock(mShared->mutex);
        // Decoding needs the lock because it works on the shared device state. It precedes the
        // length check, so a scripted short count throws only after the device has taken the seed.
        call.data = Scrambler::DecodeCommandPacket(mDeviceType, packet, mShared->deviceScrambleState,
                                                   Scrambler::StartValue())
                        .data;
    }
    Record(call);
    const uint32_t written = reply.transferred.value_or(static_cast<uint32_t>(packet.size()));
    if (written != packet.size()) {
        throw RecoverableException(fmt::format("WinUsb_WritePipe failed; {}, {}", packet.size(), written));
    }
}

void FakeUsbDevice::Write(UsbEndpoint& endpoint, unsigned char* data, unsigned int length, bool downloadFirmware,
                          const char* context)
{
    VARNEL_ASSERT(endpoint.Out(), "Attempt to write to an IN endpoint.");
    const std::vector<uint8_t> packet = BuildCommandPacket(data, length, downloadFirmware);
    UsbCall call;
    call.kind = UsbCallKind::Write;
    call.endpoint = endpoint.Address();
    call.wire = packet;
    call.downloadFirmware = downloadFirmware;
    call.length = length;
    call.timeoutMs = 1000;
    call.context = ContextText(context);
    const UsbReply reply = NextReply(call);
    // With a scripted error the device side does not decode the packet, and the call is logged
    // with empty data.
    if (!reply.error) {
        std::lock_guard lock(mShared->mutex);
        call.data = Scrambler::DecodeCommandPacket(mDeviceType, packet, mShared->deviceScrambleState,
                                                   Scrambler::StartValue())
                        .data;
    }
    Record(call);
    if (reply.error) {
        std::rethrow_exception(reply.error);
    }
    // The count is compared with the packet built for the wire, not with `length`. If a 10-byte
    // command became a 16-byte packet, a scripted count of 10 would throw and 16 would pass.
    const uint32_t written = reply.transferred.value_or(static_cast<uint32_t>(packet.size()));
    if (written != packet.size()) {
        throw RecoverableException(
            fmt::format("WinUsb_WritePipe failed; {}, {}, {}", ContextText(context), length, written));
    }
}

void FakeUsbDevice::Read(UsbEndpoint& endpoint, unsigned char* data, unsigned int length, const char* context)
{
    VARNEL_ASSERT(endpoint.In(), "Attempt to read from an OUT endpoint.");
    UsbCall call;
    call.kind = UsbCallKind::Read;
    call.endpoint = endpoint.Address();
    call.length = length;
    call.timeoutMs = 200;
    call.context = ContextText(context);
    UsbReply reply = NextReply(call);
    if (reply.error) {
        Record(std::move(call));
        std::rethrow_exception(reply.error);
    }
    std::vector<uint8_t> plain = reply.data;
    plain.resize(length);
    // Without an explicit count, the reply's size decides. For an 8-byte read, no data counts as 8
    // zeros, 10 bytes are cut to 8, and 3 bytes count as 3 and throw below. Setting `transferred`
    // to 8 makes the 3 bytes pass, padded with zeros.
    const uint32_t delivered = reply.transferred.value_or(
        static_cast<uint32_t>(std::min<std::size_t>(reply.data.empty() ? length : reply.data.size(), length)));
    // Leaves before anything is scrambled, so a short read runs neither the device side nor the
    // host side of the scrambler.
    if (delivered != length) {
        Record(std::move(call));
        throw RecoverableException(
            fmt::format("WinUsb_ReadPipe failed; {}, {}, {}", ContextText(context), length, delivered));
    }
    {
        std::lock_guard lock(mShared->mutex);
        call.wire = Scrambler::EncodeResponse(mDeviceType, plain, mShared->deviceScrambleState);
    }
    // The caller's buffer first gets the scrambled bytes and is then unscrambled in place with the
    // host's state. The log keeps both forms, wire and plain.
    std::copy(call.wire.begin(), call.wire.end(), data);
    UnscrambleResponse(data, length);
    call.data = std::move(plain);
    Record(std::move(call));
}

unsigned int FakeUsbDevice::SendControlTransfer(const UsbControlSetupPacket& setup, unsigned char* data,
                                                unsigned int length, uint64_t timeout)
{
    UsbCall call;
    call.kind = UsbCallKind::Control;
    call.setup = setup;
    call.length = length;
    call.timeoutMs = timeout;
    // The top bit of the direction byte marks a transfer to the host.
    const bool toHost = (setup.direction & 0x80) != 0;
    if (!toHost && data != nullptr) {
        // Copied before NextReply so that a responder can choose its answer by the payload.
        call.data.assign(data, data + length);
    }
    const UsbReply reply = NextReply(call);
    Record(call);
    if (reply.error) {
        std::rethrow_exception(reply.error);
    }
    if (toHost) {
        // A short answer is no error here: 3 reply bytes for an 8-byte request return 3 and leave
        // the rest of the buffer alone. With no reply data nothing is copied and, unless a count
        // is scripted, the result is 0.
        const auto count = std::min<std::size_t>(reply.data.size(), length);
        std::copy_n(reply.data.begin(), count, data);
        return reply.transferred.value_or(static_cast<uint32_t>(count));
    }
    // A scripted count above the request is cut to it: 100 for a 64-byte write returns 64.
    return std::min(reply.transferred.value_or(length), length);
}

unsigned int FakeUsbDevice::BulkRead(UsbEndpoint& endpoint, unsigned char* data, unsigned int length,
                                     uint64_t timeout)
{
    VARNEL_ASSERT(endpoint.In(), "Attempt to read from an OUT endpoint.");
    UsbCall call;
    call.kind = UsbCallKind::BulkRead;
    call.endpoint = endpoint.Address();
    call.length = length;
    call.timeoutMs = timeout;
    const UsbReply reply = NextReply(call);
    if (reply.error) {
        Record(std::move(call));
        std::rethrow_exception(reply.error);
    }
    // A short read returns its count instead of throwing. For a 16-byte read, 5 reply bytes give 5
    // and no data gives 16 zeros; 5 bytes with `transferred` set to 8 give those 5 and 3 zeros.
    const auto count = static_cast<uint32_t>(
        std::min<std::size_t>(reply.transferred.value_or(reply.data.empty() ? length : reply.data.size()), length));
    std::vector<uint8_t> delivered = reply.data;
    delivered.resize(count);
    std::copy(delivered.begin(), delivered.end(), data);
    call.data = std::move(delivered);
    Record(std::move(call));
    return count;
}

void FakeUsbDevice::BulkWrite(UsbEndpoint& endpoint, unsigned char* data, unsigned int length, uint64_t timeout)
{
    VARNEL_ASSERT(endpoint.Out(), "Attempt to write to an IN endpoint.");
    UsbCall call;
    call.kind = UsbCallKind::BulkWrite;
    call.endpoint = endpoint.Address();
    call.data.assign(data, data + length);
    call.length = length;
    call.timeoutMs = timeout;
    const UsbReply reply = NextReply(call);
    Record(call);
    if (reply.error) {
        std::rethrow_exception(reply.error);
    }
    // Unlike Write, a short count throws UsbTransferLengthError, which carries the asked and the
    // written length.
    const uint32_t written = reply.transferred.value_or(length);
    if (written != length) {
        throw UsbTransferLengthError(length, written);
    }
}

void FakeUsbDevice::ResetEndpoint(UsbEndpoint& endpoint)
{
    UsbCall call;
    call.kind = UsbCallKind::ResetEndpoint;
    call.endpoint = endpoint.Address();
    // Only the reply's error matters here; its data and count are ignored.
    const UsbReply reply = NextReply(call);
    Record(call);
    if (reply.error) {
        std::rethrow_exception(reply.error);
    }
}

unsigned long long FakeUsbDevice::StartReadStream(UsbEndpoint& endpoint, ReadStreamOptions options)
{
    CheckStreamTransferSize(options.transferSize, mMaxTransferSize);
    FakeStreamSource source;
    UsbHostVendor vendor;
    std::string hostName;
    uint64_t inFlightLimitBytes = 0;
    bool fed = false;
    {
        // The settings are copied when the stream starts, so later changes to the source, the
        // limit or the host controller affect only streams started after them. The lock ends with
        // this block, before the engine starts.
        std::lock_guard lock(mShared->mutex);
        fed = mShared->fedEndpoints.contains(endpoint.Address());
        source = mShared->streamSource;
        inFlightLimitBytes = mShared->inFlightLimitBytes;
        vendor = mShared->hostVendor;
        hostName = mShared->hostName;
    }
    // A fed endpoint ignores the stream source and the in-flight limit, even if both are set.
    if (fed) {
        return StartReadStreamOn(endpoint, std::move(options),
                                 std::make_unique<FeedBackend>(mShared->feed, endpoint.Address(), mShared->counters),
                                 vendor, std::move(hostName));
    }
    return StartReadStreamOn(endpoint, std::move(options),
                             std::make_unique<FakeBackend>(std::move(source), mShared->counters, inFlightLimitBytes), vendor,
                             std::move(hostName));
}

void FakeUsbDevice::VendorControlWrite(const std::vector<unsigned char>& data, unsigned char request,
                                       unsigned char value, unsigned char index)
{
    UsbCall call;
    call.kind = UsbCallKind::VendorWrite;
    call.data = data;
    call.setup = {0x00, 0x40, 0x00, request, value, index};
    call.length = static_cast<uint32_t>(data.size());
    const UsbReply reply = NextReply(call);
    Record(call);
    if (reply.error) {
        std::rethrow_exception(reply.error);
    }
    // A short count throws only after the call has been logged with its full data.
    const uint32_t written = reply.transferred.value_or(static_cast<uint32_t>(data.size()));
    if (written != data.size()) {
        throw RecoverableException(fmt::format("WinUsb_ControlTransfer failed; {}, {}", data.size(), written));
    }
}

std::vector<unsigned char> FakeUsbDevice::VendorControlRead(unsigned short length, unsigned char request,
                                                            unsigned char value, unsigned char index)
{
    UsbCall call;
    call.kind = UsbCallKind::VendorRead;
    call.setup = {0x80, 0x40, 0x00, request, value, index};
    call.length = length;
    const UsbReply reply = NextReply(call);
    if (reply.error) {
        Record(std::move(call));
        std::rethrow_exception(reply.error);
    }
    std::vector<unsigned char> result(length, 0);
    const auto count = std::min<std::size_t>(reply.data.size(), length);
    std::copy_n(reply.data.begin(), count, result.begin());
    // Two reply bytes for a 4-byte read count as 2 and throw below, while an empty reply counts as
    // 4 zeros. The log gets the zero-padded result in either case, whereas Read logs no data for a
    // short delivery.
    const uint32_t delivered = reply.transferred.value_or(reply.data.empty() ? length : static_cast<uint32_t>(count));
    call.data = result;
    Record(std::move(call));
    if (delivered != length) {
        throw RecoverableException(fmt::format("WinUsb_ControlTransfer failed; {}, {}", length, delivered));
    }
    return result;
}

void FakeUsbDevice::QueueReply(UsbCallKind kind, UsbReply reply)
{
    std::lock_guard lock(mShared->mutex);
    // Each kind has its own queue, so replies keep their order within a kind but not between
    // kinds: a reply queued for Read waits there however many writes come first.
    mShared->queued[kind].push_back(std::move(reply));
}

void FakeUsbDevice::SetResponder(std::function<UsbReply(const UsbCall&)> responder)
{
    std::lock_guard lock(mShared->mutex);
    mShared->responder = std::move(responder);
}

void FakeUsbDevice::SetInitError(std::exception_ptr error)
{
    std::lock_guard lock(mShared->mutex);
    mShared->initError = std::move(error);
}

void FakeUsbDevice::SetStreamSource(FakeStreamSource source)
{
    std::lock_guard lock(mShared->mutex);
    mShared->streamSource = std::move(source);
}

void FakeUsbDevice::UseStreamFeed(uint8_t endpointAddress)
{
    std::lock_guard lock(mShared->mutex);
    mShared->fedEndpoints.insert(endpointAddress);
}

// Takes the feed's mutex, not the script's. Transfers may be queued before UseStreamFeed or before
// the stream starts; they wait under the endpoint's address.
void FakeUsbDevice::FeedStream(uint8_t endpointAddress, std::vector<uint8_t> transfer)
{
    {
        std::lock_guard lock(mShared->feed->mutex);
        mShared->feed->transfers[endpointAddress].push_back(std::move(transfer));
    }
    mShared->feed->fed.notify_all();
}

void FakeUsbDevice::SetStreamInFlightLimit(uint64_t bytes)
{
    std::lock_guard lock(mShared->mutex);
    mShared->inFlightLimitBytes = bytes;
}

void FakeUsbDevice::SetHostController(UsbHostVendor vendor, std::string name)
{
    std::lock_guard lock(mShared->mutex);
    mShared->hostVendor = vendor;
    mShared->hostName = std::move(name);
}

std::vector<UsbCall> FakeUsbDevice::Calls() const
{
    std::lock_guard lock(mShared->mutex);
    // Returns a copy, so the caller can inspect it while other threads go on recording.
    return mShared->calls;
}

std::vector<UsbCall> FakeUsbDevice::CallsOf(UsbCallKind kind) const
{
    std::lock_guard lock(mShared->mutex);
    std::vector<UsbCall> result;
    std::copy_if(mShared->calls.begin(), mShared->calls.end(), std::back_inserter(result),
                 [kind](const UsbCall& call) { return call.kind == kind; });
    return result;
}

void FakeUsbDevice::ClearCalls()
{
    std::lock_guard lock(mShared->mutex);
    mShared->calls.clear();
}

FakeStreamCounters FakeUsbDevice::StreamCounters() const
{
    // The counters have their own mutex because the backends update them without access to Shared.
    std::lock_guard lock(mShared->counters->mutex);
    return mShared->counters->counters;
}

uint32_t FakeUsbDevice::DeviceScrambleState() const
{
    std::lock_guard lock(mShared->mutex);
    return mShared->deviceScrambleState;
}

} // namespace Varnel::Testing
