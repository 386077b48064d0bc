/*
 * Talks to the board's firmware over USB and offers its functions as typed calls. A typed call
 * packs a record into bytes, SendRequest sends it as a vendor control transfer and fetches the
 * reply with a second one, and the payload is unpacked or turned into an exception. The chip
 * drivers are built on the same path, since their I2C and SPI callbacks lead back to TransferI2c
 * and TransferSpi. Assert handling uses a separate pair of bulk endpoints instead. With no USB
 * device bound the object can still be constructed, but SendRequest throws.
 */
#include "mso_device/board/mso_device_interface.h"

#include "board/firmware_reply.h"
#include "board/little_endian.h"
#include "board/timed_scope.h"

#include "varnel_base/print_utils.h"
#include "varnel_base/varnel_log.h"

#include <fmt/core.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace Varnel {

namespace {

constexpr uint8_t kBulkOutAddress = 0x01;
constexpr uint8_t kBulkInAddress = 0x82;
constexpr uint8_t kCmd2SendAddress = 0x03;
constexpr uint8_t kCmd2ReceiveAddress = 0x83;
constexpr uint8_t kEndpoint84Address = 0x84;

constexpr uint32_t kCmd2ForceAssert = 7;
constexpr uint32_t kCmd2LastAssert = 2;
// The code reads two 32-bit values from this header, at offsets 4 and 8, so fewer than 12 bytes
// cannot be decoded.
constexpr uint32_t kCmd2AssertHeaderBytes = 12;

constexpr uint32_t kSpiRequestBufferSize = 1028;
constexpr uint32_t kGpioRequestBufferSize = 20;

constexpr uint8_t kSwitchOn = 2;

// Returns a copy of the matching endpoint, or nothing. The caller decides whether a missing
// address is an error.
std::optional<UsbEndpoint> FindEndpoint(const std::vector<UsbEndpoint>& endpoints, uint8_t address)
{
    const auto it = std::find_if(endpoints.begin(), endpoints.end(),
                                 [address](const UsbEndpoint& endpoint) { return endpoint.Address() == address; });
    if (it == endpoints.end()) {
        return std::nullopt;
    }
    return *it;
}

// Stands in for the firmware's answer when no USB device is bound, so the constructor can finish
// without a transfer.
Version DefaultVersion()
{
    Version version;
    version.major = 1;
    version.minor = 0;
    version.patch = 54;
    return version;
}

// Direction is 0x00 for host to device and 0x80 for device to host. Type 0x40 marks a vendor
// request and recipient 0x00 the device itself, as USB defines the setup byte. The other setup
// fields keep their defaults.
UsbControlSetupPacket VendorSetup(uint8_t direction, uint8_t request)
{
    UsbControlSetupPacket setup;
    setup.direction = direction;
    setup.requestType = 0x40;
    setup.recipient = 0x00;
    setup.request = request;
    return setup;
}

// On is the value 2 in these commands, not 1, so a plain test for nonzero would give a different
// answer. The result feeds the request descriptions in the log, while the raw byte is what gets
// sent.
bool SwitchIsOn(uint8_t value)
{
    return value == kSwitchOn;
}

// The answer byte of a PredicateResponse reply.
uint8_t ReadPredicate(const CmdResponse& response, const char* failureText)
{
    PredicateResponse predicate;
    ByteBuffer bb = ReadByteBuffer(response.Payload());
    if (!SerializePredicateResponse(&bb, &predicate)) {
        throw MsoSerializationError(failureText);
    }
    return predicate.result;
}

// A Cmd2 request: the code, then the argument byte 0.
std::array<uint8_t, 5> Cmd2Request(uint32_t code)
{
    std::array<uint8_t, 5> request{};
    MsoBytes::StoreUint32(request.data(), code);
    return request;
}

} // namespace

// Valid only for a reply whose error field is nonzero, because only then is the payload read as an
// error record. Both callers test that field first. A payload that cannot be unpacked raises
// MsoSerializationError, not FirmwareError.
ErrorResponse FirmwareReply::DecodeErrorResponse(const CmdResponse& response)
{
    ErrorResponse fwerror;
    ByteBuffer bb = ReadByteBuffer(response.Payload());
    if (!SerializeErrorResponse(&bb, &fwerror)) {
        throw MsoSerializationError("SerializeErrorResponse( &bb, &fwerror )");
    }
    return fwerror;
}

// Must not return: SendRequest ends with this call and has no return statement after it.
void FirmwareReply::ThrowFirmwareError(const ErrorResponse& fwerror)
{
    throw FirmwareError(fwerror.errorCode, fwerror.cypressErrorCode, std::string(fwerror.Text()), fwerror);
}

// Still needed after SendRequest, which throws for most firmware errors but hands a not-ready
// reply back to its caller. Without this check such a reply's error payload would be unpacked as
// the expected record.
void FirmwareReply::RequireResult(const CmdResponse& response)
{
    if (response.error != 0) {
        ThrowFirmwareError(DecodeErrorResponse(response));
    }
}

// Only stores its arguments. That lets the device's constructor pass its own this pointer while
// the object is still being built, as long as nobody calls the functor before then.
TransferI2cFn::TransferI2cFn(MsoDeviceInterface* device, uint16_t addressWord, std::function<void()> before,
                             std::function<void()> after)
    : mDevice(device)
    , mAddressWord(addressWord)
    , mBefore(std::move(before))
    , mAfter(std::move(after))
{
}

// Runs the before hook, the transfer and the after hook in that order. Most drivers pass no hooks,
// and calling an empty std::function would throw, hence the two tests. Smart cable expander B uses
// the hooks to raise and lower its select pin on expander A around each transfer.
void TransferI2cFn::operator()(gsl::span<const uint8_t> write, gsl::span<uint8_t> read) const
{
    if (mBefore) {
        mBefore();
    }
    mDevice->TransferI2c(mAddressWord, write, read, 0);
    if (mAfter) {
        mAfter();
    }
}

// Unpacks a USB Power Delivery fixed supply object: type in bits 31-30, voltage in bits 19-10 in
// 50 mV steps, current in bits 9-0 in 10 mA steps. For example 0x64096 has type 0, voltage field
// 400 and current field 150, giving 20 V and 1.5 A. A value of 0 passes the type test and yields 0
// V and 0 A, not an empty result.
std::optional<PdoData> ParsePdoData(uint32_t pdo)
{
    const uint32_t type = pdo >> 30;
    if (type != 0) {
        VARNEL_LOG_WARN(Loggers::mso, "PdPort2 is using unexpected power type: {:x}", type);
        return std::nullopt;
    }
    return PdoData{pdo, ((pdo >> 10) & 0x3FF) * 0.05, (pdo & 0x3FF) * 0.01};
}

bool IsSufficientWallPower(const PdoData& pdo)
{
    // The exact comparison works because the voltage is a whole number of 50 mV steps: 400 * 0.05
    // rounds to exactly 20.0, while the neighbouring steps give 19.95 and 20.05. A supply with a
    // higher voltage is therefore not accepted either.
    return pdo.outputVoltage == 20.0 && pdo.maxCurrentAmps >= 1.5;
}

PmicShutdownReason PmicShutdownReasonFromMask(uint8_t mask)
{
    // Matches whole values, not single bits. A mask of 0x0C, with two bits set, gives Unknown, and
    // so does 0.
    switch (mask) {
    case 0x08:
        return PmicShutdownReason::ColdOff;
    case 0x04:
        return PmicShutdownReason::UnderVoltage;
    case 0x02:
        return PmicShutdownReason::PowerFault;
    case 0x01:
        return PmicShutdownReason::CriticalTemp;
    default:
        return PmicShutdownReason::Unknown;
    }
}

// The drivers' callbacks hold this object's address, so it must stay where it was built: a copied
// or moved driver would still call the old object. Building them sends nothing by itself in the
// code here. The body then looks up the endpoints first, so a device without the required bulk
// endpoints is refused before the first request goes out.
MsoDeviceInterface::MsoDeviceInterface(UsbDevice* device)
    : mDevice(device)
    , mSleep([](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); })
    , mFlash(BuildFlash())
    , mPmic(TransferI2cFn(this, MsoI2cAddress::kPmic))
    , mFpga(TransferI2cFn(this, MsoI2cAddress::kFpga))
    , mAdc(BuildAdc())
    , mVgas{BuildVga(0), BuildVga(1), BuildVga(2), BuildVga(3)}
    , mDac(BuildDac())
    , mFanController0(TransferI2cFn(this, MsoI2cAddress::kFanController0))
    , mFanController1(TransferI2cFn(this, MsoI2cAddress::kFanController1))
    , mAfeAttenuationIoExpander(TransferI2cFn(this, MsoI2cAddress::kAfeAttenuationIoExpander))
    , mChipSelectIoExpander(TransferI2cFn(this, MsoI2cAddress::kChipSelectIoExpander))
    , mSmartCableIoExpanderA(TransferI2cFn(this, MsoI2cAddress::kSmartCableIoExpanderA))
    , mSmartCableIoExpanderB(TransferI2cFn(
          this, MsoI2cAddress::kSmartCableIoExpanderB,
          [this] { mSmartCableIoExpanderA.SetValue(kSmartCableExpanderBSelectPin, true); },
          [this] { mSmartCableIoExpanderA.SetValue(kSmartCableExpanderBSelectPin, false); }))
    , mEeprom(TransferI2cFn(this, MsoI2cAddress::kEeprom))
    , mClockGen(TransferI2cFn(this, MsoI2cAddress::kClockGenerator))
    , mLedTransfer(TransferI2cFn(this, MsoI2cAddress::kLedController))
    , mSpareTransfer(TransferI2cFn(this, MsoI2cAddress::kSpare))
{
    FindEndpoints();
    mFirmwareVersion = RequestFirmwareVersion();
}

MsoDeviceInterface::~MsoDeviceInterface() = default;

void MsoDeviceInterface::FindEndpoints()
{
    // Without a device the three optional endpoints are set to default ones and so test as
    // present. Code that uses them must therefore check mDevice as well, as the Cmd2 functions do.
    if (mDevice == nullptr) {
        mCmd2Send = UsbEndpoint();
        mCmd2Receive = UsbEndpoint();
        mEndpoint84 = UsbEndpoint();
        return;
    }
    const std::vector<UsbEndpoint> endpoints = mDevice->GetEndpoints();
    // These two endpoints are required. Each pair ties an address to the member that receives the
    // result, and a missing one ends construction with a DeviceError.
    for (const auto& [address, target] : {std::pair{kBulkOutAddress, &mBulkOut}, std::pair{kBulkInAddress, &mBulkIn}}) {
        const std::optional<UsbEndpoint> found = FindEndpoint(endpoints, address);
        if (!found) {
            throw DeviceError(fmt::format("Expected endpoint not found: 0x{:0x}", address));
        }
        *target = *found;
    }
    // These three may be absent, in which case the member stays empty. Functions that need them
    // test for that before use.
    mCmd2Send = FindEndpoint(endpoints, kCmd2SendAddress);
    mCmd2Receive = FindEndpoint(endpoints, kCmd2ReceiveAddress);
    mEndpoint84 = FindEndpoint(endpoints, kEndpoint84Address);
}

// Counts requests down to a deliberate failure. A value of 1 fails the next request, and 3 lets
// two pass and fails the third. Zero or a negative value turns this off, and so does the failure
// itself, because the counter then rests at 0.
void MsoDeviceInterface::SetForcedFailureCountdown(int64_t countdown)
{
    mForcedFailureCountdown = countdown;
}

void MsoDeviceInterface::SetSleepFunction(SleepFunction sleep)
{
    mSleep = std::move(sleep);
}

// Replaces the clock used for the relay waits and passes it on to the drivers that poll. Updating
// only mClock would leave those drivers on their previous clock. The separate sleep function is
// not touched.
void MsoDeviceInterface::SetPollClock(const PollClock& clock)
{
    mClock = clock;
    mFlash.SetPollClock(clock);
    mFpga.SetPollClock(clock);
    mAdc.SetPollClock(clock);
    mEeprom.SetPollClock(clock);
    mClockGen.SetPollClock(clock);
}

Vga_LMH6518& MsoDeviceInterface::GetVga(uint8_t channel)
{
    if (channel >= mVgas.size()) {
        throw std::out_of_range("invalid array<T, N> subscript");
    }
    return mVgas[channel];
}

// Sends a command without arguments and unpacks its reply into a record. The serializer works in
// both directions and is put into reading mode by the buffer it gets. The failure text names the
// call in the exception if the payload does not fit the record.
template <typename Record>
Record MsoDeviceInterface::Query(uint8_t command, std::string_view description, bool (*serialize)(ByteBuffer*, Record*),
                                 const char* failureText)
{
    const CmdResponse response = SendRequest(command, nullptr, 0, description);
    FirmwareReply::RequireResult(response);
    Record record{};
    ByteBuffer bb = ReadByteBuffer(response.Payload());
    if (!serialize(&bb, &record)) {
        throw MsoSerializationError(failureText);
    }
    return record;
}

// Packs a record, sends it and returns the checked reply. The record is taken by value because the
// serializer needs a pointer it may write through, even when packing. Callers that expect an
// answer unpack the payload themselves; the others drop the reply, as errors have already been
// thrown.
template <typename Record>
CmdResponse MsoDeviceInterface::Send(uint8_t command, Record record, bool (*serialize)(ByteBuffer*, Record*),
                                     const char* failureText, std::string_view description)
{
    std::array<uint8_t, kReplyBufferSize> request{};
    ByteBuffer bb = WriteByteBuffer(request);
    if (!serialize(&bb, &record)) {
        throw MsoSerializationError(failureText);
    }
    // The position after packing is the record's length on the wire, so the unused rest of the
    // buffer is not sent.
    CmdResponse response = SendRequest(command, request.data(), bb.position, description);
    FirmwareReply::RequireResult(response);
    return response;
}

// Performs one command as two control transfers: an OUT transfer with the command and its
// arguments, then an IN transfer that collects the reply. Another command sent between the two
// could take this one's reply. The description is used for logs and error text only.
CmdResponse MsoDeviceInterface::SendRequest(uint8_t command, const uint8_t* request, uint32_t length,
                                            std::string_view description)
{
    VARNEL_LOG_DEBUG(Loggers::mso, "[MSO Request] {}", description);
    // Comes before the device check, so a forced failure also fires, and counts down, with no
    // device bound.
    if (mForcedFailureCountdown > 0) {
        --mForcedFailureCountdown;
        if (mForcedFailureCountdown == 0) {
            throw DeviceError("Forced failure");
        }
        // Reports only at multiples of 100, so a countdown of 250 logs at 200 and 100 and does not
        // flood the log.
        if (mForcedFailureCountdown % 100 == 0) {
            VARNEL_LOG_INFO(Loggers::mso, "MSO will fail after {} more requests", mForcedFailureCountdown);
        }
    }
    if (mDevice == nullptr) {
        throw DeviceError(fmt::format("No USB device bound for MSO request: {}", description));
    }

    // An OUT transfer only reads its data stage.
    mDevice->SendControlTransfer(VendorSetup(0x00, command), const_cast<uint8_t*>(request), length,
                                 kCommandTimeoutMs);

    std::array<uint8_t, kReplyBufferSize> reply{};
    // The count is capped at the buffer size, so the span below cannot reach past the reply array
    // whatever the transfer reports.
    const uint32_t received =
        std::min(mDevice->SendControlTransfer(VendorSetup(0x80, MsoCommands::kReadResponse), reply.data(),
                                              kReplyBufferSize, kCommandTimeoutMs),
                 kReplyBufferSize);
    const gsl::span<const uint8_t> replyBytes(reply.data(), received);
    VARNEL_LOG_DEBUG(Loggers::mso, "[MSO Request] Result:\n{}", Utilities::FormatBytes(replyBytes, 4, false));

    CmdResponse response;
    ByteBuffer bb = ReadByteBuffer(replyBytes);
    if (!SerializeCmdResponse(&bb, &response)) {
        throw MsoSerializationError("SerializeCmdResponse( &bb, &response )");
    }
    if (response.error == 0) {
        return response;
    }
    const ErrorResponse fwerror = FirmwareReply::DecodeErrorResponse(response);
    // Not ready is treated as a state and not as a failure. The reply goes back with its error
    // field still set, so every caller must check that field before using the payload. TransferSpi
    // passes such replies on to the flash driver.
    if (fwerror.errorCode == kFirmwareNotReadyErrorCode) {
        return response;
    }
    FirmwareReply::ThrowFirmwareError(fwerror);
}

// Sends the reset and does not ask for a reply, unlike SendRequest. It also bypasses the forced
// failure countdown, and without a device it does nothing.
void MsoDeviceInterface::HardReset()
{
    if (mDevice == nullptr) {
        return;
    }
    mDevice->SendControlTransfer(VendorSetup(0x00, MsoCommands::kHardReset), nullptr, 0, kCommandTimeoutMs);
}

// Uses the Cmd2 bulk endpoint and not the control path. Here a missing endpoint throws, while the
// function that fetches the assert text only logs it, because there the text is optional
// information.
void MsoDeviceInterface::ForceFirmwareAssert()
{
    if (mDevice == nullptr || !mCmd2Send) {
        throw DeviceError("Cmd2 send endpoint not available, cannot force firmware assert");
    }
    std::array<uint8_t, 5> request = Cmd2Request(kCmd2ForceAssert);
    mDevice->BulkWrite(*mCmd2Send, request.data(), static_cast<uint32_t>(request.size()), kCmd2TimeoutMs);
}

// Fetches the firmware's last assert text: send the request, read a 12-byte header, then read as
// many bytes as the header announces. An empty string stands for missing endpoints, a short
// header, an oversized length and no message alike. Only the log tells these cases apart.
std::string MsoDeviceInterface::RequestLastAssertFromCmd2()
{
    if (mDevice == nullptr || !mCmd2Send || !mCmd2Receive) {
        VARNEL_LOG_INFO(Loggers::mso, "Cmd2 endpoints not available, cannot retrieve latest assert");
        return {};
    }
    std::array<uint8_t, 5> request = Cmd2Request(kCmd2LastAssert);
    mDevice->BulkWrite(*mCmd2Send, request.data(), static_cast<uint32_t>(request.size()), kCmd2TimeoutMs);

    std::array<uint8_t, kCmd2AssertHeaderBytes> header{};
    const uint32_t headerBytes = mDevice->BulkRead(*mCmd2Receive, header.data(), kCmd2AssertHeaderBytes, kCmd2TimeoutMs);
    if (headerBytes < kCmd2AssertHeaderBytes) {
        VARNEL_LOG_ERROR(Loggers::mso, "Last assert message header is short: {} bytes", headerBytes);
        return {};
    }
    const uint32_t lastLogMessageMs = MsoBytes::LoadUint32(header.data() + 4);
    const uint32_t lengthBytes = MsoBytes::LoadUint32(header.data() + 8);
    VARNEL_LOG_INFO(Loggers::mso, "Last assert message: last_log_msg_ms={}, length_bytes={}", lastLogMessageMs,
                    lengthBytes);
    // The length comes from the device, so it is bounded before it sets the size of the string
    // below.
    if (lengthBytes > kMaxAssertMessageBytes) {
        VARNEL_LOG_ERROR(Loggers::mso, "Last assert message is too long: {} bytes", lengthBytes);
        return {};
    }
    if (lengthBytes == 0) {
        VARNEL_LOG_INFO(Loggers::mso, "Assert message is empty");
        return {};
    }
    std::string message(lengthBytes, '\0');
    uint32_t received = 0;
    // The text may arrive in several pieces. A 100-byte message could come as 64 bytes and then
    // 36, with each read asking only for what is still missing.
    while (received < lengthBytes) {
        const uint32_t count = mDevice->BulkRead(*mCmd2Receive, reinterpret_cast<uint8_t*>(message.data()) + received,
                                                 lengthBytes - received, kCmd2TimeoutMs);
        if (count == 0) {
            // The firmware stopped sending: keep what arrived.
            VARNEL_LOG_WARN(Loggers::mso, "Last assert message ended after {} of {} bytes", received, lengthBytes);
            message.resize(received);
            break;
        }
        // Capping the count keeps received at or below lengthBytes. Otherwise the unsigned
        // subtraction in the next pass could wrap to a huge read size.
        received += std::min(count, lengthBytes - received);
    }
    return message;
}

Version MsoDeviceInterface::RequestFirmwareVersion()
{
    if (mDevice == nullptr) {
        return DefaultVersion();
    }
    TimedScope scope("GetFirmwareVersion");
    return Query<Version>(MsoCommands::kGetFirmwareVersion, "GetFirmwareVersion()", &SerializeVersion,
                          "SerializeVersion( &bb, &version )");
}

// Runs one I2C transaction through the firmware. The high byte of the address word holds the 7-bit
// device address and the low byte the channel: 0x5002 becomes address byte 0xA0, which is 0x50
// shifted left by one, on channel 2. The bytes to write go first in the request, and the read
// bytes come back as the reply payload.
void MsoDeviceInterface::TransferI2c(uint16_t addressWord, gsl::span<const uint8_t> write, gsl::span<uint8_t> read,
                                     uint8_t flags)
{
    I2cTransfer transfer;
    transfer.addr = static_cast<uint8_t>(((addressWord >> 8) & 0x7F) << 1);
    transfer.ch = static_cast<uint8_t>(addressWord & 0xFF);
    transfer.flags = flags;
    // Lengths that do not fit their fields never reach the wire cut short.
    if (write.size() > kI2cTransferMaxWrite || read.size() > UINT16_MAX) {
        throw MsoSerializationError("SerializeI2cTransfer( &bb, &transfer )");
    }
    transfer.write_len = static_cast<uint16_t>(write.size());
    transfer.read_len = static_cast<uint16_t>(read.size());
    std::copy(write.begin(), write.end(), transfer.data.begin());
    const CmdResponse response =
        Send(MsoCommands::kI2cTransfer, transfer, &SerializeI2cTransfer, "SerializeI2cTransfer( &bb, &transfer )",
             fmt::format("I2cTransfer(addr={:#x}, ch={}, flags={}, write_len={}, read_len={})", transfer.addr,
                         transfer.ch, transfer.flags, transfer.write_len, transfer.read_len));
    // The reply must hold exactly the bytes asked for, which for a pure write means none. This
    // also protects the copy below, since the caller's span has room for read_len bytes and no
    // more.
    if (response.length != transfer.read_len) {
        const std::string message =
            fmt::format("TransferI2c returned unexpected number of bytes: expected={}, actual={}", transfer.read_len,
                        response.length);
        VARNEL_LOG_ERROR(Loggers::mso, "{}", message);
        throw DeviceError(message);
    }
    std::copy_n(response.payload.begin(), response.length, read.begin());
}

// Sends a flash transaction and returns the raw reply. It does not use Send, because the request
// needs its own 1028-byte buffer and because the error field is left for the caller to examine. A
// not-ready reply therefore comes back as a normal return value, while other firmware errors still
// throw in SendRequest.
CmdResponse MsoDeviceInterface::TransferSpi(WriteProtect target, gsl::span<const uint8_t> write, uint16_t readCount)
{
    SpiTransfer transfer;
    transfer.target = target == WriteProtect::FlashWp ? 1 : 0;
    // Five header bytes and the write part must fit the 1028-byte request.
    if (write.size() > kSpiRequestBufferSize - 5) {
        throw MsoSerializationError("SerializeSpiTransfer( &bb, &transfer )");
    }
    transfer.write_len = static_cast<uint16_t>(write.size());
    transfer.read_len = readCount;
    std::copy(write.begin(), write.end(), transfer.data.begin());

    std::array<uint8_t, kSpiRequestBufferSize> request{};
    ByteBuffer bb = WriteByteBuffer(request);
    if (!SerializeSpiTransfer(&bb, &transfer)) {
        throw MsoSerializationError("SerializeSpiTransfer( &bb, &transfer )");
    }
    return SendRequest(MsoCommands::kSpiTransfer, request.data(), bb.position,
                       fmt::format("SpiTransfer(target={}, write_len={}, read_len={})",
                                   target == WriteProtect::FlashWp ? "Flash_WP" : "Flash_WE", transfer.write_len,
                                   transfer.read_len));
}

std::array<uint8_t, 3> MsoDeviceInterface::GetLedColor()
{
    // A register read writes the one-byte register number and reads one byte back in the same
    // transfer.
    const auto readRegister = [this](uint8_t registerNumber) {
        uint8_t value = 0;
        mLedTransfer(gsl::span<const uint8_t>(&registerNumber, 1), gsl::span<uint8_t>(&value, 1));
        return value;
    };
    const uint8_t register2 = readRegister(2);
    const uint8_t register3 = readRegister(3);
    const uint8_t register4 = readRegister(4);
    // The result runs from register 4 down to register 2, the reverse of the reading order.
    return {register4, register3, register2};
}

// Sets a pin up as a driven output: input off and both drive directions on, so the pin follows the
// given value high as well as low. With one drive switched off, that level would no longer be
// driven.
void MsoDeviceInterface::SendGpioConfigure(uint8_t pin, uint8_t value)
{
    GpioConfigure configure;
    configure.pin = pin;
    configure.input_en = 0;
    configure.out_val = value;
    configure.drive_high_en = 1;
    configure.drive_low_en = 1;
    std::array<uint8_t, kGpioRequestBufferSize> request{};
    ByteBuffer bb = WriteByteBuffer(request);
    if (!SerializeGpioConfigure(&bb, &configure)) {
        throw MsoSerializationError("SerializeGpioConfigure( &bb_write, &configure )");
    }
    const CmdResponse response = SendRequest(MsoCommands::kGpioConfigure, request.data(), bb.position,
                fmt::format("GpioConfigure(pin={}, input_en={}, out_val={}, drive_high_en={}, drive_low_en={})",
                            configure.pin, configure.input_en, configure.out_val, configure.drive_high_en,
                            configure.drive_low_en));
    FirmwareReply::RequireResult(response);
}

// Any nonzero answer counts as true here, whereas SendVSysEnable accepts only 1. An answer of 2
// would be true for this call and false for that one.
bool MsoDeviceInterface::SendEventEnable(uint8_t enable)
{
    const CmdResponse response =
        Send(MsoCommands::kEventEnable, EventEnable{enable}, &SerializeEventEnable,
             "SerializeEventEnable( &bb_write, &enable )", fmt::format("EventEnable(enable={})", SwitchIsOn(enable)));
    return ReadPredicate(response, "SerializePredicateResponse( &response_bb, &predicate )") != 0;
}

// The enable byte is sent as given. The return value is the firmware's answer and not an echo of
// the request, and only an answer of exactly 1 is true.
bool MsoDeviceInterface::SendVSysEnable(uint8_t enable)
{
    const CmdResponse response =
        Send(MsoCommands::kVSysEnable, VSysEnable{enable}, &SerializeVSysEnable,
             "SerializeVSysEnable( &bb_write, &vsys_enable )", fmt::format("VSysEnable(enable={})", SwitchIsOn(enable)));
    return ReadPredicate(response, "SerializePredicateResponse( &bb, &predicate_response )") == 1;
}

void MsoDeviceInterface::SendLpmEnable(uint8_t enable)
{
    Send(MsoCommands::kLpmEnable, LpmEnable{enable}, &SerializeLpmEnable, "SerializeLpmEnable( &bb_write, &lpm_enable )",
         fmt::format("LpmEnable(enable={})", enable != 0));
}

// Sends the timer's on value together with the timeout, whatever the timeout is. No value of the
// argument sends the off state.
void MsoDeviceInterface::SetHeartbeatDetectionTimer(uint32_t timeoutMs)
{
    const HeartbeatDetectionTimer timer{kSwitchOn, timeoutMs};
    Send(MsoCommands::kHeartbeatDetectionTimer, timer, &SerializeHeartbeatDetectionTimer,
         "SerializeHeartbeatDetectionTimer( &bb_write, &timer )",
         fmt::format("HeartbeatDetectionTimer(enabled={}, timeout_ms={})", SwitchIsOn(timer.enabled), timeoutMs));
}

// Packs the port flags into a bit mask with port 0 in bit 0. The firmware receives two masks,
// ports to enable and ports to disable, so each call sets the full state and does not depend on
// earlier ones.
void MsoDeviceInterface::SetEnabledSmartCablePorts(const std::array<bool, kSmartCablePortCount>& ports)
{
    uint16_t enable = 0;
    for (uint32_t i = 0; i < kSmartCablePortCount; ++i) {
        enable = static_cast<uint16_t>(enable | ((ports[i] ? 1U : 0U) << i));
    }
    // The disable mask is the complement over all 16 bits. With ports 0 and 2 on, enable is 0x0005
    // and disable is 0xFFFA, so bits beyond the last port are marked as disabled too. The cast
    // drops the upper bits that integer promotion adds.
    const ScPdProcessingEnable processing{enable, static_cast<uint16_t>(~enable)};
    VARNEL_LOG_INFO(Loggers::mso, "Sending ScPdProcessingEnable, enabled=0x{:x}, disabled=0x{:x}", processing.enable,
                    processing.disable);
    Send(MsoCommands::kScPdProcessingEnable, processing, &SerializeScPdProcessingEnable,
         "SerializeScPdProcessingEnable( &bb, &sc_pd_processing_enable )",
         fmt::format("ScPdProcessingEnable(enable={:#x}, disable={:#x})", processing.enable, processing.disable));
}

void MsoDeviceInterface::EnableHardwareMonitoring(bool enable)
{
    VARNEL_LOG_INFO(Loggers::mso, "Enabling hardware monitoring in firmware.");
    // On is sent as 2 and off as 0. The fan control command below uses the same pair.
    const SystemMonitorState state{enable ? kSwitchOn : uint8_t{0}};
    Send(MsoCommands::kSystemMonitorState, state, &SerializeSystemMonitorState,
         "SerializeSystemMonitorState( &bb, &state )",
         fmt::format("SystemMonitorState(enable={})", state.enable == kSwitchOn));
}

void MsoDeviceInterface::EnableFanControl(bool enable)
{
    VARNEL_LOG_INFO(Loggers::mso, "Enabling fan control in firmware.");
    const FanControlState state{enable ? kSwitchOn : uint8_t{0}};
    Send(MsoCommands::kFanControlState, state, &SerializeFanControlState, "SerializeFanControlState( &bb, &state )",
         fmt::format("FanControlState(enable={})", state.enable == kSwitchOn));
}

ScState MsoDeviceInterface::GetScState()
{
    ScState state =
        Query<ScState>(MsoCommands::kGetScState, "GetScState()", &SerializeScState, "SerializeScState( &bb, &state )");
    // Mirrors the first four ports, so the firmware's entry 0 becomes index 3 and entry 1 becomes
    // index 2. Later entries, if any, keep their places. Code that compares these indices with raw
    // firmware data has to undo this.
    std::reverse(state.ports.begin(), state.ports.begin() + 4);
    return state;
}

// An empty result means that the supply reported a type other than fixed. A failed request or an
// unreadable reply throws instead.
std::optional<PdoData> MsoDeviceInterface::GetPdState()
{
    const PdState state =
        Query<PdState>(MsoCommands::kGetPdState, "GetPdState()", &SerializePdState, "SerializePdState( &bb, &pd_state )");
    return ParsePdoData(state.pdo);
}

MsoTemperatures MsoDeviceInterface::GetTemperatureState()
{
    const TemperatureState state =
        Query<TemperatureState>(MsoCommands::kGetTemperatureState, "GetTemperatureState()", &SerializeTemperatureState,
                                "SerializeTemperatureState( &bb, &state )");
    const auto& c = state.celsius;
    // The readings are assigned by position, so the member order of MsoTemperatures must match the
    // order of the firmware's array. Reordering the struct would still compile and would mix up
    // the sensors.
    return MsoTemperatures{c[0], c[1], c[2], c[3], c[4], c[5], c[6]};
}

uint32_t MsoDeviceInterface::GetWakeReason()
{
    return Query<WakeReason>(MsoCommands::kGetWakeReason, "GetWakeReason()", &SerializeWakeReason,
                             "SerializeWakeReason( &bb, &wake_reason )")
        .reason;
}

std::array<PmicShutdownReason, 2> MsoDeviceInterface::GetPmicShutdownSource()
{
    const PmicShutdownSource source =
        Query<PmicShutdownSource>(MsoCommands::kGetPmicShutdownSource, "GetPmicShutdownSource()",
                                  &SerializePmicShutdownSource,
                                  "SerializePmicShutdownSource( &bb, &pmic_shutdown_source )");
    // Each mask is decoded by itself, and the order of the firmware's two entries is kept.
    return {PmicShutdownReasonFromMask(source.masks[0]), PmicShutdownReasonFromMask(source.masks[1])};
}

// Copies a name into the fixed-size field of the debug word commands. One byte is kept back, so
// the zero-filled field always ends in at least one zero. With a capacity of 32, for example, 31
// characters would pass and 32 would throw.
std::array<char, kDebugWordNameCapacity> MsoDeviceInterface::CheckDebugWordName(std::string_view name) const
{
    if (name.size() >= kDebugWordNameCapacity) {
        throw std::runtime_error(
            fmt::format("Debug word '{}' is too long (max {})", name, kDebugWordNameCapacity - 1));
    }
    std::array<char, kDebugWordNameCapacity> field{};
    std::copy(name.begin(), name.end(), field.begin());
    return field;
}

uint32_t MsoDeviceInterface::GetDebugWord(std::string_view name)
{
    // The name is checked while the command is being built, so a name that is too long throws
    // before anything is sent.
    PeekDebugWord command{CheckDebugWordName(name)};
    const CmdResponse response =
        Send(MsoCommands::kPeekDebugWord, command, &SerializePeekDebugWord,
             "SerializePeekDebugWord( &bb_write, &command )", fmt::format("PeekDebugWord(name='{}')", name));
    DebugWordValue word;
    ByteBuffer bb = ReadByteBuffer(response.Payload());
    if (!SerializeDebugWordValue(&bb, &word)) {
        throw MsoSerializationError("SerializeDebugWordValue( &response_bb, &word )");
    }
    VARNEL_LOG_INFO(Loggers::mso, "Got mso debug word '{}', value {:#X}.", name, word.value);
    return word.value;
}

void MsoDeviceInterface::SetDebugWord(std::string_view name, uint32_t value)
{
    VARNEL_LOG_INFO(Loggers::mso, "Setting mso debug word '{}' to {:#X}.", name, value);
    PokeDebugWord command{value, CheckDebugWordName(name)};
    Send(MsoCommands::kPokeDebugWord, command, &SerializePokeDebugWord, "SerializePokeDebugWord( &bb, &command )",
         fmt::format("PokeDebugWord(name='{}', value={:#x})", name, value));
}

// Resetting is an ordinary write of all ones. It is the same request as SetDebugWord with
// 0xFFFFFFFF, so that value cannot be told apart from a reset.
void MsoDeviceInterface::ResetDebugWord(std::string_view name)
{
    SetDebugWord(name, 0xFFFFFFFF);
}

void MsoDeviceInterface::ResetAllDebugWords()
{
    VARNEL_LOG_INFO(Loggers::mso, "Resetting all mso debug words");
    // The firmware clears all words with one command of its own. The reply holds no record to
    // unpack, but its error field still has to be checked for the not-ready case.
    FirmwareReply::RequireResult(SendRequest(MsoCommands::kResetDebugWords, nullptr, 0, "ResetDebugWords()"));
}

} // namespace Varnel
