// The smart-cable register protocol of MsoDeviceInterface: USB power-delivery
// vendor messages (command 213) and register ranges split into messages.

#include "mso_device/board/mso_device_interface.h"

#include "board/firmware_reply.h"
#include "board/little_endian.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Varnel {

namespace {

constexpr uint8_t kPdUvdmSendMessage = 0;
constexpr uint8_t kPdUvdmGetResponse = 1;
constexpr uint8_t kPdUvdmResponse = 2;
// Repeated accesses stay on this register, so a longer transfer reads or writes it again and again
// instead of moving on.
constexpr SCRegister kNonAdvancingRegister = 0x2003;
// An address that reaches 0x3200 drops by 0x200, so counting on from 0x31FF continues at 0x3000.
constexpr SCRegister kWindowEnd = 0x3200;
constexpr SCRegister kWindowSize = 0x200;

// SerializePdUvdmTransfer serves both directions; the read buffer built here makes it fill the
// record from the payload.
void DecodePdUvdmTransfer(const CmdResponse& response, PdUvdmTransfer* out)
{
    ByteBuffer bb = ReadByteBuffer(response.Payload());
    if (!SerializePdUvdmTransfer(&bb, out)) {
        throw MsoSerializationError("SerializePdUvdmTransfer( &bb, transfer )");
    }
}

[[noreturn]] void ThrowResponseMismatch(const std::string& message)
{
    VARNEL_LOG_ERROR(Loggers::mso, "{}", message);
    throw DeviceError(message);
}

// Each byte takes exactly two digits, so 0x05 gives "05" and the positions in the log line stay
// aligned.
std::string HexBytes(gsl::span<const uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

} // namespace

// Steps through the registers one at a time, as a transfer of count words would. From 0x31FE, four
// steps give 0x31FF, 0x3000, 0x3001 and 0x3002. From 0x2001, five steps stop at 0x2003 and stay
// there.
SCRegister NextRegister(SCRegister reg, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (reg == kNonAdvancingRegister) {
            return reg;
        }
        reg = static_cast<SCRegister>(reg + 1);
        while (reg >= kWindowEnd) {
            reg = static_cast<SCRegister>(reg - kWindowSize);
        }
    }
    return reg;
}

// Sends one record and sorts the outcome into three: success returns the reply, "not ready"
// returns it with *notReady set, and other firmware errors throw. With a null notReady the second
// case throws too, so such callers only get replies without an error.
CmdResponse MsoDeviceInterface::TransferPdUvdm(const PdUvdmTransfer& transfer, bool* notReady)
{
    if (notReady != nullptr) {
        *notReady = false;
    }
    // The serializer takes a pointer to a mutable record, so it works on a copy of the caller's.
    PdUvdmTransfer record = transfer;
    std::array<uint8_t, kReplyBufferSize> request{};
    ByteBuffer bb = WriteByteBuffer(request);
    if (!SerializePdUvdmTransfer(&bb, &record)) {
        throw MsoSerializationError("SerializePdUvdmTransfer( &bb, transfer )");
    }
    // bb.position is the number of bytes serialized, so the unused rest of the buffer isn't sent.
    CmdResponse response =
        SendRequest(MsoCommands::kPdUvdmTransfer, request.data(), bb.position,
                    fmt::format("PdUvdmTransfer(type={}, port={}, numPDOs={}, flags={:#x})", record.type,
                                record.pdPortId, record.numPDOs, record.flags));
    if (response.error == 0) {
        return response;
    }
    const ErrorResponse fwerror = FirmwareReply::DecodeErrorResponse(response);
    if (fwerror.errorCode == kFirmwareNotReadyErrorCode && notReady != nullptr) {
        *notReady = true;
        return response;
    }
    FirmwareReply::ThrowFirmwareError(fwerror);
}

// Packs the data into 32-bit PDO words for one message. The length must be a whole number of words
// and within kPdUvdmMaxPdos; splitting and padding are left to the callers. Empty data gives a
// message with no PDOs.
CmdResponse MsoDeviceInterface::TransferPdUvdmSendMessage(uint8_t port, uint16_t vendorUse, bool waitForResponse,
                                                          uint16_t responseTimeoutMs, gsl::span<const uint8_t> data)
{
    VARNEL_ASSERT(data.size_bytes() % PDO_SIZE == 0);
    VARNEL_ASSERT(data.size_bytes() / PDO_SIZE <= kPdUvdmMaxPdos);
    PdUvdmTransfer transfer;
    transfer.type = kPdUvdmSendMessage;
    transfer.pdPortId = port;
    transfer.flags = 0;
    transfer.vendorUse15Bits = vendorUse;
    transfer.numPDOs = static_cast<uint8_t>(data.size_bytes() / PDO_SIZE);
    for (uint32_t i = 0; i < transfer.numPDOs; ++i) {
        transfer.pdos[i] = MsoBytes::LoadUint32(data.data() + i * PDO_SIZE);
    }
    transfer.waitForResponse = waitForResponse ? 1 : 0;
    transfer.responseTimeoutMs = responseTimeoutMs;
    return TransferPdUvdm(transfer, nullptr);
}

// Polls for the answer to an earlier send. The request holds only the type and port; vendorUse and
// length aren't sent but are compared with the reply, so an answer to another request is rejected.
// On a mismatch it throws at once instead of polling again, and out already holds the rejected
// record.
CmdResponse MsoDeviceInterface::TransferPdUvdmGetResponse(uint8_t port, uint16_t vendorUse, uint8_t length,
                                                          PdUvdmTransfer* out)
{
    VARNEL_ASSERT(length % PDO_SIZE == 0);
    PdUvdmTransfer request;
    request.type = kPdUvdmGetResponse;
    request.pdPortId = port;
    // A length of 16 bytes means 4 PDOs. The largest multiple of four in a uint8_t is 252, or 63
    // words, which still fits the six-bit mask.
    const uint32_t expectedPdos = (length / PDO_SIZE) & 0x3F;
    // Only "not ready" leads to another attempt, after a sleep of kPdUvdmPollInterval; the timeout
    // error follows when the attempts run out.
    for (uint32_t attempt = 0; attempt < kPdUvdmResponseAttempts; ++attempt) {
        bool notReady = false;
        CmdResponse response = TransferPdUvdm(request, &notReady);
        if (notReady) {
            mSleep(kPdUvdmPollInterval);
            continue;
        }
        if (response.error != 0) {
            FirmwareReply::ThrowFirmwareError(FirmwareReply::DecodeErrorResponse(response));
        }
        DecodePdUvdmTransfer(response, out);
        if (out->pdPortId != port) {
            ThrowResponseMismatch(fmt::format("PdUvdmGetResponse: Unexpected pdPortId: {} != {}", out->pdPortId, port));
        }
        if (out->type != kPdUvdmResponse) {
            ThrowResponseMismatch(
                fmt::format("PdUvdmGetResponse: Unexpected type: {} != {}", out->type, kPdUvdmResponse));
        }
        if (out->numPDOs != expectedPdos) {
            ThrowResponseMismatch(
                fmt::format("PdUvdmGetResponse: Unexpected length: {} != {}", out->numPDOs, expectedPdos));
        }
        if (out->vendorUse15Bits != vendorUse) {
            ThrowResponseMismatch(fmt::format("PdUvdmGetResponse: Unexpected vendorUse15Bits: {} != {}",
                                              out->vendorUse15Bits, vendorUse));
        }
        // An answer must not ask for an answer itself.
        if (out->waitForResponse != 0) {
            ThrowResponseMismatch(fmt::format("PdUvdmGetResponse: Got unexpected response for type {}", out->type));
        }
        return response;
    }
    const std::string message = fmt::format("PdUvdm timed out waiting for response from port {}", port);
    VARNEL_LOG_ERROR(Loggers::mso, "{}", message);
    throw DeviceError(message);
}

// The zero bytes are placeholders: they give the request as many PDOs as the reply should have.
// The length must therefore meet the limits of the send, or its assertions fail.
CmdResponse MsoDeviceInterface::TransferPdUvdmSendAndGetResponse(uint8_t port, uint16_t vendorUse, uint8_t length,
                                                                 PdUvdmTransfer* out)
{
    const std::vector<uint8_t> zeros(length, 0);
    TransferPdUvdmSendMessage(port, vendorUse, true, kPdUvdmResponseTimeoutMs, zeros);
    return TransferPdUvdmGetResponse(port, vendorUse, length, out);
}

void MsoDeviceInterface::ParsePdUvdmResponse(const CmdResponse& response, PdUvdmTransfer* out)
{
    if (response.error != 0) {
        FirmwareReply::ThrowFirmwareError(FirmwareReply::DecodeErrorResponse(response));
    }
    DecodePdUvdmTransfer(response, out);
}

// Splits a read of any byte length into messages of whole words. An empty span sends nothing. The
// assertion covers the starting register only; NextRegister picks the later ones.
void MsoDeviceInterface::SmartCableReadPdUvdm(int port, SCRegister reg, gsl::span<uint8_t> out)
{
    VARNEL_ASSERT((reg & ~SC_PD_UVDM_REGISTER_MASK) == 0);
    std::size_t filled = 0;
    while (filled < out.size()) {
        const std::size_t remaining = out.size() - filled;
        // Rounds up to whole words: 10 remaining bytes ask for 3 words, if the limit allows it,
        // and the last 2 of the 12 bytes received are dropped.
        const auto count = static_cast<uint32_t>(std::min<std::size_t>((remaining + 3) / PDO_SIZE, kPdUvdmMaxPdos));
        const auto length = static_cast<uint8_t>(count * PDO_SIZE);
        PdUvdmTransfer response;
        TransferPdUvdmSendAndGetResponse(static_cast<uint8_t>(port), reg, length, &response);
        const std::size_t copied = std::min<std::size_t>(remaining, length);
        for (std::size_t i = 0; i < copied; ++i) {
            // Unpacks each word with its lowest byte first; byte 5 is bits 8 to 15 of pdos[1].
            out[filled + i] = static_cast<uint8_t>(response.pdos[i / PDO_SIZE] >> (8 * (i % PDO_SIZE)));
        }
        // Advances by words, not bytes, since each register holds one PDO.
        reg = NextRegister(reg, count);
        filled += copied;
    }
}

// Sends the full words first, then a tail of one to three bytes. An error in any chunk throws, so
// returning the last reply hides no earlier failure, though chunks already sent stay written.
// Empty data sends nothing and returns a default CmdResponse.
CmdResponse MsoDeviceInterface::SmartCableWritePdUvdm(int port, SCRegister reg, gsl::span<const uint8_t> data)
{
    VARNEL_ASSERT((reg & ~SC_PD_UVDM_REGISTER_MASK) == 0);
    CmdResponse last;
    std::size_t sent = 0;
    // More than three bytes means at least one full word, so count is never zero and the loop
    // always advances.
    while (data.size() - sent > 3) {
        const auto count =
            static_cast<uint32_t>(std::min<std::size_t>((data.size() - sent) / PDO_SIZE, kPdUvdmMaxPdos));
        const gsl::span<const uint8_t> chunk = data.subspan(sent, count * PDO_SIZE);
        VARNEL_LOG_DEBUG(Loggers::mso, "    Writing port={} {} PDOs to register 0x{:#x}: {}", port, count, reg,
                         HexBytes(chunk));
        last = TransferPdUvdmSendMessage(static_cast<uint8_t>(port), static_cast<uint16_t>(reg | kScRegisterWriteBit),
                                         false, kPdUvdmResponseTimeoutMs, chunk);
        reg = NextRegister(reg, count);
        sent += chunk.size();
    }
    if (sent < data.size()) {
        // A register is written as a whole word, so the missing bytes go out as zeros and don't
        // keep their old contents. Ten bytes end with two data bytes and two zeros.
        std::array<uint8_t, PDO_SIZE> padded{};
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(sent), data.end(), padded.begin());
        last = TransferPdUvdmSendMessage(static_cast<uint8_t>(port), static_cast<uint16_t>(reg | kScRegisterWriteBit),
                                         false, kPdUvdmResponseTimeoutMs, padded);
    }
    return last;
}

// The caller must provide room for count words in values. They are filled only after the whole
// read succeeds, so a throw leaves them unchanged.
void MsoDeviceInterface::SmartCableReadRegisters(int port, SCRegister reg, uint32_t count, uint32_t* values)
{
    std::vector<uint8_t> bytes(static_cast<std::size_t>(count) * PDO_SIZE);
    SmartCableReadPdUvdm(port, reg, bytes);
    for (uint32_t i = 0; i < count; ++i) {
        values[i] = MsoBytes::LoadUint32(bytes.data() + static_cast<std::size_t>(i) * PDO_SIZE);
    }
}

CmdResponse MsoDeviceInterface::SmartCableWriteRegisters(int port, SCRegister reg, uint32_t count,
                                                         const uint32_t* values)
{
    // The buffer is always a whole number of words, so the padded tail in SmartCableWritePdUvdm
    // isn't used on this path.
    std::vector<uint8_t> bytes(static_cast<std::size_t>(count) * PDO_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        MsoBytes::StoreUint32(bytes.data() + static_cast<std::size_t>(i) * PDO_SIZE, values[i]);
    }
    return SmartCableWritePdUvdm(port, reg, bytes);
}

} // namespace Varnel
