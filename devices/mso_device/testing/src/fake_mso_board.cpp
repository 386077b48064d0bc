/*
 * Answers the USB traffic of a simulated MSO board from memory. Respond receives the calls of the
 * attached fake USB device: a control write is recorded and run at once by Handle, and its reply
 * waits in mPendingReply until a control read collects it. Handle gives out queued replies first
 * and otherwise answers from the state fields or passes the request to the I2C, SPI, cable or
 * debug-word handlers, which reach the chip models. A separate pair of bulk endpoints serves the
 * last-assert report in pieces. One mutex covers the calls, queues and traces, while the accessors
 * that return chips by reference take no lock.
 */
#include "mso_device_testing/fake_mso_board.h"

#include "mso_device_testing/fake_mso_chips.h"
#include "mso_device_testing/fake_mso_fpga.h"
#include "mso_device_testing/fake_smart_cable.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Varnel::MsoTesting {

namespace {

constexpr uint8_t kCmd2SendAddress = 0x03;
constexpr uint8_t kCmd2ReceiveAddress = 0x83;
// The code that, as the first word of a bulk write, makes HandleCmd2Write prepare the assert
// report.
constexpr uint32_t kCmd2LastAssert = 2;
// Bit 14 of vendorUse15Bits marks a register write and the 14 bits below it hold the register, so
// 0x6003 writes register 0x2003.
constexpr uint16_t kWriteBit = 0x4000;
constexpr uint16_t kRegisterMask = 0x3FFF;
constexpr uint8_t kFpgaChannel = 1;
constexpr uint8_t kFpgaAddress = 0x55;

// Serializes into a scratch buffer and cuts it to the position the serializer reached, so an
// encoded record has to fit into 4096 bytes. The record is taken by value because the serializers
// want a mutable pointer, which lets callers pass temporaries.
template <typename Record>
std::vector<uint8_t> Encode(Record record, bool (*serialize)(ByteBuffer*, Record*))
{
    std::vector<uint8_t> bytes(4096);
    ByteBuffer bb = WriteByteBuffer(bytes);
    serialize(&bb, &record);
    bytes.resize(bb.position);
    return bytes;
}

// Uses the same serializer functions as Encode; the kind of ByteBuffer decides the direction.
// Nullopt means that the serializer rejected the bytes, which the handlers answer with
// MalformedRequest.
template <typename Record>
std::optional<Record> Decode(const std::vector<uint8_t>& bytes, bool (*serialize)(ByteBuffer*, Record*))
{
    Record record{};
    ByteBuffer bb = ReadByteBuffer(bytes);
    if (!serialize(&bb, &record)) {
        return std::nullopt;
    }
    return record;
}

std::vector<uint8_t> MalformedRequest()
{
    return ErrorReply(1, 0, "Malformed request");
}

// The cable's own register advance: 0x2003 stays, 0x3000-0x31FF wraps.
uint16_t AdvanceRegister(uint16_t reg)
{
    // Several words written to this register in one transfer overwrite each other, so the last one
    // remains, and a longer read repeats one value.
    if (reg == 0x2003) {
        return reg;
    }
    ++reg;
    // The step from 0x31FF gives 0x3200, which goes back to 0x3000.
    return reg >= 0x3200 ? static_cast<uint16_t>(reg - 0x200) : reg;
}

// Least significant byte first: 0x0102 is appended as 02 01 00 00.
void PutUint32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

} // namespace

// Puts a 4-byte header before the payload: byte 1 is the error flag, left at zero here, and bytes
// 2 and 3 hold the payload size, low byte first. A payload of 300 bytes gives 2C 01 there and a
// reply of 304 bytes. The size field has 16 bits, so a payload must stay below 65536 bytes.
std::vector<uint8_t> OkReply(const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> bytes(4 + payload.size());
    bytes[2] = static_cast<uint8_t>(payload.size());
    bytes[3] = static_cast<uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 4);
    return bytes;
}

// Frames the encoded error record like a normal reply and then sets byte 1, which is what marks
// the payload as an error.
std::vector<uint8_t> ErrorReply(uint8_t errorCode, uint8_t cypressErrorCode, std::string_view text)
{
    ErrorResponse error;
    error.errorCode = errorCode;
    error.cypressErrorCode = cypressErrorCode;
    // A longer text is cut so that the last byte of the field is never overwritten.
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), error.text.size() - 1), error.text.begin());
    std::vector<uint8_t> reply = OkReply(Encode(error, &SerializeErrorResponse));
    reply[1] = 1;
    return reply;
}

// The first written byte sets the register pointer, further bytes fill successive registers, and
// the read goes on from where the pointer then stands. Writing 10 AA BB (hex) fills registers 0x10
// and 0x11, and a following read without written bytes starts at 0x12.
std::vector<uint8_t> FakeRegisterChip::Transfer(const std::vector<uint8_t>& write, uint16_t readCount)
{
    if (!write.empty()) {
        mPointer = write[0];
        // A lone address byte only positions the pointer for a read, so it is not recorded as a
        // write.
        if (write.size() > 1) {
            mWrites.push_back(write);
        }
        for (std::size_t i = 1; i < write.size(); ++i) {
            mRegisters[mPointer++] = write[i];
        }
    }
    std::vector<uint8_t> read;
    for (uint16_t i = 0; i < readCount; ++i) {
        read.push_back(mRegisters[mPointer++]);
    }
    return read;
}

FakeMsoBoard::FakeMsoBoard()
    : mFpga(std::make_shared<FakeMsoFpga>())
    , mAttenuationExpander(std::make_shared<FakeTca6416a>())
    , mChipSelectExpander(std::make_shared<FakeTca6416a>())
    , mSmartCableExpanderA(std::make_shared<FakeTca6416a>())
    , mSmartCableExpanderB(std::make_shared<FakeTca6416a>())
    , mPmic(std::make_shared<FakePmicTps650864>())
    , mFanControllers{std::make_shared<FakeRegisterChip>(), std::make_shared<FakeRegisterChip>()}
    , mEeprom(std::make_shared<FakeEepromAt24c64d>())
    , mClockGenerator(std::make_shared<FakeClockGen5p49v6975>())
    , mLed(std::make_shared<FakeRegisterChip>())
    , mFlash(std::make_shared<FakeSpiFlash>())
{
    // The keys are the I2C channel and the 7-bit address; HandleI2c removes the lowest bit of the
    // requested address before it searches here.
    mI2cChips[{kFpgaChannel, kFpgaAddress}] = mFpga;
    mI2cChips[{2, 0x21}] = mAttenuationExpander;
    mI2cChips[{2, 0x20}] = mChipSelectExpander;
    mI2cChips[{1, 0x27}] = mSmartCableExpanderA;
    mI2cChips[{2, 0x27}] = mSmartCableExpanderB;
    mI2cChips[{3, 0x5E}] = mPmic;
    mI2cChips[{1, 0x4C}] = mFanControllers[0];
    mI2cChips[{2, 0x4C}] = mFanControllers[1];
    mI2cChips[{3, 0x50}] = mEeprom;
    mI2cChips[{2, 0x6A}] = mClockGenerator;
    mI2cChips[{3, 0x30}] = mLed;
    mSpiChip = mFlash;
    // The FPGA calls this at each SPI word, so the trace shows which select pins were low at that
    // moment. The raw pointer relies on the board holding the expander in mChipSelectExpander;
    // putting another chip into mI2cChips does not change what is asked here.
    mFpga->mChipSelects = [expander = mChipSelectExpander.get()] { return expander->DrivenLowPins(); };
    mVersion.major = 1;
    mVersion.minor = 0;
    mVersion.patch = 54;
    const std::string_view info = "fake-mso";
    const std::string_view date = "Jan  1 2024";
    std::copy(info.begin(), info.end(), mVersion.info.begin());
    std::copy(date.begin(), date.end(), mVersion.buildDate.begin());
}

std::vector<UsbEndpoint> FakeMsoBoard::Endpoints(bool withCmd2)
{
    std::vector<UsbEndpoint> endpoints{UsbEndpoint(0x01, 1024, UsbEndpoint::kBulk),
                                       UsbEndpoint(0x82, 1024, UsbEndpoint::kBulk),
                                       UsbEndpoint(0x84, 1024, UsbEndpoint::kBulk)};
    // Respond serves these two endpoints whether or not they are listed, so the flag only changes
    // what the host can discover.
    if (withCmd2) {
        endpoints.emplace_back(kCmd2SendAddress, 1024, UsbEndpoint::kBulk);
        endpoints.emplace_back(kCmd2ReceiveAddress, 1024, UsbEndpoint::kBulk);
    }
    return endpoints;
}

// The responder keeps a pointer to this board, so the board must outlive the last call made on the
// device.
void FakeMsoBoard::Attach(Testing::FakeUsbDevice& device)
{
    device.SetResponder([this](const Testing::UsbCall& call) { return Respond(call); });
}

// Replies are kept per command and given out in the order queued, one for each request; after the
// last one the modelled behaviour returns. The reply is sent as it stands, so it must be a
// complete frame such as OkReply or ErrorReply builds.
void FakeMsoBoard::QueueReply(uint8_t command, std::vector<uint8_t> reply)
{
    std::lock_guard lock(mMutex);
    mQueued[command].push_back(std::move(reply));
}

// Replaces a chip already at that channel and address. The typed accessors still return the
// built-in chip, which then gets no more transfers from that address.
void FakeMsoBoard::AddI2cChip(uint8_t channel, uint8_t address, std::shared_ptr<FakeI2cChip> chip)
{
    std::lock_guard lock(mMutex);
    mI2cChips[{channel, address}] = std::move(chip);
}

// The built-in flash stays reachable through Flash() but no longer receives the transfers once
// another chip is set.
void FakeMsoBoard::SetSpiChip(std::shared_ptr<FakeSpiChip> chip)
{
    std::lock_guard lock(mMutex);
    mSpiChip = std::move(chip);
}

// This and the following accessors return references without taking the mutex, so changes made
// while another thread runs transfers belong inside Update. A port past the last cable throws
// std::out_of_range.
FakePdCable& FakeMsoBoard::Cable(uint8_t port)
{
    return mCables.at(port);
}

FakeMsoFpga& FakeMsoBoard::Fpga()
{
    return *mFpga;
}

FakeAdc12qj1600& FakeMsoBoard::Adc()
{
    return mFpga->mAdc;
}

FakeTca6416a& FakeMsoBoard::AttenuationExpander()
{
    return *mAttenuationExpander;
}

FakeTca6416a& FakeMsoBoard::ChipSelectExpander()
{
    return *mChipSelectExpander;
}

FakeTca6416a& FakeMsoBoard::SmartCableExpanderA()
{
    return *mSmartCableExpanderA;
}

FakeTca6416a& FakeMsoBoard::SmartCableExpanderB()
{
    return *mSmartCableExpanderB;
}

FakePmicTps650864& FakeMsoBoard::Pmic()
{
    return *mPmic;
}

FakeRegisterChip& FakeMsoBoard::FanController(int index)
{
    return *mFanControllers.at(static_cast<std::size_t>(index));
}

FakeEepromAt24c64d& FakeMsoBoard::Eeprom()
{
    return *mEeprom;
}

FakeClockGen5p49v6975& FakeMsoBoard::ClockGenerator()
{
    return *mClockGenerator;
}

FakeRegisterChip& FakeMsoBoard::Led()
{
    return *mLed;
}

FakeSpiFlash& FakeMsoBoard::Flash()
{
    return *mFlash;
}

// The message and mAssertLastLogMs are copied into a report when the host asks for one, so a
// report already prepared keeps its old contents. The chunk size and the silence limit are looked
// at on each read and take effect at once.
void FakeMsoBoard::SetLastAssert(std::string message, uint32_t lastLogMs, uint32_t chunkBytes,
                                 std::optional<uint32_t> silentAfter)
{
    std::lock_guard lock(mMutex);
    mAssertMessage = std::move(message);
    mAssertLastLogMs = lastLogMs;
    // With a chunk of zero bytes the reads would never get past the header.
    mCmd2ChunkBytes = std::max<uint32_t>(chunkBytes, 1);
    mCmd2SilentAfter = silentAfter;
}

// Changes only the length word of the report, not the bytes that follow, so a test can announce
// more or fewer bytes than are sent. SetLastAssert does not remove the override.
void FakeMsoBoard::SetLastAssertLength(uint32_t lengthBytes)
{
    std::lock_guard lock(mMutex);
    mAssertLengthOverride = lengthBytes;
}

// Holds the mutex during the whole change, so Respond sees either none or all of it. The callback
// should work on fields and on the accessors that take no lock, not on methods that lock mMutex
// themselves.
void FakeMsoBoard::Update(const std::function<void(FakeMsoBoard&)>& change)
{
    std::lock_guard lock(mMutex);
    change(*this);
}

// Returns a copy made under the lock, so a test can go through it while further transfers are
// added.
std::vector<FakeCommand> FakeMsoBoard::Commands() const
{
    std::lock_guard lock(mMutex);
    return mCommands;
}

std::vector<uint8_t> FakeMsoBoard::CommandIds() const
{
    std::lock_guard lock(mMutex);
    std::vector<uint8_t> ids;
    for (const FakeCommand& command : mCommands) {
        ids.push_back(command.command);
    }
    return ids;
}

std::vector<FakeI2cTransfer> FakeMsoBoard::I2cTransfers() const
{
    std::lock_guard lock(mMutex);
    return mI2cTransfers;
}

std::vector<uint32_t> FakeMsoBoard::Cmd2Codes() const
{
    std::lock_guard lock(mMutex);
    return mCmd2Codes;
}

// Forgets what was recorded but keeps registers, queued replies and pending cable responses, so a
// test can clear after its setup and check what follows. The traces held by the flash and by the
// I2C chips other than the FPGA are not touched.
void FakeMsoBoard::ClearTrace()
{
    std::lock_guard lock(mMutex);
    mCommands.clear();
    mI2cTransfers.clear();
    mCmd2Codes.clear();
    mFpga->ClearTrace();
    for (FakePdCable& cable : mCables) {
        cable.mMessages.clear();
    }
}

Testing::UsbReply FakeMsoBoard::Respond(const Testing::UsbCall& call)
{
    std::lock_guard lock(mMutex);
    switch (call.kind) {
    case Testing::UsbCallKind::Control: {
        const bool toHost = (call.setup.direction & 0x80) != 0;
        if (!toHost) {
            mCommands.push_back({call.setup.request, call.data});
            // A hard reset leaves nothing to collect, so the next control read returns zero bytes,
            // and a reply queued for it stays in the queue. For other commands the new reply
            // replaces one that was never collected.
            mPendingReply = call.setup.request == MsoCommands::kHardReset ? std::vector<uint8_t>{}
                                                                           : Handle(call.setup.request, call.data);
            return {};
        }
        Testing::UsbReply reply;
        // Taking the reply empties it, so a second control read without a new command gets no
        // data.
        reply.data = std::exchange(mPendingReply, {});
        // The data keeps the whole reply while the count is capped at the requested length: 20
        // bytes read with a length of 8 report 8.
        reply.transferred = static_cast<uint32_t>(std::min<std::size_t>(reply.data.size(), call.length));
        return reply;
    }
    case Testing::UsbCallKind::BulkWrite:
        return call.endpoint == kCmd2SendAddress ? HandleCmd2Write(call.data) : Testing::UsbReply{};
    case Testing::UsbCallKind::BulkRead:
        if (call.endpoint == kCmd2ReceiveAddress) {
            return HandleCmd2Read(call.length);
        }
        return {};
    default:
        return {};
    }
}

std::vector<uint8_t> FakeMsoBoard::Handle(uint8_t command, const std::vector<uint8_t>& request)
{
    auto& queue = mQueued[command];
    // A queued reply replaces the model completely: the request is still in the command trace but
    // changes no simulated state.
    if (!queue.empty()) {
        std::vector<uint8_t> reply = std::move(queue.front());
        queue.pop_front();
        return reply;
    }
    switch (command) {
    case MsoCommands::kGetFirmwareVersion:
        return OkReply(Encode(mVersion, &SerializeVersion));
    case MsoCommands::kGetScState:
        return OkReply(Encode(mScState, &SerializeScState));
    case MsoCommands::kGetPdState:
        return OkReply(Encode(PdState{mPdo}, &SerializePdState));
    case MsoCommands::kGetTemperatureState:
        return OkReply(Encode(mTemperatures, &SerializeTemperatureState));
    case MsoCommands::kGetWakeReason:
        return OkReply(Encode(WakeReason{mWakeReason}, &SerializeWakeReason));
    case MsoCommands::kGetPmicShutdownSource:
        return OkReply(Encode(mPmicShutdownSource, &SerializePmicShutdownSource));
    case MsoCommands::kEventEnable:
        return OkReply({mEventEnableAnswer});
    case MsoCommands::kVSysEnable:
        return OkReply({mVSysEnableAnswer});
    case MsoCommands::kI2cTransfer:
        return HandleI2c(request);
    case MsoCommands::kSpiTransfer:
        return HandleSpi(request);
    case MsoCommands::kPdUvdmTransfer:
        return HandlePdUvdm(request);
    case MsoCommands::kPeekDebugWord:
    case MsoCommands::kPokeDebugWord:
    case MsoCommands::kResetDebugWords:
        return HandleDebugWord(command, request);
    default:
        // Commands without a model are acknowledged with an empty payload.
        return OkReply();
    }
}

std::vector<uint8_t> FakeMsoBoard::HandleI2c(const std::vector<uint8_t>& request)
{
    const std::optional<I2cTransfer> transfer = Decode(request, &SerializeI2cTransfer);
    if (!transfer) {
        return MalformedRequest();
    }
    // The lowest bit of the requested address is not part of the 7-bit address: 0x42 becomes 0x21,
    // the attenuation expander when the channel is 2.
    FakeI2cTransfer traced{transfer->ch, static_cast<uint8_t>(transfer->addr >> 1),
                           std::vector<uint8_t>(transfer->data.begin(), transfer->data.begin() + transfer->write_len),
                           transfer->read_len};
    // Recorded before the chip is looked up, so transfers that end in a NAK or in a chip failure
    // are in the trace too.
    mI2cTransfers.push_back(traced);
    const auto chip = mI2cChips.find({traced.channel, traced.address});
    if (chip == mI2cChips.end()) {
        return ErrorReply(2, 0, "I2C NAK");
    }
    // Chip models report a failure by throwing; here it becomes an error reply, so the host sees
    // it as an answer of the firmware.
    try {
        return OkReply(chip->second->Transfer(traced.write, traced.readCount));
    } catch (const FakeFirmwareFailure& failure) {
        return ErrorReply(failure.errorCode, failure.cypressErrorCode, failure.text);
    }
}

std::vector<uint8_t> FakeMsoBoard::HandleSpi(const std::vector<uint8_t>& request)
{
    const std::optional<SpiTransfer> transfer = Decode(request, &SerializeSpiTransfer);
    if (!transfer) {
        return MalformedRequest();
    }
    // Without a chip a read succeeds and gives zeros of the requested length.
    if (!mSpiChip) {
        return OkReply(std::vector<uint8_t>(transfer->read_len, 0));
    }
    const std::vector<uint8_t> write(transfer->data.begin(), transfer->data.begin() + transfer->write_len);
    try {
        return OkReply(mSpiChip->Transfer(transfer->target, write, transfer->read_len));
    } catch (const FakeFirmwareFailure& failure) {
        return ErrorReply(failure.errorCode, failure.cypressErrorCode, failure.text);
    }
}

// Reading cable registers takes two requests: type 0 names the first register and stores the
// answer in mPendingResponse, and a request of another type fetches it. A write is a type 0
// request with bit 14 set; it is done at once and leaves no answer to fetch.
std::vector<uint8_t> FakeMsoBoard::HandlePdUvdm(const std::vector<uint8_t>& request)
{
    const std::optional<PdUvdmTransfer> transfer = Decode(request, &SerializePdUvdmTransfer);
    if (!transfer || transfer->pdPortId >= mCables.size()) {
        return MalformedRequest();
    }
    FakePdCable& cable = mCables[transfer->pdPortId];
    if (transfer->type == 0) {
        cable.mMessages.push_back(*transfer);
        uint16_t reg = transfer->vendorUse15Bits & kRegisterMask;
        // Limits the words moved to kPdUvdmMaxPdos, while the response repeats numPDOs as the host
        // sent it.
        const uint32_t count = std::min<uint32_t>(transfer->numPDOs, kPdUvdmMaxPdos);
        // A smart cable model, when plugged in, takes the access in place of the plain register
        // map and does its own stepping from register to register.
        if (cable.mSmartCable && (transfer->vendorUse15Bits & kWriteBit) != 0) {
            cable.mSmartCable->Write(reg,
                                     std::vector<uint32_t>(transfer->pdos.begin(), transfer->pdos.begin() + count));
            return OkReply();
        }
        if ((transfer->vendorUse15Bits & kWriteBit) != 0) {
            // Three words written from 0x31FE land in 0x31FE, 0x31FF and 0x3000.
            for (uint32_t i = 0; i < count; ++i, reg = AdvanceRegister(reg)) {
                cable.mRegisters[reg] = transfer->pdos[i];
            }
            return OkReply();
        }
        PdUvdmTransfer response;
        response.type = 2;
        response.pdPortId = transfer->pdPortId;
        response.vendorUse15Bits = transfer->vendorUse15Bits;
        response.numPDOs = transfer->numPDOs;
        if (cable.mSmartCable) {
            const std::vector<uint32_t> values = cable.mSmartCable->Read(reg, count);
            std::copy(values.begin(), values.end(), response.pdos.begin());
        } else {
            for (uint32_t i = 0; i < count; ++i, reg = AdvanceRegister(reg)) {
                response.pdos[i] = cable.mRegisters[reg];
            }
        }
        // A newer read replaces a response that was not fetched.
        cable.mPendingResponse = response;
        return OkReply();
    }
    // With mNotReadyAnswers at 2, two fetches fail and the third gets the response, which is kept
    // meanwhile.
    if (cable.mNotReadyAnswers > 0) {
        --cable.mNotReadyAnswers;
        return ErrorReply(kFirmwareNotReadyErrorCode, 0, "Not ready");
    }
    if (!cable.mPendingResponse) {
        return ErrorReply(3, 0, "No response pending");
    }
    // Taken out of the cable, so another fetch fails until a new read is requested.
    PdUvdmTransfer response = *std::exchange(cable.mPendingResponse, std::nullopt);
    // The filter works on the copy being sent, so a test can falsify an answer without changing
    // the cable's registers.
    if (cable.mResponseFilter) {
        cable.mResponseFilter(response);
    }
    return OkReply(Encode(response, &SerializePdUvdmTransfer));
}

std::vector<uint8_t> FakeMsoBoard::HandleDebugWord(uint8_t command, const std::vector<uint8_t>& request)
{
    if (command == MsoCommands::kResetDebugWords) {
        mDebugWords.clear();
        return OkReply();
    }
    if (command == MsoCommands::kPeekDebugWord) {
        const std::optional<PeekDebugWord> peek = Decode(request, &SerializePeekDebugWord);
        if (!peek) {
            return MalformedRequest();
        }
        const auto found = mDebugWords.find(std::string(peek->name.data()));
        // A word that was never poked, or was reset, reads as zero and not as an error.
        return OkReply(Encode(DebugWordValue{found == mDebugWords.end() ? 0 : found->second}, &SerializeDebugWordValue));
    }
    const std::optional<PokeDebugWord> poke = Decode(request, &SerializePokeDebugWord);
    if (!poke) {
        return MalformedRequest();
    }
    mDebugWords[std::string(poke->name.data())] = poke->value;
    return OkReply();
}

Testing::UsbReply FakeMsoBoard::HandleCmd2Write(const std::vector<uint8_t>& data)
{
    // A shorter write has no complete code, so it leaves no trace and gets the same reply.
    if (data.size() >= 4) {
        const uint32_t code = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                              (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
        mCmd2Codes.push_back(code);
        if (code == kCmd2LastAssert) {
            // Starts the report anew, dropping unread bytes of an earlier one. It consists of
            // three little-endian words (zero, mAssertLastLogMs, message length) and then the
            // message.
            mCmd2Outgoing.clear();
            PutUint32(mCmd2Outgoing, 0);
            PutUint32(mCmd2Outgoing, mAssertLastLogMs);
            PutUint32(mCmd2Outgoing, mAssertLengthOverride.value_or(static_cast<uint32_t>(mAssertMessage.size())));
            mCmd2Outgoing.insert(mCmd2Outgoing.end(), mAssertMessage.begin(), mAssertMessage.end());
            mCmd2Sent = 0;
        }
    }
    return {};
}

Testing::UsbReply FakeMsoBoard::HandleCmd2Read(uint32_t length)
{
    constexpr std::size_t kHeaderBytes = 12;
    std::size_t end = mCmd2Outgoing.size();
    if (mCmd2SilentAfter) {
        // The limit counts message bytes only: at 5, no data comes after byte 17 of the report.
        end = std::min(end, kHeaderBytes + *mCmd2SilentAfter);
    }
    // The header comes whole; message bytes come in chunks.
    const std::size_t limit = mCmd2Sent < kHeaderBytes ? kHeaderBytes - mCmd2Sent : mCmd2ChunkBytes;
    // The inner minimum keeps the difference from going below zero when the silence limit is
    // lowered after more has been sent. A 30-byte message in chunks of 8, read with a large
    // length, arrives as 12, 8, 8, 8 and 6 bytes, and later reads return none.
    const std::size_t count = std::min({static_cast<std::size_t>(length), limit, end - std::min(end, mCmd2Sent)});
    Testing::UsbReply reply;
    reply.data.assign(mCmd2Outgoing.begin() + static_cast<std::ptrdiff_t>(mCmd2Sent),
                      mCmd2Outgoing.begin() + static_cast<std::ptrdiff_t>(mCmd2Sent + count));
    reply.transferred = static_cast<uint32_t>(count);
    mCmd2Sent += count;
    return reply;
}

} // namespace Varnel::MsoTesting
